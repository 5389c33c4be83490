// The updater with real processes: a stub installer script run as the installer, a stub app (a
// script that notes where it was started from), a real process to wait for, tiny Debian
// packages built with dpkg-deb and signed with an Ed25519 key made for the test, and real files
// in an install tree in a temporary folder.
#include "updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "support/debian_package.h"
#include "support/temp_dir.h"
#include "verify.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

// The 5.1.0 here has to agree with the package built in installer_bytes and with
// options.to_version. Some cases below spell the whole name out, so they must change along with
// it.
constexpr const char* INSTALLER_NAME = "velmora-5.1.0-Setup.deb";

// A signing key pair made for one test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init gives 1 when the library is already initialised, which happens whenever a second
  // key is made in the same process, so only a negative result counts as a failure.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Gives the raw 64 signature bytes, not hexadecimal, which is the form the .sig files hold. The
  // length pointer is null because a detached Ed25519 signature has a fixed size.
  std::string sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
  std::string hex() const {
    // Two digits for each of the 32 key bytes plus the terminating zero that sodium_bin2hex
    // writes: 2 * 32 + 1 = 65.
    char out[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(out, sizeof out, pk, sizeof pk);
    return out;
  }
};

// An install folder as the main program leaves it before the hand-over: a signed installer and
// its signature in updates/, the public key in edge/config, a data folder, a stub app; and a
// stub installer outside it that records the path it was given and what it ran with.
class UpdaterRun : public ::testing::Test {
 protected:
  // Some tests call this again by hand to get back to a good install. It rewrites the files and
  // options it names, but leaves `pauses`, options.sha256 and the files "started" and "ran" as
  // they were, so a test that repeats it must reset those itself. The key and the package bytes
  // stay the same for the whole test.
  void SetUp() override {
    install = tmp.path() / "install";
    fs::create_directories(install / "data");
    tmp.write("install/edge/config/update_pubkey.pem", key.hex() + "\n");
    tmp.write("install/edge/config/version.json", R"({"software_id": "velmora", "version": "5.0.0"})");
    installer = tmp.write(std::string("install/updates/") + INSTALLER_NAME, installer_bytes);
    tmp.write(std::string("install/updates/") + INSTALLER_NAME + ".sig", key.sign(installer_bytes));
    // The script writes to a temporary name and then renames it, so app_started_in, which polls
    // for "started", cannot read the file half written.
    app = tmp.write("install/velmora", "#!/bin/sh\npwd > started.tmp && mv started.tmp started\n");
    fs::permissions(app, fs::perms::owner_all);
    set_installer_script("echo unpacking velmora\necho configuring velmora\necho 'a warning' >&2\nexit 0\n");

    options.installer = installer;
    options.wait_for = 0;  // no such process: already gone
    options.app = app;
    options.data_dir = install / "data";
    options.from_version = "5.0.0";
    options.to_version = "5.1.0";

    hooks = default_hooks();
    // Counts the pauses instead of sleeping, so a test can go through the full waiting time at
    // once and then check how many seconds would have passed.
    hooks.pause_one_second = [this] { ++pauses; };
    // The stub is handed to /bin/sh as a script, so it needs no execute permission, and the file
    // to install becomes its $1. Since set_installer_script rewrites the same path, a test can
    // swap the script after SetUp without touching this hook.
    hooks.installer_command = [this](const fs::path& file) {
      return std::vector<std::string>{"/bin/sh", stub_installer.string(), file.string()};
    };
  }

  // The stub installer: notes its argument, whether that file was there, and debconf's mode,
  // then runs `body`.
  void set_installer_script(const std::string& body) {
    // The first redirection truncates "ran" and the later ones append, so the file describes the
    // latest run alone. The "present" line is written only if the file exists; without it the
    // value of DEBIAN_FRONTEND moves up to the second line.
    stub_installer = tmp.write("stub-installer.sh", "printf '%s\\n' \"$1\" > \"" + (tmp.path() / "ran").string() +
                                                        "\"\n[ -f \"$1\" ] && echo present >> \"" +
                                                        (tmp.path() / "ran").string() + "\"\necho \"$DEBIAN_FRONTEND\" >> \"" +
                                                        (tmp.path() / "ran").string() + "\"\n" + body);
  }

