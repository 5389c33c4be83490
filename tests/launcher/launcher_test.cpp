#include "launcher/launcher.h"

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/child_process.h"
#include "support/damaged_zip.h"
#include "support/temp_dir.h"

namespace velmora::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmora::platform::ChildProcess;
using velmora::testing::TempDir;

const char* VERSION_JSON =
    R"({"software_id": "velmora", "version": "5.1.2", "build_date": "2026-12-01", "channel": "beta"})";

// A temporary install tree: models, version record, and what each test adds.
struct Install {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());

  void add_pose_model() const { dir.write("models/pose_landmarker_lite.task", "pose"); }
  void add_version() const { dir.write("edge/config/version.json", VERSION_JSON); }
  std::string read(const std::string& rel) const { return TempDir::read(root / rel); }
};

// Fakes of the other parts the launcher calls, recording what ran.
struct FakeParts {
  std::ostringstream out, err;
  std::vector<std::string> ran;
  std::vector<std::string> engine_args;
  std::vector<std::pair<std::string, std::string>> boxes;
  int engine_result = 0;
  std::string component_missing;  // non-empty: loading the server fails with it
  std::string hand_error;         // non-empty: the hand model fails to build with it

  Services services() {
    Services s;
    s.engine_build_main = [this](const std::vector<std::string>& args) {
      ran.push_back("engine");
      engine_args = args;
      return engine_result;
    };
    s.load_server_main = [this](const fs::path&) -> ServerMain {
      if (!component_missing.empty()) throw ComponentMissingError(component_missing);
      return [this] {
        ran.push_back("server");
        return 0;
      };
    };
    s.get_version = [](const fs::path& root) { return get_version(root); };
    s.try_pose_landmarker = [](const fs::path& model) {
      if (!fs::exists(model)) throw FileNotFoundError("no " + model.string());
    };
    s.try_hand_landmarker = [this](const fs::path&) {
      if (!hand_error.empty()) throw ValueError(hand_error);
    };
    s.message_box = [this](const std::string& caption, const std::string& text) { boxes.emplace_back(caption, text); };
    s.out = &out;
    s.err = &err;
    return s;
  }
};

// run() changes the working directory; every test gets the old one back.
class LauncherRun : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(cwd_); }
  fs::path cwd_ = fs::current_path();
};

TEST_F(LauncherRun, TheArgumentListChoosesTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pose_model;
    std::vector<std::string> ran;  // "selftest" when it wrote its report
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"no arguments start the server", {"velmora"}, true, {"server"}, 0},
      {"engine build with model and options, pose model absent",
       {"velmora", "--build-tensorrt-engine", "m.onnx", "{}"}, false, {"engine"}, 7},
      {"engine build wins over --selftest",
       {"velmora", "--build-tensorrt-engine", "m.onnx", "{}", "--selftest"}, true, {"engine"}, 7},
      {"the engine switch with one entry is not recognised", {"velmora", "--build-tensorrt-engine", "m.onnx"}, true,
       {"server"}, 0},
      {"the engine switch alone", {"velmora", "--build-tensorrt-engine"}, true, {"server"}, 0},
      {"the engine switch unrecognised still checks the pose model", {"velmora", "--build-tensorrt-engine", "m.onnx"},
       false, {}, 1},
      {"the engine switch as entry 2", {"velmora", "--selftest", "--build-tensorrt-engine", "a", "b"}, true,
       {"selftest"}, 0},
      {"the engine switch after another argument", {"velmora", "kiosk", "--build-tensorrt-engine", "a", "b"}, true,
       {"server"}, 0},
      {"--selftest runs the self-test", {"velmora", "--selftest"}, true, {"selftest"}, 0},
      {"--selftest after other arguments", {"velmora", "extra", "--bogus", "--selftest"}, true, {"selftest"}, 0},
      {"--selftest twice, and before --version", {"velmora", "--selftest", "--version", "--selftest"}, true,
       {"selftest"}, 0},
      {"--selftest after --help", {"velmora", "--help", "--selftest"}, true, {"selftest"}, 0},
      {"--selftest before -h", {"velmora", "--selftest", "-h"}, true, {"selftest"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    install.add_version();
    if (c.pose_model) install.add_pose_model();
    FakeParts parts;
    parts.engine_result = 7;
    EXPECT_EQ(run(c.args, install.root, parts.services()), c.exit_code) << parts.err.str();
    if (fs::exists(install.root / "data" / "logs" / "selftest.log")) parts.ran.push_back("selftest");
    EXPECT_EQ(parts.ran, c.ran);
    EXPECT_EQ(fs::current_path(), install.root);
    EXPECT_STREQ(std::getenv("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS"), "0");
    EXPECT_EQ(std::string(std::getenv("TORCH_HOME")), (install.root / "models" / "rtmw").string());
    if (c.ran == std::vector<std::string>{"engine"}) {
      std::vector<std::string> expected = c.args;
      expected.erase(expected.begin() + 1);
      EXPECT_EQ(parts.engine_args, expected);
    }
  }
}

