// The version record, the update key and signature check with keys made for the test, version
// comparison, and the device id read through real child processes standing in for dmidecode.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "device/device_identity.h"
#include "device/version_record.h"
#include "device_server.h"
#include "platform/device_id.h"

namespace velmora::device::testing {
namespace {

TEST(VersionRecord, IsReadAfreshAndMissingFilesAreNamed) {
  Install install;
  EXPECT_EQ(get_version(install.root)["software_id"], "velmora");
  install.write_json("edge/config/version.json", Json{{"software_id", "x"}, {"version", "9.1"}});
  EXPECT_EQ(get_version(install.root)["version"], "9.1");
  fs::remove(install.root / "edge/config/version.json");
  try {
    get_version(install.root);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Version file not found: " + (install.root / "edge/config/version.json").string());
  }
}

TEST(UpdateSignature, AcceptsOnlyTheSignersExactBytes) {
  Install install;
  const std::string data = "installer bytes \x01\x02";
  const std::string sig = install.keys.sign(data);
  EXPECT_TRUE(verify_signature(install.root, data, sig));  // key file ends with a line break

  std::string changed = data;
  changed[3] ^= 1;
  EXPECT_FALSE(verify_signature(install.root, changed, sig));
  EXPECT_FALSE(verify_signature(install.root, data, std::string(64, '\0')));
  TestKeys other;
  EXPECT_FALSE(verify_signature(install.root, data, other.sign(data)));
  for (std::size_t n : {63u, 65u, 0u}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(verify_signature(install.root, data, std::string(n, 'x')), ValueError);
  }
}

TEST(UpdateSignature, KeyFileMustBeSixtyFourHexDigits) {
  Install install;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"upper case, spaces around", "  " + [&] { std::string h = install.keys.hex(); for (auto& c : h) c = static_cast<char>(std::toupper(c)); return h; }() + " \r\n", true},
      {"PEM document", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n", false},
      {"odd length", install.keys.hex().substr(1), false},
      {"too short", install.keys.hex().substr(2), false},
      {"not hex", std::string(64, 'g'), false},
  };
  const std::string data = "d";
  const std::string sig = install.keys.sign(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install.dir.write("edge/config/update_pubkey.pem", c.text);
    if (c.ok) {
      EXPECT_TRUE(verify_signature(install.root, data, sig));
    } else {
      EXPECT_THROW(verify_signature(install.root, data, sig), ValueError);
    }
  }
  fs::remove(install.root / "edge/config/update_pubkey.pem");
  EXPECT_THROW(verify_signature(install.root, data, sig), FileNotFoundError);
}

TEST(Versions, CompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{"6.0.10", "6.0.9", 1}, {"6.0", "6.0.0", 0}, {"5.0.0", "5.0.1", -1}, {"10", "9.9", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
  }
  for (const char* bad : {"", "6..1", "6.0-beta", "../../x", "1.2."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(compare_versions(bad, "1"), ValueError);
  }
}

// A stand-in for dmidecode: a shell that prints and exits as told.
std::vector<std::string> script(const std::string& body) { return {"/bin/sh", "-c", body}; }

TEST(DeviceId, ReadsTrimsAndRefusesOnlyWhatNamesNoMachine) {
  EXPECT_EQ(platform::read_device_id(script("printf '4C4C4544-0042-3510-8048-B4C04F4E3732\\n'")),
            "4c4c4544-0042-3510-8048-b4c04f4e3732");
  // dmidecode's answer is the identity, also the placeholder UUIDs some boards carry.
  for (const std::string uuid : {"00000000-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                                 "03000200-0400-0500-0006-000700080009"}) {
    std::string lower = uuid;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(platform::read_device_id(script("echo " + uuid)), lower);
  }
  // A sudo that refuses as sudo does without the sudoers entry: its failure names the entry; the
  // same failure of dmidecode run directly (as root) has no sudoers entry to name.
  TempDir bin;
  const fs::path refusing_sudo = bin.write("refusing/sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2; exit 1\n");
  fs::permissions(refusing_sudo, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string message_part;
    bool names_sudoers;
  };
  const std::vector<Case> cases = {
      {"empty output", script("true"), "dmidecode returned empty output", false},
      {"sudoers entry missing", {refusing_sudo.string(), "-n", "/bin/true", "-s", "system-uuid"},
       "dmidecode failed (exit 1): sudo: a password is required. Most likely the velmora NOPASSWD sudoers entry for "
       "'/usr/sbin/dmidecode -s system-uuid'",
       true},
      {"silent failure", script("exit 3"), "dmidecode failed (exit 3): no stderr.", false},
      {"dmidecode itself refuses", script("echo '/dev/mem: Permission denied' >&2; exit 1"),
       "dmidecode failed (exit 1): /dev/mem: Permission denied.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      platform::read_device_id(c.command);
      ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("sudoers") != std::string::npos, c.names_sudoers) << e.what();
    }
  }
  try {
    platform::read_device_id({"/nonexistent/dmidecode"});
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "dmidecode not installed. Fix: sudo apt install dmidecode");
  }
  // sudo itself missing, or the program sudo is to run: each named with its remedy.
  const fs::path sudo = bin.write("sudo", "#!/bin/sh\nexit 0\n");
  fs::permissions(sudo, fs::perms::owner_all);
  struct Missing {
    std::vector<std::string> command;
    std::string message;
  };
  const std::vector<Missing> missing = {
      {{"/nonexistent/sudo", "-n", "/bin/true"}, "sudo not installed. Fix: as root, apt install sudo"},
      {{sudo.string(), "-n", "/nonexistent/dmidecode", "-s", "system-uuid"},
       "dmidecode not installed. Fix: sudo apt install dmidecode"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.command[0]);
    try {
      platform::read_device_id(m.command);
      ADD_FAILURE();
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, m.message.size()), m.message);
    }
  }
  // Root runs dmidecode itself; any other user goes through sudo -n.
  EXPECT_EQ(platform::device_id_command(false),
            (std::vector<std::string>{"sudo", "-n", "/usr/sbin/dmidecode", "-s", "system-uuid"}));
  EXPECT_EQ(platform::device_id_command(true), (std::vector<std::string>{"/usr/sbin/dmidecode", "-s", "system-uuid"}));
  EXPECT_EQ(platform::device_id_command(), platform::device_id_command(::geteuid() == 0));
}