  std::string log_text() const { return TempDir::read(install / "data" / "logs" / LOG_NAME); }
  // The report lies beside the data folder, not inside it: with data_dir at install/data it is
  // written to install/updates.
  Json report() const { return Json::parse(TempDir::read(install / "updates" / "last_update_report.json")); }
  // The stub writes "ran" before its body, so this is true even for an installer that then fails
  // or hangs. The file lies outside the install folder, so removing that folder does not reset it.
  bool installer_ran() const { return fs::exists(tmp.path() / "ran"); }

  // The stub app writes its working folder into "started" once it runs; wait for that.
  std::string app_started_in() const {
    // The wait is bounded: after 30 seconds without the file an empty string comes back. A real
    // start cannot look like that, because pwd prints at least a path and a newline, so callers
    // need only test for empty.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(install / "started")) return TempDir::read(install / "started");
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  TempDir tmp;
  TestKey key;
  // Built once per test object, so repeated SetUp calls write and sign identical bytes, and a test
  // can compute the expected digest from it.
  const std::string installer_bytes = velmora::testing::debian_package("5.1.0", 3000);
  fs::path install, installer, app, stub_installer;
  Options options;
  Hooks hooks;
  int pauses = 0;
};

TEST_F(UpdaterRun, ACompleteUpdateInstallsReportsCleansUpAndRestarts) {
  EXPECT_EQ(run_update(options, hooks), 0);

  const std::string log = log_text();
  // The ^ ties the match to the start of the log, so the line with the two versions must come
  // before anything else that is logged.
  EXPECT_THAT(log, ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  === update 5.0.0 -> 5.1.0 ===\n"));
  EXPECT_THAT(log, HasSubstr("  app (process 0) exited after 0 seconds\n"));
  EXPECT_THAT(log, HasSubstr(std::string("  running ") + INSTALLER_NAME + "\n"));
  // Standard output's lines first, then standard error's, each with the prefix.
  EXPECT_THAT(log, ContainsRegex("    installer: unpacking velmora\n.*    installer: configuring velmora\n"
                                 ".*    installer: a warning\n.*  installed\n.*  update complete\n.*  restarted\n"));
  EXPECT_EQ(pauses, 0) << "an app already gone is not waited for";

  // The installer got a checked copy in a private folder, not the file in the shared updates
  // folder; that folder is gone afterwards.
  std::istringstream ran(TempDir::read(tmp.path() / "ran"));
  // Read back in the order the stub writes them. If the file had been missing, `present` would
  // hold "noninteractive" and `frontend` would be empty.
  std::string given, present, frontend;
  std::getline(ran, given);
  std::getline(ran, present);
  std::getline(ran, frontend);
  EXPECT_EQ(fs::path(given).filename(), INSTALLER_NAME);
  EXPECT_NE(fs::path(given).parent_path(), install / "updates");
  EXPECT_EQ(present, "present");
  EXPECT_EQ(frontend, "noninteractive");
  EXPECT_FALSE(fs::exists(fs::path(given).parent_path()));

  // Clean-up belongs to the successful path; the tests of failed updates expect the installer to
  // be still there.
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(installer.string() + ".sig"));

  // The text is compared as written, because parsing would hide the order of the keys, the
  // two-space indentation and the final newline that are checked here.
  const std::string raw = TempDir::read(install / "updates" / "last_update_report.json");
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.front(), '{') << "no byte order mark";
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_THAT(raw, HasSubstr("{\n  \"delivered\": false,\n  \"status\": \"ok\",\n  \"failed_step\": null,\n"
                             "  \"from_version\": \"5.0.0\",\n  \"to_version\": \"5.1.0\",\n  \"finished_at\": \""));
  // The time zone is written as the offset +00:00 and not as Z, the same form iso_utc is tested
  // for further down.
  EXPECT_THAT(report()["finished_at"].get<std::string>(), ContainsRegex("\\+00:00$"));

  // The temporary folder may be reached through a symbolic link, and the shell may print the
  // resolved path, so the expected path is resolved too. The newline is the one pwd adds.
  EXPECT_EQ(app_started_in(), fs::canonical(install).string() + "\n") << "started from its own folder";
}