TEST_F(LauncherRun, TheCommandLineIsHelpVersionOrAUsageError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of what goes to standard output
    std::string err;  // a part of what goes to the error stream ("" = nothing)
  };
  const std::vector<Case> cases = {
      {"--help", {"velmora", "--help"}, 0, "Usage: velmora [OPTIONS]", ""},
      {"-h", {"velmora", "-h"}, 0, "--build-tensorrt-engine MODEL OPTIONS_JSON", ""},
      {"--help wins over --version", {"velmora", "--version", "--help"}, 0, "--selftest", ""},
      {"--version", {"velmora", "--version"}, 0, "velmora 5.1.2\n", ""},
      {"an unknown switch", {"velmora", "--bogus"}, 2, "", "velmora: The following argument was not expected: --bogus"},
      {"a stray argument", {"velmora", "kiosk"}, 2, "", "not expected: kiosk"},
      // The switches count only as whole entries: a value given to one is no switch.
      {"--selftest=1", {"velmora", "--selftest=1"}, 2, "", "velmora: The following argument was not expected: --selftest=1"},
      {"--selftest=0", {"velmora", "--selftest=0"}, 2, "", "not expected: --selftest=0"},
      {"--selftest=true", {"velmora", "kiosk", "--selftest=true"}, 2, "", "not expected: --selftest=true"},
      {"--version=1", {"velmora", "--version=1"}, 2, "", "not expected: --version=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;  // no pose model: help and version answer even on a broken install
    install.add_version();
    FakeParts parts;
    EXPECT_EQ(run(c.args, install.root, parts.services()), c.exit_code);
    EXPECT_TRUE(parts.ran.empty());
    EXPECT_TRUE(parts.boxes.empty());
    EXPECT_THAT(parts.out.str(), HasSubstr(c.out));
    if (c.err.empty()) {
      EXPECT_EQ(parts.err.str(), "");
    } else {
      EXPECT_THAT(parts.err.str(), HasSubstr(c.err));
      EXPECT_THAT(parts.err.str(), EndsWith("Run 'velmora --help' to see the usage.\n"));
      EXPECT_EQ(parts.out.str(), "");
    }
    EXPECT_FALSE(fs::exists(install.root / "data" / "logs" / "startup_error.log")) << "a usage error is no failure";
  }
}

// The self-test and --version end with the version record's own error, as it is.
TEST_F(LauncherRun, AMissingVersionRecordIsAnErrorThatNamesTheFile) {
  for (bool checkout : {false, true}) {
    for (const char* mode : {"--selftest", "--version"}) {
      SCOPED_TRACE(std::string(checkout ? "a development checkout, " : "an installed tree, ") + mode);
      Install install;
      install.add_pose_model();
      if (checkout) install.dir.write("tools/install.sh", "#!/bin/sh\n");
      FakeParts parts;
      try {
        run({"velmora", mode}, install.root, parts.services());
        ADD_FAILURE() << "no error";
      } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Version file not found: " + (install.root / "edge" / "config" / "version.json").string());
      }
      EXPECT_EQ(parts.out.str(), "");
      EXPECT_FALSE(fs::exists(install.root / "data" / "logs" / "selftest.log"));
    }
  }
}

