#pragma once
// The main program's entry: finds the install folder, makes it the working directory, switches
// the video library's Media Foundation hardware transforms off, and runs exactly one mode: the
// GPU engine-build tool (an engine-build child process), the self-test, or the web server.
// Start-up failures it can foresee are reported on the error stream, in data/logs/
// startup_error.log and in a message box, and end the process with exit code 1.
//
// Runs on the main thread before any other thread exists. Reads no configuration.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "launcher/version_record.h"

namespace velmora::launcher {

inline constexpr const char* ENGINE_BUILD_SWITCH = "--build-tensorrt-engine";
inline constexpr const char* SELFTEST_SWITCH = "--selftest";
inline constexpr const char* VERSION_SWITCH = "--version";
inline constexpr const char* POSE_MODEL = "models/pose_landmarker_lite.task";
inline constexpr const char* HAND_MODEL = "models/hand_landmarker.task";
inline constexpr const char* FATAL_CAPTION = "Velmora";
// The exit code of a command line the program does not understand (the shell's convention).
inline constexpr int USAGE_ERROR = 2;

// Loading the server's code failed because a component it needs cannot be found or loaded.
class ComponentMissingError : public Error {
 public:
  using Error::Error;
};

// The server's entry: runs until the server stops and gives the exit code.
using ServerMain = std::function<int()>;

// What the launcher calls of other parts; the program's entry (edge/main) passes the real ones,
// tests inject their own.
struct Services {
  // The engine-build tool's entry with the argument list after the switch was removed.
  std::function<int(const std::vector<std::string>&)> engine_build_main;
  // Loads the web server's code; throws ComponentMissingError when a component is missing.
  std::function<ServerMain(const std::filesystem::path& root)> load_server_main;
  // The version record of the install.
  std::function<VersionRecord(const std::filesystem::path& root)> get_version;
  // Build the landmarker from the model file (video mode) and close it at once; throw on failure.
  std::function<void(const std::filesystem::path& model)> try_pose_landmarker;
  std::function<void(const std::filesystem::path& model)> try_hand_landmarker;
  // The shell program this run starts: the install's shell/velmora-shell, in a development run
  // the one the build made; none when there is none. Unset: the install's, when it is a file.
  std::function<std::optional<std::filesystem::path>()> shell_program;
  // What the self-test reports for the landmark model runner (its "mediapipe" line).
  std::function<std::string()> landmark_runner_version;
  // A modal error box (caption, text); failures inside are the caller's to ignore.
  std::function<void(const std::string& caption, const std::string& text)> message_box;
  std::ostream* out = nullptr;  // console output of the self-test (standard output)
  std::ostream* err = nullptr;  // error stream
};

// True in the built product, false in a development run from the source tree or its build
// folder. Decided from where the program file lies (links resolved), so a copy of the program
// placed into an install folder runs as that install.
bool is_compiled();

// The install folder: the program file's folder (links resolved) in the built product, the
// source tree's root in a development run.
std::filesystem::path install_root();

// Reports a start-up failure (error stream, appended to data/logs/startup_error.log under
// `root`, message box "Velmora") and gives 1, the exit code.
int fatal(const std::string& message, const std::filesystem::path& root, const Services& services);

// Message 1: the pose model is missing. In a development checkout (the root holds
// tools/install.sh) it says where the checkout is and to run that script, which fetches the
// models, instead of that the files sit beside the program and reinstalling fixes it.
std::string missing_model_message(const std::filesystem::path& root);
// Message 2: the server's code cannot be loaded.
std::string missing_component_message(const std::string& error_text);

// The self-test report (every line ends with a line break).
std::string self_test_report(const std::filesystem::path& root, const Services& services);

// What --version prints: software_id and version of the version record ("velmora 5.0.0").
std::string version_line(const VersionRecord& record);

// The command line's usage text (what --help prints).
std::string usage_text();

// Start-up from the argument list (entry 0 = the program) with a known install root: changes
// the working directory, sets the environment and runs one mode. Gives the exit code.
// --build-tensorrt-engine as the first of at least three arguments is the engine-build child
// process (its arguments go to the tool unchanged); elsewhere, or with fewer, it is ignored.
// --selftest at any position runs the self-test, whatever else is given (--help included); only
// the whole entry counts ("--selftest=1" is a usage error).
// Otherwise the command line is: nothing (the web server), --version or --help (which wins over
// --version); anything else is a usage error on the error stream with exit code 2.
int run(const std::vector<std::string>& args, const std::filesystem::path& root, const Services& services);

// The text of the exception being handled, as the system words it (its message, without the
// C++ type): what the error stream gets in place of a trace. Call only inside a catch block.
std::string describe_current_exception();

// The program's `main`: run() with install_root() and the given services.
int launcher_main(const std::vector<std::string>& args, const Services& services);

}  // namespace velmora::launcher