TEST_F(UpdaterRun, WaitsForTheMainProgramByItsProcessId) {
  platform::ChildProcess running({"/bin/sleep", "600"});
  options.wait_for = running.pid();
  // The app ends during the second pause.
  hooks.pause_one_second = [&] {
    // Waiting for the exit inside the hook makes sure the process is gone before the updater looks
    // again. The count is therefore exact: alive after the first pause, gone after the second,
    // hence "2 seconds" in the log. The ASSERT leaves only this lambda, not the test.
    if (++pauses == 2) {
      running.signal(SIGKILL);
      ASSERT_TRUE(running.wait_for_exit(30s).has_value());
    }
  };
  EXPECT_EQ(run_update(options, hooks), 0);
  EXPECT_THAT(log_text(), HasSubstr("app (process " + std::to_string(running.pid()) + ") exited after 2 seconds"));
  EXPECT_TRUE(installer_ran());
  EXPECT_FALSE(app_started_in().empty());
}

TEST_F(UpdaterRun, AnAppThatNeverEndsFailsTheWaitButIsStillStartedAgain) {
  platform::ChildProcess running({"/bin/sleep", "600"});
  options.wait_for = running.pid();
  EXPECT_EQ(run_update(options, hooks), 1);
  // Each pause stands for one second, so the number of pauses equals the limit. The message
  // expected below spells out 60 seconds and has to change along with the constant.
  EXPECT_EQ(pauses, WAIT_FOR_EXIT_SECONDS);
  EXPECT_THAT(log_text(), HasSubstr("FAILED at wait-for-exit: the application (process " +
                                    std::to_string(running.pid()) + ") is still running after 60 seconds\n"));
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["failed_step"], "wait-for-exit");
  EXPECT_FALSE(installer_ran());
  EXPECT_TRUE(fs::exists(installer)) << "a failed update keeps the installer";
  // The app is started although the old process is still alive, so a failed wait does not leave
  // the user without a running program.
  EXPECT_FALSE(app_started_in().empty());
  EXPECT_THAT(log_text(), HasSubstr("  restarted\n"));
}