TEST_F(LauncherRun, AMissingPoseModelStopsEveryModeButTheEngineBuild) {
  for (bool folder_instead : {false, true}) {
    SCOPED_TRACE(folder_instead ? "a folder of that name" : "no file");
    Install install;
    install.add_version();
    if (folder_instead) fs::create_directories(install.root / "models" / "pose_landmarker_lite.task");
    FakeParts parts;
    const std::string message = "Velmora is not installed correctly.\n\nIts files should sit beside the program, in\n" +
                                install.root.string() + "\n\nbut the tracking model is missing. Reinstalling will fix this.";

    EXPECT_EQ(run({"velmora", "--selftest"}, install.root, parts.services()), 1);
    EXPECT_EQ(run({"velmora"}, install.root, parts.services()), 1);

    EXPECT_TRUE(parts.ran.empty());
    EXPECT_EQ(parts.err.str(), message + "\n" + message + "\n");
    EXPECT_EQ(install.read("data/logs/startup_error.log"), message + "\n" + message + "\n") << "appended, bare";
    ASSERT_EQ(parts.boxes.size(), 2u);
    EXPECT_EQ(parts.boxes[0], std::make_pair(std::string("Velmora"), message));
    EXPECT_FALSE(fs::exists(install.root / "data" / "logs" / "selftest.log"));
  }
}

TEST_F(LauncherRun, InADevelopmentCheckoutAMissingModelPointsToTheInstallScript) {
  Install install;
  install.dir.write("tools/install.sh", "#!/bin/sh\n");
  FakeParts parts;
  EXPECT_EQ(run({"velmora"}, install.root, parts.services()), 1);
  EXPECT_EQ(parts.err.str(), "Velmora is not installed correctly.\n\nThis is a development checkout; its files should be "
                             "in\n" + install.root.string() + "\n\nbut the tracking model is missing. Run tools/install.sh, "
                                 "which fetches the models.\n");
}

TEST_F(LauncherRun, AServerThatCannotBeLoadedGivesMessageTwo) {
  Install install;
  install.add_pose_model();
  FakeParts parts;
  parts.component_missing = "libvelmora_server.so: cannot open shared object file";
  EXPECT_EQ(run({"velmora"}, install.root, parts.services()), 1);
  const std::string message =
      "Velmora could not start: a required component is missing.\n\nlibvelmora_server.so: cannot open shared object "
      "file\n\nReinstalling will fix this.";
  EXPECT_EQ(parts.err.str(), message + "\n");
  EXPECT_EQ(install.read("data/logs/startup_error.log"), message + "\n");
}

TEST_F(LauncherRun, FatalStillShowsTheBoxWhenTheLogCannotBeWritten) {
  Install install;
  install.dir.write("data/logs", "a file where the folder should be");
  FakeParts parts;
  EXPECT_EQ(fatal("boom", install.root, parts.services()), 1);
  EXPECT_EQ(parts.err.str(), "boom\n");
  ASSERT_EQ(parts.boxes.size(), 1u);
  EXPECT_EQ(parts.boxes[0].second, "boom");
}

TEST_F(LauncherRun, SelfTestReportListsTheInstallAndPutsFailuresLast) {
  Install install;
  install.add_version();
  install.add_pose_model();
  install.dir.write("models/hand_landmarker.task", "hand");
  install.dir.write("models/notes.txt", "not a model");
  fs::create_directories(install.root / "models" / "folder.task");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"a_exact_half_down.task", 2'500'000}, {"b_exact_half_up.task", 3'500'000}}) {
    install.dir.write("models/" + name, "");
    fs::resize_file(install.root / "models" / name, bytes);
  }
  install.dir.write("data/logs/selftest.log", "an older report that is replaced\n");
  FakeParts parts;
  parts.hand_error = "bundle has no hand_landmarks_detector.tflite";

  EXPECT_EQ(run({"velmora", "--selftest"}, install.root, parts.services()), 0);

  const std::string report = parts.out.str();
  EXPECT_EQ(install.read("data/logs/selftest.log"), report);
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 10u + 4u + 3u) << report;
  EXPECT_EQ(lines[0], "install root   " + install.root.string());
  EXPECT_EQ(lines[2], "product        velmora 5.1.2 (beta)");
  EXPECT_THAT(lines[3], StartsWith("shell          "));
  EXPECT_THAT(lines[4], StartsWith("opencv         4."));
  EXPECT_THAT(lines[5], StartsWith("mediapipe      "));
  EXPECT_THAT(lines[9], StartsWith("openssl        3."));
  EXPECT_EQ(lines[10], "model          a_exact_half_down.task (2 MB)");
  EXPECT_EQ(lines[11], "model          b_exact_half_up.task (4 MB)");
  EXPECT_EQ(lines[12], "model          hand_landmarker.task (0 MB)");
  EXPECT_EQ(lines[13], "model          pose_landmarker_lite.task (0 MB)");
  EXPECT_EQ(lines[14], "body detector  loaded");
  EXPECT_EQ(lines[15], "hand tracker   FAILED: bundle has no hand_landmarks_detector.tflite");
  EXPECT_EQ(lines[16], "self test FAILED");
  EXPECT_THAT(report, EndsWith("FAILED\n"));
  EXPECT_TRUE(parts.ran.empty()) << "the self-test does not start the server";
}

