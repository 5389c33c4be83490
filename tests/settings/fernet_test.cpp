/*
 * Checks Fernet encryption and decryption against fixed tokens first, then against tokens made at
 * run time. One key text and one token serve several tests: the token is the expected output of
 * encryption, the input of decryption, and the stem to which trailing white space is added.
 * Failures are checked through both fernet_decrypt, which gives just an optional, and fernet_open,
 * which also names the fault.
 */
#include "settings/fernet.h"

#include <vector>

#include <gtest/gtest.h>

namespace velmora::settings {
namespace {

// The published Fernet test vectors (generate.json, verify.json, invalid.json of the format's
// specification). 1985-10-26T01:20:00-07:00 is 499162800 seconds since the epoch.
constexpr const char* SECRET = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
// Five bytes of plaintext pad to one 16-byte cipher block, so the token holds 1 version + 8 time +
// 16 IV + 16 cipher + 32 signature = 73 bytes, which is 100 base64 characters ending in two '='.
constexpr const char* TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

TEST(Fernet, GeneratesThePublishedToken) {
  // The IV is the bytes 0 to 15. With key, time and IV all fixed the output is deterministic, so
  // the whole token can be compared.
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  EXPECT_EQ(fernet_encrypt_at(FernetKey::from_text(SECRET), "hello", 499162800, iv), TOKEN);
}

TEST(Fernet, VerifiesThePublishedTokenWithoutAnAgeLimit) {
  // value_or turns a refusal into a readable mismatch, where value() would throw.
  EXPECT_EQ(fernet_decrypt(FernetKey::from_text(SECRET), TOKEN).value_or("<failed>"), "hello");
}

TEST(Fernet, RejectsThePublishedInvalidTokensEachWithItsFault) {
  // The signature is checked before decryption, so the cases expecting a padding fault need a
  // signature that matches their altered content.
  struct Case { const char* desc; const char* token; TokenFault fault; };
  const Case cases[] = {
      {"incorrect mac", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ==", TokenFault::signature},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", TokenFault::too_short},
      {"invalid base64", "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p1YsUD2Q==", TokenFault::not_base64},
      // 72 bytes: shorter than any token with a cipher block, so refused before its block count.
      {"payload size not multiple of block size", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_v7mrfyudzUm", TokenFault::too_short},
      {"payload padding error", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw==", TokenFault::padding},
      {"incorrect IV (causes padding error)", "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIvcZjK1zQ==", TokenFault::padding},
      {"trailing characters after b64 padding", "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==trailingdata", TokenFault::not_base64},
      {"invalid characters in b64", "*gAAAAAAdwJ6wAAECAwQFBgcI!CQoLDA0ODy021?cpGVWKZ_eEwC@GM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==", TokenFault::not_base64},
      {"invalid non-urlsafe characters in b64", "gAAAAAAdwJ6wAAEC/AwQFBgcICQoLDA0ODy+021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==", TokenFault::not_base64},
      {"wrong version byte", "gQAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==", TokenFault::wrong_version},
      {"white space inside the token", "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPg\nJobwOz7JcbmrR64jVmpU4IwqDA==", TokenFault::not_base64},
  };
  auto key = FernetKey::from_text(SECRET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_FALSE(fernet_decrypt(key, c.token).has_value());
    const OpenedToken opened = fernet_open(key, c.token);
    EXPECT_FALSE(opened.plaintext.has_value());
    EXPECT_EQ(opened.fault, c.fault);
  }
}

TEST(Fernet, TrailingWhiteSpaceAfterTheTokenIsIgnored) {
  auto key = FernetKey::from_text(SECRET);
  // Between them the tails hold all six C white-space characters. The same characters inside a
  // token are a base64 fault.
  for (const char* tail : {"\n", "\r\n", "  \t\n\n", "\v\f "}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    const OpenedToken opened = fernet_open(key, std::string(TOKEN) + tail);
    EXPECT_EQ(opened.plaintext.value_or("<failed>"), "hello");
    EXPECT_EQ(opened.fault, TokenFault::none);
  }
}

TEST(Fernet, RoundTripsWithFreshIvAndRejectsAnotherKey) {
  auto key = FernetKey::from_text(SECRET);
  std::string a = fernet_encrypt(key, "{\"x\": 1}\n");
  std::string b = fernet_encrypt(key, "{\"x\": 1}\n");
  // Equal plaintexts may be encrypted within the same second, so it is the fresh IV that makes the
  // tokens differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(fernet_decrypt(key, a).value(), "{\"x\": 1}\n");
  auto other = FernetKey::from_text("Ttdeg2keFVVp3J7x0HRtQIB-z79uwBIH5BWt6Qt31g8=");
  // A well-formed but wrong key gives an empty result, while malformed key text throws before
  // there is a key to use.
  EXPECT_FALSE(fernet_decrypt(other, a).has_value());
  EXPECT_THROW(FernetKey::from_text("too-short"), std::exception);
}

}  // namespace
}  // namespace velmora::settings