TEST_F(UpdaterRun, AFailedInstallLogsItsOutputAndKeepsTheFiles) {
  // The script prints before it fails, so the log must show that output ahead of the failure line,
  // and its status 3 must appear in the message.
  set_installer_script("echo 'dpkg: error processing archive'\nexit 3\n");
  EXPECT_EQ(run_update(options, hooks), 1);
  EXPECT_THAT(log_text(), ContainsRegex("    installer: dpkg: error processing archive\n.*  FAILED at install: "
                                        "installer exited with 3\n.*  restarted\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("update complete")));
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["failed_step"], "install");
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_TRUE(fs::exists(installer.string() + ".sig"));
  EXPECT_FALSE(app_started_in().empty());
}

TEST_F(UpdaterRun, AnInstallerThatFailsItsChecksIsNeverRun) {
  // Computed once, before the loop. It stays valid because every SetUp puts the installer back at
  // the same path.
  const auto sig = installer.string() + ".sig";
  // Each `spoil` runs on a freshly built, good install and breaks one thing, so the expected text
  // shows which check refused it. The lambdas capture by reference and so see the state of the
  // current pass.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string expected;
  } cases[] = {
      {"changed after signing", [&] { tmp.write("install/updates/velmora-5.1.0-Setup.deb", installer_bytes + "!"); },
       "signature does not verify"},
      {"signed by another key", [&] { tmp.write(fs::relative(sig, tmp.path()).string(), TestKey().sign(installer_bytes)); },
       "signature does not verify"},
      {"signature cut short", [&] { tmp.write(fs::relative(sig, tmp.path()).string(), key.sign(installer_bytes).substr(1)); },
       "64 bytes long"},
      {"signature missing", [&] { fs::remove(sig); }, "installer signature not found"},
      {"digest differs", [&] { options.sha256 = std::string(64, '0'); }, "SHA-256 mismatch: expected 000"},
      {"key missing", [&] { fs::remove(install / "edge" / "config" / "update_pubkey.pem"); },
       "Update public key not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass repeats what the test framework has already done, which merely rewrites the
    // files. Later passes need it, because the end of the loop removes the whole install folder.
    SetUp();
    // SetUp does not touch this option, so the wrong digest of one case would otherwise carry over
    // into the next.
    options.sha256.reset();
    c.spoil();
    EXPECT_EQ(run_update(options, hooks), 1);
    EXPECT_THAT(log_text(), HasSubstr("FAILED at install: installer rejected: "));
    EXPECT_THAT(log_text(), HasSubstr(c.expected));
    EXPECT_EQ(report()["failed_step"], "install");
    EXPECT_FALSE(installer_ran());
    EXPECT_FALSE(app_started_in().empty());
    // Takes the log, the report and "started" away together, so the next case cannot pass on what
    // this one left behind.
    fs::remove_all(install);
    // "ran" lies outside the install folder. It should not exist at this point, and fs::remove
    // simply returns false for a missing file.
    fs::remove(tmp.path() / "ran");
  }
}

TEST_F(UpdaterRun, VersionsDefaultToUnknownAndAnInstallerIsOnlyRunAsItsOwnVersion) {
  int code = 0;
  std::ostringstream out, err;
  // The version flags are left out, which makes both versions "unknown". The data folder is given
  // with a trailing slash, and the report must still be found beside it.
  const auto parsed = parse_command_line({"VelmoraUpdater", "--installer", installer.string(), "--wait-for", "0",
                                          "--app", app.string(), "--data-dir", (install / "data/").string()},
                                         out, err, code);
  ASSERT_TRUE(parsed.has_value()) << err.str();
  Options o = *parsed;
  // Without the version it was offered as, the installer cannot be bound to it: refused.
  EXPECT_EQ(run_update(o, hooks), 1);
  EXPECT_THAT(log_text(), HasSubstr("=== update unknown -> unknown ==="));
  EXPECT_THAT(log_text(), HasSubstr("installer rejected: the installer is version 5.1.0, not the offered unknown"));
  EXPECT_EQ(report()["from_version"], "unknown");
  EXPECT_EQ(report()["to_version"], "unknown");
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_FALSE(installer_ran());
  EXPECT_FALSE(app_started_in().empty());

  // With its version and the right digest it runs (newer than the install's own record).
  fs::remove(install / "started");
  o.to_version = "5.1.0";
  o.sha256 = sha256_hex(installer_bytes);
  EXPECT_EQ(run_update(o, hooks), 0);
  EXPECT_THAT(log_text(), HasSubstr("Ed25519 OK, version 5.1.0)"));
  // An unknown from_version does not block the update: the version the installer must exceed comes
  // from version.json, 5.0.0 here, and not from this option.
  EXPECT_EQ(report()["from_version"], "unknown");
  EXPECT_EQ(report()["status"], "ok");
  EXPECT_TRUE(installer_ran());
}

// Correctly signed installers that are not this system's package, not the version handed over,
// or not newer than the install: never run, in every build.
TEST_F(UpdaterRun, ASignedInstallerOfAnotherPackageOrVersionIsNeverRun) {
  // Both packages are signed with the test's own key in the cases below, so the signature check
  // passes and the refusal has to come from what the package says about itself.
  const std::string older = velmora::testing::debian_package("4.0.0");
  const std::string other = velmora::testing::debian_package("5.1.0", 0, "evilpkg");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string expected;
  } cases[] = {
      {"a renamed copy offered as 7.0.0",
       [&] {
         // The bytes are still the 5.1.0 package; only the file name and the offered version say
         // 7.0.0. The refusal shows that the version is read from the package and not from its
         // name.
         options.installer = tmp.write("install/updates/velmora-7.0.0-Setup.deb", installer_bytes);
         tmp.write("install/updates/velmora-7.0.0-Setup.deb.sig", key.sign(installer_bytes));
         options.to_version = "7.0.0";
       },
       "the installer is version 5.1.0, not the offered 7.0.0"},
      {"another package as the version handed over",
       [&] {
         // File name, offered version and the version inside all agree on 5.1.0, which leaves the
         // package name as the one reason to refuse.
         tmp.write(std::string("install/updates/") + INSTALLER_NAME, other);
         tmp.write(std::string("install/updates/") + INSTALLER_NAME + ".sig", key.sign(other));
       },
       "the installer is the package 'evilpkg', not 'velmora'"},
      {"the installed version again",
       [&] { tmp.write("install/edge/config/version.json", R"({"version": "5.1.0"})"); },
       "the installer's version 5.1.0 is not newer than the running 5.1.0"},
      {"an older package",
       [&] {
         // Offered and actual version agree at 4.0.0, so this gets past the comparison between
         // those two and fails on the one with the installed 5.0.0.
         options.installer = tmp.write("install/updates/velmora-4.0.0-Setup.deb", older);
         tmp.write("install/updates/velmora-4.0.0-Setup.deb.sig", key.sign(older));
         options.to_version = "4.0.0";
       },
       "the installer's version 4.0.0 is not newer than the running 5.0.0"},
      {"not a Debian package",
       [&] {
         // The signature over these plain bytes is valid, so the refusal comes from reading the
         // package and not from the key.
         tmp.write(std::string("install/updates/") + INSTALLER_NAME, "just bytes");
         tmp.write(std::string("install/updates/") + INSTALLER_NAME + ".sig", key.sign("just bytes"));
       },
       std::string(INSTALLER_NAME) + " is not a Debian package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also puts options.installer and options.to_version back, which some cases change.
    SetUp();
    c.setup();
    EXPECT_EQ(run_update(options, hooks), 1);
    EXPECT_THAT(log_text(), HasSubstr("FAILED at install: installer rejected: " + c.expected));
    EXPECT_EQ(report()["failed_step"], "install");
    // "ran" is not removed between the cases, so if one of them did run the installer, the later
    // ones would fail here as well.
    EXPECT_FALSE(installer_ran());
    EXPECT_FALSE(app_started_in().empty());
    fs::remove_all(install);
  }
}

TEST_F(UpdaterRun, AnInstallerThatHangsIsStoppedAtTheTimeOut) {
  // With exec the shell itself becomes the sleep, so the time-out stops the hanging process
  // directly and no child of the shell is left over.
  set_installer_script("exec sleep 600\n");
  hooks.install_timeout = 200ms;
  EXPECT_EQ(run_update(options, hooks), 1);
  // The command in the message contains the path of the private copy, which the test does not know
  // beforehand, so only the text on either side of it is checked.
  EXPECT_THAT(log_text(), HasSubstr("FAILED at install: the installer command '/bin/sh "));
  EXPECT_THAT(log_text(), HasSubstr("' timed out after "));
  EXPECT_THAT(log_text(), Not(HasSubstr("installer: ")));
  EXPECT_EQ(report()["failed_step"], "install");
  EXPECT_FALSE(app_started_in().empty());
}

TEST_F(UpdaterRun, CleanUpAndLocationsThatCannotBeWrittenDoNotStopTheUpdate) {
  // An installer that removes the downloaded file itself: clean-up complains, the update is ok.
  set_installer_script("rm -f \"" + installer.string() + "\" \"" + installer.string() + ".sig\"\nexit 0\n");
  EXPECT_EQ(run_update(options, hooks), 0);
  EXPECT_THAT(log_text(), HasSubstr("could not remove the downloaded installer: "));
  EXPECT_EQ(report()["status"], "ok");
  EXPECT_FALSE(app_started_in().empty());

  // A log folder that is a file: the update goes on and the report is written.
  SetUp();
  // SetUp leaves this file in place. Without removing it, app_started_in would return at once with
  // the result of the previous run.
  fs::remove(install / "started");
  // SetUp has just made the data folder again, and the logs folder of the first run is still in
  // it. Both have to go before a plain file can take the name "logs".
  fs::remove_all(install / "data");
  tmp.write("install/data/logs", "not a folder");
  EXPECT_EQ(run_update(options, hooks), 0);
  EXPECT_EQ(report()["status"], "ok");
  EXPECT_FALSE(app_started_in().empty());

  // A report location that is a file: the update goes on and the app is started again.
  SetUp();
  fs::remove(install / "started");
  // The report path follows the data folder: elsewhere/data leads to elsewhere/updates, and the
  // next line makes that a file, so no report can be written into it.
  options.data_dir = tmp.path() / "elsewhere" / "data";
  tmp.write("elsewhere/updates", "not a folder");
  const fs::path key_file = install / "edge" / "config" / "update_pubkey.pem";
  // There is no edge/config folder beside the moved data folder, so the key file and the running
  // version are supplied through the hooks. The update can then succeed, and the report location
  // is the one thing that is wrong.
  hooks.public_key_file = [&](const Options&) { return key_file; };
  hooks.running_version = [](const Options&) { return std::string("5.0.0"); };
  EXPECT_EQ(run_update(options, hooks), 0);
  EXPECT_THAT(TempDir::read(tmp.path() / "elsewhere" / "data" / "logs" / LOG_NAME), HasSubstr("update complete"));
  EXPECT_EQ(TempDir::read(tmp.path() / "elsewhere" / "updates"), "not a folder");
  EXPECT_FALSE(app_started_in().empty());
}

TEST(UpdaterCommandLine, AMissingFlagOrABadPidEndsWithUsageAndNothingElse) {
  TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  // One fault per list: no --wait-for, a process id that is not a number, and no --data-dir.
  const std::vector<std::vector<std::string>> bad = {
      {"--installer", "x.deb", "--app", "velmora", "--data-dir", data},
      {"--installer", "x.deb", "--wait-for", "abc", "--app", "velmora", "--data-dir", data},
      {"--installer", "x.deb", "--wait-for", "12", "--app", "velmora"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {VELMORA_UPDATER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // Index 0 is the program, so these are the second and fourth arguments of the list, for
    // example "x.deb abc". A new case needs at least four arguments.
    SCOPED_TRACE(argv[2] + " " + argv[4]);
    const auto result = platform::run_command(argv, 60s);
    EXPECT_EQ(result.exit_status, USAGE_ERROR);
    // After an error the usage text goes to standard error; with --help, below, it goes to
    // standard output and the exit status is 0.
    EXPECT_THAT(result.err, HasSubstr("--wait-for PID"));
    EXPECT_THAT(result.err, HasSubstr("error: "));
    EXPECT_FALSE(fs::exists(tmp.path() / "data")) << "no log, no report";
  }
  const auto help = platform::run_command({VELMORA_UPDATER_PROGRAM, "--help"}, 60s);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, HasSubstr("waits for the app to go, runs the installer and starts the app again"));
  EXPECT_THAT(help.out, HasSubstr("  --install-package FILE   "));
  EXPECT_THAT(help.out, HasSubstr("  --start-service   "));
}

TEST(UpdaterFiles, ReportTimesAndTheSharedReportLocation) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / 8 / 6} + 14h + 3min + 11s;
  EXPECT_EQ(iso_utc(at), "2026-08-06T14:03:11+00:00");
  // A fraction is written only when there is one, and then with six digits: 5 microseconds become
  // .000005, not .5.
  EXPECT_EQ(iso_utc(at + 123456us), "2026-08-06T14:03:11.123456+00:00");
  EXPECT_EQ(iso_utc(at + 5us), "2026-08-06T14:03:11.000005+00:00");

  EXPECT_EQ(update_report_path("/opt/velmora/data"), fs::path("/opt/velmora/updates/last_update_report.json"));
  // As a std::filesystem path, "/opt/velmora/data/" has "/opt/velmora/data" as its parent, so
  // taking the parent without handling the slash would put the report inside the data folder.
  EXPECT_EQ(update_report_path("/opt/velmora/data/"), fs::path("/opt/velmora/updates/last_update_report.json"));

  TempDir tmp;
  const auto file = tmp.path() / "updates" / "last_update_report.json";
  write_report(file, "ok", std::nullopt, "5.0.0", "5.1.0 \xC3\xA9");
  EXPECT_THAT(TempDir::read(file), HasSubstr("\"to_version\": \"5.1.0 \\u00e9\""));
}