TEST_F(LauncherRun, AMissingShellIsNoFailureAndThePresentOneIsTheOneTheRunStarts) {
  struct Case {
    const char* name;
    bool in_install;                      // shell/velmora-shell in the install tree
    std::optional<std::string> elsewhere;  // what the run's lookup finds instead (a build's)
    std::string line;                      // the shell line, "<root>" standing for the root
  };
  const std::vector<Case> cases = {
      {"missing", false, std::nullopt, "MISSING (<root>/shell/velmora-shell)"},
      {"in the install", true, std::nullopt, "present (<root>/shell/velmora-shell)"},
      {"the build's, in a development run", false, "/src/build/shell/velmora-shell",
       "present (/src/build/shell/velmora-shell)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    install.add_version();
    install.add_pose_model();
    if (c.in_install) install.dir.write("shell/velmora-shell", "");
    FakeParts parts;
    Services services = parts.services();
    if (c.elsewhere) services.shell_program = [&c] { return std::optional<fs::path>(*c.elsewhere); };
    EXPECT_EQ(run({"velmora", "--selftest"}, install.root, services), 0);
    std::string line = c.line;
    if (line.find("<root>") != std::string::npos) line.replace(line.find("<root>"), 6, install.root.string());
    EXPECT_THAT(parts.out.str(), HasSubstr("\nshell          " + line + "\n"));
    EXPECT_THAT(parts.out.str(), EndsWith("body detector  loaded\nhand tracker   loaded\nself test passed\n"));
  }
}

// The real program, copied into a temporary install tree: a copy outside the source tree and
// its build folder runs as the install it sits in.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(VELMORA_PROGRAM, install.root / "velmora");
    fs::permissions(install.root / "velmora", fs::perms::owner_all, fs::perm_options::add);
  }
  std::string program() const { return (install.root / "velmora").string(); }
  // Copies the real body and hand bundles into the tree; false when the checkout has none.
  bool copy_real_models() const {
    const fs::path models = fs::path(VELMORA_SOURCE_DIR) / "models";
    for (const char* name : {"pose_landmarker_lite.task", "hand_landmarker.task"}) {
      if (!fs::is_regular_file(models / name)) return false;
      fs::create_directories(install.root / "models");
      fs::copy_file(models / name, install.root / "models" / name);
    }
    return true;
  }
  void copy_shipped_config() const {
    const fs::path shipped = fs::path(VELMORA_SOURCE_DIR) / "edge" / "config";
    fs::create_directories(install.root / "edge" / "config");
    for (const char* name : {"tuning.json", "edge_settings.json", "version.json"}) {
      fs::copy_file(shipped / name, install.root / "edge" / "config" / name);
    }
    // An install carries its build's settings key beside the configuration.
    fs::copy_file(VELMORA_CONFIG_KEY_FILE, install.root / "edge" / "config" / "config.key");
  }
  Install install;
};

TEST_F(Program, WithoutThePoseModelItStopsWithMessageOne) {
  ChildProcess child({program()});
  EXPECT_EQ(child.finish(), 1);
  const std::string message = "Velmora is not installed correctly.\n\nIts files should sit beside the program, in\n" +
                              install.root.string() + "\n\nbut the tracking model is missing. Reinstalling will fix this.";
  EXPECT_EQ(child.err(), message + "\n") << "once, and nothing else";
  EXPECT_EQ(install.read("data/logs/startup_error.log"), message + "\n");
}