// A failure is kept for FAILURE_KEPT on the identity's clock and then read again; a success is
// kept for good.
TEST(DeviceId, AFailureIsKeptForAWhileAndASuccessForGood) {
  int reads = 0;
  bool fail = true;
  auto now = DeviceIdentity::Clock::time_point(std::chrono::hours(1));
  DeviceIdentity id(
      [&] {
        ++reads;
        if (fail) throw OsError("dmidecode timed out after 5s.");
        return std::string("abc");
      },
      [&] { return now; });
  EXPECT_EQ(id.known(), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    try {
      id.get();
      ADD_FAILURE();
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), "dmidecode timed out after 5s.");
    }
  }
  EXPECT_EQ(reads, 1) << "the failure is kept";
  ASSERT_TRUE(id.known());
  EXPECT_EQ(id.known()->error, "dmidecode timed out after 5s.");
  fail = false;
  now += DeviceIdentity::FAILURE_KEPT - std::chrono::seconds(1);
  EXPECT_THROW(id.get(), OsError);
  EXPECT_EQ(reads, 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(id.known(), std::nullopt) << "read again once the failure is old";
  EXPECT_EQ(id.get(), "abc");
  now += std::chrono::hours(24);
  EXPECT_EQ(id.get(), "abc");
  EXPECT_EQ(id.cached(), "abc");
  EXPECT_EQ(reads, 2);
}

// However many ask while a read runs, it is one read, and each gets its answer; asking starts it
// on a thread of its own, so a caller that only asks is never held.
TEST(DeviceId, EveryoneWaitingSharesOneRead) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> reads{0};
  DeviceIdentity id([&] {
    ++reads;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return std::string("4c4c4544");
  });
  std::vector<std::string> answers(8);
  std::atomic<int> handed{0};
  for (int i = 0; i < 4; ++i) {
    id.request([&, i](const DeviceIdentity::Answer& a) {
      answers[static_cast<std::size_t>(i)] = a.id.value_or("none");
      ++handed;
    });
  }
  std::vector<std::thread> waiting;
  for (int i = 4; i < 8; ++i) waiting.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = id.get(); });
  EXPECT_EQ(handed, 0) << "nobody answered before the read ended";
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(8, "4c4c4544"));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace velmora::device::testing