TEST(UpdaterFiles, APublicKeyIsSixtyFourHexDigits) {
  TempDir tmp;
  const TestKey key;
  std::string upper = key.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // White space around the digits, including a Windows line end, and the case of the letters make
  // no difference to the key that is read.
  EXPECT_EQ(read_public_key(tmp.write("a.pem", " " + key.hex() + "\r\n")), read_public_key(tmp.write("b.pem", upper)));
  // A PEM block in spite of the file's extension, 63 digits instead of 64, and the right length
  // with a letter that is not hexadecimal.
  for (const std::string& bad : {std::string("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n"),
                                key.hex().substr(1), std::string(64, 'g')}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_public_key(tmp.write("bad.pem", bad)), std::runtime_error);
  }
  const PublicKey k = read_public_key(tmp.write("k.pem", key.hex()));
  // A signature of the right length that does not match gives false, while one of 65 bytes throws.
  // Callers have to handle both outcomes.
  EXPECT_FALSE(signature_valid("data", std::string(64, '\0'), k));
  EXPECT_TRUE(signature_valid("data", key.sign("data"), k));
  EXPECT_THROW(signature_valid("data", std::string(65, '\0'), k), std::runtime_error);
}

TEST(UpdaterProcess, OnlyALiveProcessCountsAsRunning) {
  EXPECT_TRUE(process_is_running(::getpid()));
  // To kill(2), zero and negative numbers mean process groups and not one process, so they must
  // not count as running. The fixture relies on this when it sets wait_for to 0.
  EXPECT_FALSE(process_is_running(0));
  EXPECT_FALSE(process_is_running(-5));
  platform::ChildProcess child({"/bin/true"});
  // Ended but not yet reaped (a zombie): not running.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (process_is_running(child.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(process_is_running(child.pid()));
  // The exit status can still be collected, so asking whether the process runs must not have
  // reaped it.
  EXPECT_EQ(child.finish(), 0);
}