TEST_F(Program, ALinkToTheProgramRunsTheInstallItPointsAt) {
  TempDir elsewhere;
  fs::create_symlink(install.root / "velmora", elsewhere / "velmora");
  ChildProcess child({(elsewhere / "velmora").string()});
  EXPECT_EQ(child.finish(), 1);
  EXPECT_THAT(child.err(), HasSubstr("\n" + install.root.string() + "\n"));
  EXPECT_TRUE(fs::exists(install.root / "data" / "logs" / "startup_error.log"));
}

TEST_F(Program, SelfTestWritesTheReportToTheLogAndTheConsoleAndExitsZero) {
  install.add_version();
  install.add_pose_model();  // not a real model: the trial load must say so
  ChildProcess child({program(), "--selftest"});
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(child.out(), install.read("data/logs/selftest.log"));
  EXPECT_THAT(child.out(), StartsWith("install root   " + install.root.string() + "\n"));
  EXPECT_THAT(child.out(), HasSubstr("\nmodel          pose_landmarker_lite.task (0 MB)\n"));
  EXPECT_THAT(child.out(), HasSubstr("\nbody detector  FAILED: "));
  EXPECT_THAT(child.out(), EndsWith("\nself test FAILED\n"));
}

// With the real model bundles the trial loads succeed exactly when the model runner is part of
// the build (the report's "mediapipe" line says which).
TEST_F(Program, SelfTestWithTheRealModels) {
  const fs::path models = fs::path(VELMORA_SOURCE_DIR) / "models";
  if (!copy_real_models()) GTEST_SKIP() << "model bundles not installed (tools/install.sh)";
  install.add_version();
  ChildProcess child({program(), "--selftest"});
  ASSERT_EQ(child.finish(), 0) << child.err();
  const std::string& report = child.out();
  const auto size_mb = [&](const char* name) {
    return std::to_string(std::llround(static_cast<double>(fs::file_size(models / name)) / 1e6));
  };
  EXPECT_THAT(report, HasSubstr("\nmodel          hand_landmarker.task (" + size_mb("hand_landmarker.task") + " MB)\n"));
  // This tree has no ONNX Runtime: the report says why the models run on XNNPACK, with what
  // mends an installed tree, and the log does not say it a second time.
  const std::string no_runtime =
      "ONNX Runtime's CPU build is not at " +
      (install.root / "third_party" / "onnxruntime" / "lib" / "libonnxruntime.so.1").string();
  EXPECT_THAT(report, HasSubstr("\nmediapipe      present (velmora_vision on XNNPACK: " + no_runtime +
                                " (reinstalling will fix this))\n"));
  EXPECT_THAT(child.err(), Not(HasSubstr(no_runtime))) << child.err();
  if (report.find("\nmediapipe      present") != std::string::npos) {
    EXPECT_THAT(report, EndsWith("\nbody detector  loaded\nhand tracker   loaded\nself test passed\n"));
  } else {
    EXPECT_THAT(report, HasSubstr("\nbody detector  FAILED: "));
    EXPECT_THAT(report, EndsWith("\nself test FAILED\n"));
  }
}

// A bundle whose member fails its CRC (4096 bytes inverted inside the hand detector) is that
// model's load failure, with the reason, and the self-test fails.
TEST_F(Program, SelfTestFailsAModelBundleWithADamagedMember) {
  if (!copy_real_models()) GTEST_SKIP() << "model bundles not installed (tools/install.sh)";
  const fs::path hand = install.root / "models" / "hand_landmarker.task";
  velmora::testing::invert_zip_member_bytes(hand, "hand_detector.tflite", 100'000, 4096);
  install.add_version();
  ChildProcess child({program(), "--selftest"});
  EXPECT_EQ(child.finish(), 0) << "the report is the answer";
  EXPECT_THAT(child.out(), HasSubstr("\nhand tracker   FAILED: Model bundle " + hand.string() +
                                     ": member hand_detector.tflite is damaged (CRC error); reinstalling will fix "
                                     "this\n"));
  EXPECT_THAT(child.out(), EndsWith("\nself test FAILED\n"));
}

TEST_F(Program, AnswersHelpVersionAndUsageErrorsWithoutStarting) {
  install.add_version();
  {
    ChildProcess child({program(), "--help"});
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.out(), usage_text());
    EXPECT_THAT(child.out(), HasSubstr("--selftest"));
    EXPECT_EQ(child.err(), "");
  }
  {
    ChildProcess child({program(), "--version"});
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.out(), "velmora 5.1.2\n");
  }
  {
    ChildProcess child({program(), "--verbose"});
    EXPECT_EQ(child.finish(), 2);
    EXPECT_EQ(child.out(), "") << "no banner: the server did not start";
    EXPECT_EQ(child.err(),
              "velmora: The following argument was not expected: --verbose\nRun 'velmora --help' to see the usage.\n");
  }
}

