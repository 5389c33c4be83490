/*
 * Checks an OSC encoder byte by byte, from padded strings through single messages to bundles
 * packed under a size limit. Expected bytes are written out by hand, so a change in layout shows
 * even where the length stays right. The 24-byte person message recurs as the unit of the bundle
 * arithmetic.
 */
#include "output/osc.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::output {
namespace {

Bytes hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b += static_cast<char>(v);
  return b;
}

TEST(OscEncoding, StringsArePaddedWithAtLeastOneNul) {
  // pad4 adds nothing to zero bytes, while osc_str appends its NUL before padding, so "abcd" takes
  // 8 bytes.
  for (std::size_t n = 0; n <= 4; ++n) EXPECT_EQ(pad4(Bytes(n, 'x')).size(), n == 0 ? 0u : 4u);
  EXPECT_EQ(pad4(Bytes(1, 'x')), hex({'x', 0, 0, 0}));
  EXPECT_EQ(osc_str("abc"), hex({0x61, 0x62, 0x63, 0}));
  EXPECT_EQ(osc_str("abcd"), hex({0x61, 0x62, 0x63, 0x64, 0, 0, 0, 0}));
  EXPECT_EQ(osc_str(""), hex({0, 0, 0, 0}));
}

TEST(OscEncoding, MessagesAreByteExact) {
  EXPECT_EQ(osc_message("/a", {std::string("abc")}), hex({0x2F, 0x61, 0, 0, 0x2C, 0x73, 0, 0, 0x61, 0x62, 0x63, 0}));
  EXPECT_EQ(osc_message("/abcd", {std::int64_t{1}}),
            hex({0x2F, 0x61, 0x62, 0x63, 0x64, 0, 0, 0, 0x2C, 0x69, 0, 0, 0, 0, 0, 1}));
  const Bytes person = osc_message_f("/velmora/person", 1.0);
  ASSERT_EQ(person.size(), 24u);
  EXPECT_EQ(person.substr(16), hex({0x2C, 0x66, 0, 0, 0x3F, 0x80, 0, 0}));
  EXPECT_EQ(osc_message_f("/x", -0.0).substr(8), hex({0x80, 0, 0, 0}));
  EXPECT_EQ(osc_message("/x").substr(4), hex({0x2C, 0, 0, 0}));
  EXPECT_EQ(osc_message("/VMC/Ext/OK", {std::int64_t{1}, std::int64_t{3}, std::int64_t{0}, std::int64_t{1}}).size(),
            36u);
  // Infinities and NaN encode as themselves.
  EXPECT_EQ(osc_message_f("/x", INFINITY).substr(8), hex({0x7F, 0x80, 0, 0}));

  const Bytes bundle = osc_bundle({person});
  ASSERT_EQ(bundle.size(), 44u);  // 8 + 8 + 4 + 24
  // The explicit length 20 keeps the embedded NULs, where a plain C string would stop. The time
  // tag 1 means "immediately", and 0x18 is the element size, 24.
  EXPECT_EQ(bundle.substr(0, 20), Bytes("#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x18", 20));
  EXPECT_EQ(osc_bundle({}).size(), 16u);
}

TEST(OscEncoding, RefusesBoolsAndNumbersThatDoNotFit) {
  try {
    osc_message("/x", {true});
    FAIL();
  } catch (const WrongTypeError& e) {
    EXPECT_STREQ(e.what(), "pass ints, not bools, to osc_message");
  }
  // One past the largest 32-bit signed integer; 1e39 likewise exceeds the float maximum of about
  // 3.4e38.
  EXPECT_THROW(osc_message("/x", {std::int64_t{2147483648LL}}), OscRangeError);
  EXPECT_NO_THROW(osc_message("/x", {std::int64_t{-2147483648LL}}));
  EXPECT_THROW(osc_message("/x", {1e39}), OscRangeError);
}

TEST(OscEncoding, PacksGreedilyUpToTheLimitInOrder) {
  const Bytes m24 = osc_message_f("/velmora/person", 1.0);
  std::vector<Bytes> hundred(100, m24);
  auto b = osc_bundles_within_mtu(hundred);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 1472u);  // 16 + 52 * 28: exactly the limit
  EXPECT_EQ(b[1].size(), 1360u);

  // This message takes 8 + 4 + 1984 = 1996 bytes, over the limit by itself, so it must travel
  // alone in an oversized bundle, neither dropped nor moved out of order.
  const Bytes big = osc_message("/big", {std::string(1980, 'x')});
  auto c = osc_bundles_within_mtu({m24, big, m24});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].size(), 44u);
  EXPECT_EQ(c[1].size(), big.size() + 20);
  EXPECT_EQ(c[2].size(), 44u);
  EXPECT_TRUE(osc_bundles_within_mtu({}).empty());
}

}  // namespace
}  // namespace velmora::output