// The privileged side with a scripted dpkg: what it refuses, and that dpkg only ever sees a
// checked copy in a folder of its own.
TEST(PrivilegedInstall, OnlyASignedNewerPackageOfTheSystemReachesDpkg) {
  TempDir tmp;
  const TestKey key;
  tmp.write("install/edge/config/update_pubkey.pem", key.hex());
  // This need not be a real package, because package_fields is scripted below; only the signature
  // is checked against these bytes.
  const std::string bytes = "!<arch>\na debian package";
  const auto package = tmp.write("updates/velmora-5.1.0-Setup.deb", bytes);
  tmp.write("updates/velmora-5.1.0-Setup.deb.sig", key.sign(bytes));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // What the scripted lookups answer for this case. An empty `installed` means that the package
    // is not installed, so there is no version to be newer than.
    std::string package_name, version, installed;
    std::string signature;  // empty: the right one
    int expected;
    std::string error;
  };
  const std::string good_args = package.string();
  const Case cases[] = {
      {"newer version", {good_args}, "velmora", "5.1.0", "5.0.0", "", 0, ""},
      {"not installed yet", {good_args}, "velmora", "5.1.0", "", "", 0, ""},
      {"same version", {good_args}, "velmora", "5.0.0", "5.0.0", "", 1, "not newer than the installed 5.0.0"},
      {"older version", {good_args}, "velmora", "5.0.0~rc1", "5.0.0", "", 1, "not newer"},
      {"another package", {good_args}, "openssh-server", "9.9", "", "", 1, "the package is 'openssh-server'"},
      {"bad signature", {good_args}, "velmora", "5.1.0", "5.0.0", std::string(64, '\0'), 1, "does not verify"},
      {"two packages", {good_args, good_args}, "velmora", "5.1.0", "5.0.0", "", USAGE_ERROR, "usage"},
      {"relative path", {"updates/velmora-5.1.0-Setup.deb"}, "velmora", "5.1.0", "5.0.0", "", USAGE_ERROR, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case, so the bad signature of one does not spoil those after it.
    tmp.write("updates/velmora-5.1.0-Setup.deb.sig", c.signature.empty() ? key.sign(bytes) : c.signature);
    PrivilegedSetup setup = default_privileged_setup();  // the real dpkg --compare-versions
    setup.install = tmp.path() / "install";
    std::vector<std::string> ran;
    std::string seen;
    setup.run = [&](const std::vector<std::string>& argv) {
      ran = argv;
      // The copy has to be read while the command "runs", because its folder is gone by the time
      // install_package_privileged returns.
      seen = TempDir::read(argv.back());
      return 0;
    };
    setup.package_fields = [&](const fs::path&) { return std::make_pair(c.package_name, c.version); };
    setup.installed_version = [&](const std::string& name) {
      // Even for the package 'openssh-server' the installed version may be looked up under the
      // system's own name only.
      EXPECT_EQ(name, "velmora");
      return c.installed;
    };
    std::ostringstream err;
    EXPECT_EQ(install_package_privileged(c.args, setup, err), c.expected);
    // For the accepted cases `error` is empty, and an empty string is found in any text, so this
    // line checks nothing there.
    EXPECT_THAT(err.str(), HasSubstr(c.error));
    if (c.expected != 0) {
      EXPECT_TRUE(ran.empty()) << "dpkg must not run";
      continue;
    }
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran[0], "dpkg");
    EXPECT_NE(ran.back(), package.string()) << "a copy, not the caller's file";
    EXPECT_EQ(seen, bytes);
    EXPECT_FALSE(fs::exists(fs::path(ran.back()).parent_path())) << "the copy's folder is removed";
  }
}