TEST_F(Program, AnErrorNoPartReportedIsOneLineInItsOwnWords) {
  install.add_pose_model();  // no version record: neither the self-test nor --version can name the product
  for (const char* mode : {"--selftest", "--version"}) {
    SCOPED_TRACE(mode);
    ChildProcess child({program(), mode});
    EXPECT_EQ(child.finish(), 1);
    EXPECT_EQ(child.err(), "velmora: Version file not found: " +
                               (install.root / "edge" / "config" / "version.json").string() + "\n");
    EXPECT_EQ(child.out(), "");
  }
}

TEST_F(Program, EngineBuildModeAnswersThatTensorRtIsMissing) {
  // The install tree has no GPU stack and no ONNX Runtime: the tool's CUDA set-up fails first
  // (exit 1, its reason on the error stream); with a runtime but no TensorRT it answers 2.
  ChildProcess child({program(), "--build-tensorrt-engine", "model.onnx", "{}"});
  EXPECT_EQ(child.finish(), 1);
  EXPECT_THAT(child.err(), HasSubstr("no ONNX Runtime library on the library search path"));
}

// A real start takes the product's port, 8080, which on the host another program or another
// checkout's test may hold at any moment. These starts run in a network namespace of their own
// (only its loopback up), so the port is always theirs and they never disturb the host's.
// `argv` wrapped to start so; root needs no user namespace for it, anyone else maps to root in one.
std::vector<std::string> in_own_network(const std::vector<std::string>& argv) {
  std::string ip = "ip";  // Debian keeps it in /usr/sbin, which need not be on the search path
  for (const char* at : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(at, X_OK) == 0) {
      ip = at;
      break;
    }
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "--net"};
  if (::geteuid() != 0) wrapped.push_back("--map-root-user");
  // Exit 125 says the loopback could not be brought up, which no start of the program answers.
  for (const std::string& arg : {std::string("--"), std::string("/bin/sh"), std::string("-c"),
                                 ip + " link set lo up || exit 125; exec \"$@\"", std::string("sh")})
    wrapped.push_back(arg);
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Why no network namespace of the test's own can be had here, or "" when one can: a start that
// needs the port then fails the test with that reason rather than skipping it.
std::string own_network_unavailable() {
  velmora::platform::ChildOptions options;
  options.merge_stderr = true;
  ChildProcess probe(in_own_network({"/bin/true"}), options);
  const int rc = probe.finish();
  return rc == 0 ? "" : "no network namespace of the test's own (exit " + std::to_string(rc) + "): " + probe.out();
}

// Another program listening on the host's port 8080 for as long as it lives (or nobody, when
// someone else holds the port already: it is held either way).
class HostPort8080Held {
 public:
  HostPort8080Held() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HostPort8080Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostPort8080Held(const HostPort8080Held&) = delete;
  HostPort8080Held& operator=(const HostPort8080Held&) = delete;

 private:
  int fd_;
};