// Inside the server's sandbox the system is read-only: systemd runs the same privileged command
// outside it (where it checks everything itself), and nothing is checked or copied here.
TEST(PrivilegedInstall, InsideTheServersSandboxTheInstallRunsOutsideIt) {
  PrivilegedSetup setup = default_privileged_setup();
  setup.install = "/opt/velmora";
  setup.inside_sandbox = [] { return true; };
  std::vector<std::string> ran;
  setup.run = [&](const std::vector<std::string>& argv) {
    ran = argv;
    // A status other than 0 and 1, so the result below can only be the command's own status passed
    // through.
    return 3;
  };
  setup.package_fields = [](const fs::path&) -> std::pair<std::string, std::string> {
    ADD_FAILURE() << "checked inside the sandbox";
    return {};
  };
  std::ostringstream err;
  EXPECT_EQ(install_package_privileged({"/tmp/velmora-x/velmora-5.1.0-Setup.deb"}, setup, err), 3);
  // The whole command is compared, in order. Everything after "--" is what systemd starts: the
  // updater from setup.install with the caller's package path unchanged.
  EXPECT_EQ(ran, (std::vector<std::string>{"systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                                           "--service-type=exec", "--unit=velmora-update", "--",
                                           "/opt/velmora/VelmoraUpdater", "--install-package",
                                           "/tmp/velmora-x/velmora-5.1.0-Setup.deb"}));
  EXPECT_FALSE(default_privileged_setup().inside_sandbox()) << "this test's system is writable";
}

// What the privileged side runs writes on where the updater's own output goes: a file the
// caller redirected it to keeps what it held.
TEST(PrivilegedInstall, TheCommandsOutputFollowsAFileTheUpdatersOutputGoesTo) {
  TempDir tmp;
  const fs::path file = tmp.path() / "out.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  // Output still in the buffer would otherwise be written into the test's file once descriptor 1
  // points to it.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  // The file was opened without O_APPEND, so "after" lands behind "before" only if the command
  // inherits this descriptor with its position. The results are checked after standard output is
  // restored, so that failure messages do not end up in the file.
  const int code = default_privileged_setup().run({"/bin/sh", "-c", "echo after"});
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TempDir::read(file), "before\nafter\n");
}

TEST(PrivilegedInstall, ReadsARealPackagesFields) {
  TempDir tmp;
  tmp.write("t.deb", velmora::testing::debian_package("5.1.0"));
  const PrivilegedSetup setup = default_privileged_setup();
  EXPECT_EQ(setup.package_fields(tmp.path() / "t.deb"), std::make_pair(std::string("velmora"), std::string("5.1.0")));
  EXPECT_THROW(setup.package_fields(tmp.write("junk.deb", "junk")), std::runtime_error);
  // An unknown package gives an empty string and not an error, the same value the "not installed
  // yet" case above uses.
  EXPECT_EQ(setup.installed_version("velmora-no-such-package"), "");
  // Versions compare by number and not as text, where "5.10.0" would sort before "5.9.0". In
  // Debian's order a tilde sorts before the end of the string, so 5.0.0~rc1 is older than 5.0.0.
  EXPECT_TRUE(setup.newer("5.10.0", "5.9.0"));
  EXPECT_FALSE(setup.newer("5.0.0~rc1", "5.0.0"));
}

// The refusal shows only to a user other than root: as root the program is run as "nobody".
TEST(PrivilegedInstall, RunsAsRootOnly) {
  std::vector<std::string> argv = {VELMORA_UPDATER_PROGRAM, INSTALL_PACKAGE_SWITCH, "/tmp/x.deb"};
  if (::geteuid() == 0) {
    // Put in front, so that setpriv drops the user, the group and the supplementary groups and
    // then runs the updater with its arguments unchanged.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto r = platform::run_command(argv, 60s);
  // The path is absolute and there is one package, so the arguments are well formed and the status
  // is 1, not USAGE_ERROR.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("runs as root only"));
}

}  // namespace
}  // namespace velmora::updater