// A complete install (program, configuration, pages, model bundles) started the normal way
// runs the web server until SIGTERM ends it with exit code 0.
TEST_F(Program, TheNormalStartRunsTheServerUntilSigterm) {
  const fs::path src(VELMORA_SOURCE_DIR);
  for (const char* name : {"pose_landmarker_lite.task", "hand_landmarker.task", "face_landmarker.task"}) {
    if (!fs::is_regular_file(src / "models" / name)) GTEST_SKIP() << "model bundles not installed (tools/install.sh)";
    fs::create_directories(install.root / "models");
    fs::create_symlink(src / "models" / name, install.root / "models" / name);
  }
  ASSERT_EQ(own_network_unavailable(), "");
  copy_shipped_config();
  fs::copy(src / "ui", install.root / "ui", fs::copy_options::recursive);
  fs::copy_file(src / "edge" / "public.html", install.root / "edge" / "public.html");
  ChildProcess child(in_own_network({program()}));
  ASSERT_TRUE(child.wait_for_stderr("waiting for SIGINT or SIGTERM to stop")) << child.err();
  ASSERT_TRUE(child.wait_for_stderr("Edge pipeline running \xE2\x80\x94 ")) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << child.err();
  // One start says each thing once.
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = child.err().find(needle); at != std::string::npos; at = child.err().find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Loaded edge config: "), 1) << child.err();
  // The cursor hand and both body hands are trackers of their own, each announcing its load.
  EXPECT_EQ(count("Hand tracker initialized: "), 3) << child.err();
  EXPECT_THAT(child.out(), HasSubstr("Edge V5 \xE2\x80\x94 Velmora Server"));
  EXPECT_THAT(child.err(), HasSubstr("First run: created " +
                                     (install.root / "data" / "config" / "edge_settings.json").string()));
}

TEST_F(Program, AConfigurationFailureIsTheServersStartUpFailure) {
  // The single-instance check on the product's port runs before the configuration loads; the
  // start's own network has the port free whoever holds the host's.
  ASSERT_EQ(own_network_unavailable(), "");
  const HostPort8080Held host_port;
  install.add_pose_model();
  copy_shipped_config();
  fs::remove(install.root / "edge" / "config" / "tuning.json");
  ChildProcess child(in_own_network({program()}));
  EXPECT_EQ(child.finish(), 1);
  // Once on the console, as the error's kind and message: no namespace, no second copy, no
  // trace line.
  const std::string missing = "Factory tuning file not found: " +
                              (install.root / "edge" / "config" / "tuning.json").string();
  EXPECT_THAT(child.err(), HasSubstr("[edge.server] ERROR: Velmora Server failed to start: FileNotFoundError: " + missing));
  EXPECT_EQ(child.err().find(missing), child.err().rfind(missing)) << child.err();
  EXPECT_THAT(child.err(), Not(HasSubstr("Traceback")));
  EXPECT_THAT(child.err(), Not(HasSubstr("velmora::")));
  const std::string log = install.read("data/logs/startup_error.log");
  EXPECT_THAT(log, StartsWith("\n===== "));
  EXPECT_THAT(log, HasSubstr(" =====\nFileNotFoundError: " + missing));
}

// The settings key is read before the server listens: a key that cannot be had is a start-up
// failure (once on the console, appended to startup_error.log, exit 1) naming the file or the
// variable, also in an install whose settings are all plain.
TEST_F(Program, ASettingsKeyThatCannotBeHadStopsTheStart) {
  ASSERT_EQ(own_network_unavailable(), "");
  install.add_pose_model();
  copy_shipped_config();
  const fs::path key = install.root / "edge" / "config" / "config.key";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key file", [&] { fs::remove(key); }, {},
       "FileNotFoundError: The settings key file is missing: " + key.string() + ". Reinstalling will restore it."},
      {"a key file holding no key", [&] { install.dir.write("edge/config/config.key", "secret\n"); }, {},
       "ValueError: The settings key file " + key.string() + " holds no key: "},
      {"a variable holding no key", [] {}, {{"VELMORA_CONFIG_KEY", "secret"}},
       "ValueError: The settings key in the environment variable VELMORA_CONFIG_KEY is not a key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(VELMORA_CONFIG_KEY_FILE, key, fs::copy_options::overwrite_existing);
    fs::remove_all(install.root / "data");
    c.damage();
    velmora::platform::ChildOptions options;
    options.env = c.env;
    ChildProcess child(in_own_network({program()}), options);
    EXPECT_EQ(child.finish(), 1);
    const std::string line = "[edge.server] ERROR: Velmora Server failed to start: " + c.message;
    EXPECT_THAT(child.err(), HasSubstr(line));
    EXPECT_EQ(child.err().find(c.message), child.err().rfind(c.message)) << "once: " << child.err();
    EXPECT_THAT(child.err(), Not(HasSubstr("Running on http"))) << "nothing listened";
    EXPECT_THAT(install.read("data/logs/startup_error.log"), HasSubstr(" =====\n" + c.message));
  }
}

}  // namespace
}  // namespace velmora::launcher
