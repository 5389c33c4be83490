#include "launcher/launcher.h"

#include <signal.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <Eigen/Core>
#include <boost/version.hpp>
#include <openssl/crypto.h>
#include <opencv2/core/utility.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/pyround.h"
#include "launcher/platform_dialogs.h"
#include "platform/child_process.h"

namespace velmora::launcher {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t LABEL_WIDTH = 15;

// On Linux the shell program carries no extension.
constexpr const char* SHELL_PROGRAM = "shell/velmora-shell";

std::string line(const std::string& label, const std::string& value) {
  std::string padded = label;
  if (padded.size() < LABEL_WIDTH) padded.append(LABEL_WIDTH - padded.size(), ' ');
  return padded + value;
}

std::string boost_version() {
  return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
         std::to_string(BOOST_VERSION % 100);
}

std::string eigen_version() {
  return std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
         std::to_string(EIGEN_MINOR_VERSION);
}

// A development checkout (the root holds the install script) is mended with the checkout's
// own tools, an installed tree by installing it again.
bool is_checkout(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / "tools" / "install.sh", ec);
}

std::string or_present(const char* version) { return version && *version ? std::string(version) : "present"; }

// What the command line asked for, once the engine-build child process is ruled out.
struct CommandLine {
  bool selftest = false;
  bool version = false;
  std::vector<std::string> engine_build;  // given where it is not recognised: ignored
};

void define_command_line(CLI::App& app, CommandLine& cl) {
  app.description(
      "Velmora: operate a screen without touching it.\n"
      "Without options it starts the web server on port 8080 (the dashboard is at\n"
      "http://127.0.0.1:8080/kiosk) and runs until Ctrl-C (SIGINT) or SIGTERM stops it.");
  app.get_formatter()->column_width(48);
  app.add_flag(SELFTEST_SWITCH, cl.selftest,
               "Check the install (versions, shell, model files, a trial\n"
               "load of the body and hand models), print the report,\n"
               "write it to data/logs/selftest.log and exit; counts at\n"
               "any position, the other arguments are then ignored")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag(VERSION_SWITCH, cl.version, "Print the version of this install and exit")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option(ENGINE_BUILD_SWITCH, cl.engine_build,
                 "Build the TensorRT engine of MODEL and exit (the GPU\n"
                 "runtime starts the program so); only as the first\n"
                 "argument with both entries, else it is ignored")
      ->option_text("MODEL OPTIONS_JSON")
      ->expected(0, 2)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Parses the arguments after the program's name; nullopt with the exit code set when the
// command line is answered here (--help, a usage error). --selftest anywhere (a whole entry) is
// the self-test whatever else was given, --help and unknown arguments included. The engine
// switch where it is not recognised (another position, too few entries) is no error either, nor
// what comes with it: start-up goes on as without it.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, const Services& services,
                                              int& exit_code) {
  CLI::App app;
  app.name("velmora");
  CommandLine cl;
  define_command_line(app, cl);
  const auto given = [&](const char* sw) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), sw) != args.end();
  };
  if (given(SELFTEST_SWITCH)) {
    cl.selftest = true;
    return cl;
  }
  app.allow_extras(given(ENGINE_BUILD_SWITCH));
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  if (!reversed.empty()) reversed.pop_back();                       // the program itself
  try {
    // The switches count only as whole entries: a value given to one ("--selftest=1", which
    // CLI11 would read as a flag's value) is no switch of ours.
    for (const std::string& arg : reversed) {
      for (const char* sw : {SELFTEST_SWITCH, VERSION_SWITCH}) {
        if (arg.rfind(std::string(sw) + "=", 0) == 0) throw CLI::ExtrasError({arg});
      }
    }
    app.parse(reversed);
    return cl;
  } catch (const CLI::CallForHelp&) {
    if (services.out) *services.out << app.help() << std::flush;
    exit_code = 0;
  } catch (const CLI::ParseError& e) {
    if (services.err) *services.err << "velmora: " << e.what() << "\nRun 'velmora --help' to see the usage.\n" << std::flush;
    exit_code = USAGE_ERROR;
  }
  return std::nullopt;
}

}  // namespace

bool is_compiled() { return current_path_inputs().compiled; }

fs::path install_root() { return current_path_inputs().install_folder; }

std::string version_line(const VersionRecord& record) { return record.software_id + " " + record.version; }

std::string usage_text() {
  CLI::App app;
  app.name("velmora");
  CommandLine cl;
  define_command_line(app, cl);
  return app.help();
}

std::string missing_model_message(const fs::path& root) {
  const std::string missing = "\n\nbut the tracking model is missing.";
  if (is_checkout(root)) {
    return "Velmora is not installed correctly.\n\nThis is a development checkout; its files should be in\n" +
           root.string() + missing + " Run tools/install.sh, which fetches the models.";
  }
  return "Velmora is not installed correctly.\n\nIts files should sit beside the program, in\n" + root.string() +
         missing + " Reinstalling will fix this.";
}

std::string missing_component_message(const std::string& error_text) {
  return "Velmora could not start: a required component is missing.\n\n" + error_text + "\n\nReinstalling will fix this.";
}

int fatal(const std::string& message, const fs::path& root, const Services& services) {
  try {
    if (services.err) *services.err << message << std::endl;
  } catch (...) {
  }
  try {
    const fs::path logs = root / "data" / "logs";
    fs::create_directories(logs);
    std::ofstream out(logs / "startup_error.log", std::ios::app);
    out << message << "\n";
  } catch (...) {
    // A log folder that cannot be written must not hide the message box.
  }
  try {
    if (services.message_box) services.message_box(FATAL_CAPTION, message);
  } catch (...) {
  }
  return 1;
}

std::string self_test_report(const fs::path& root, const Services& services) {
  const VersionRecord version = services.get_version(root);
  std::optional<fs::path> shell;
  if (services.shell_program) {
    shell = services.shell_program();
  } else if (fs::is_regular_file(root / SHELL_PROGRAM)) {
    shell = root / SHELL_PROGRAM;
  }

  std::vector<std::string> lines;
  lines.push_back(line("install root", root.string()));
  lines.push_back(line("g++", __VERSION__));
  lines.push_back(line("product", version.software_id + " " + version.version + " (" + version.channel + ")"));
  lines.push_back(line("shell", shell ? "present (" + shell->string() + ")"
                                      : "MISSING (" + (root / SHELL_PROGRAM).string() + ")"));
  lines.push_back(line("opencv", or_present(cv::getVersionString().c_str())));
  lines.push_back(line("mediapipe", services.landmark_runner_version ? services.landmark_runner_version()
                                                                    : std::string("MISSING")));
  lines.push_back(line("eigen", eigen_version()));
  lines.push_back(line("boost.beast", boost_version()));
  lines.push_back(line("libsodium", or_present(sodium_version_string())));
  lines.push_back(line("openssl", or_present(OpenSSL_version(OPENSSL_VERSION_STRING))));

  std::vector<fs::path> models;
  const fs::path models_dir = root / "models";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(models_dir, ec)) {
    if (entry.path().extension() == ".task" && entry.is_regular_file()) models.push_back(entry.path());
  }
  std::sort(models.begin(), models.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& model : models) {
    const auto mb = py_round_int(static_cast<double>(fs::file_size(model)) / 1'000'000.0);
    lines.push_back(line("model", model.filename().string() + " (" + std::to_string(mb) + " MB)"));
  }

  std::vector<std::string> failures;
  const auto trial = [&](const std::string& label, const auto& build, const fs::path& model) {
    try {
      build(model);
      lines.push_back(line(label, "loaded"));
    } catch (const std::exception& e) {
      failures.push_back(line(label, std::string("FAILED: ") + e.what()));
    } catch (...) {
      failures.push_back(line(label, "FAILED: unknown error"));
    }
  };
  trial("body detector", services.try_pose_landmarker, root / POSE_MODEL);
  trial("hand tracker", services.try_hand_landmarker, root / HAND_MODEL);
  lines.insert(lines.end(), failures.begin(), failures.end());
  lines.push_back(failures.empty() ? "self test passed" : "self test FAILED");

  std::string report;
  for (const auto& l : lines) report += l + "\n";
  return report;
}

int run(const std::vector<std::string>& args, const fs::path& root, const Services& services) {
  fs::current_path(root);
  // A console or peer that went away must show up as a failed write, not end the process.
  platform::ignore_sigpipe();
  ::setenv("OPENCV_VIDEOIO_MSMF_ENABLE_HW_TRANSFORMS", "0", 1);
  // PortAudio's JACK host must not start a JACK server of its own each time it looks for one.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  PathInputs in;
  in.system_name = "Linux";
  in.compiled = is_compiled();
  in.install_folder = root;
  ::setenv("TORCH_HOME", compute_install_paths(in).torch_home.c_str(), 1);

  if (args.size() >= 4 && args[1] == ENGINE_BUILD_SWITCH) {
    std::vector<std::string> tool_args = args;
    tool_args.erase(tool_args.begin() + 1);
    return services.engine_build_main(tool_args);
  }

  int answered = 0;
  const std::optional<CommandLine> cl = parse_command_line(args, services, answered);
  if (!cl) return answered;
  const bool selftest = cl->selftest;
  if (cl->version && !selftest) {
    if (services.out) *services.out << version_line(services.get_version(root)) << "\n" << std::flush;
    return 0;
  }

  if (!fs::is_regular_file(root / POSE_MODEL)) return fatal(missing_model_message(root), root, services);

  ServerMain server_main;
  try {
    server_main = services.load_server_main(root);
  } catch (const ComponentMissingError& e) {
    return fatal(missing_component_message(e.what()), root, services);
  }

  if (!selftest) return server_main();

  const std::string report = self_test_report(root, services);
  const fs::path logs = root / "data" / "logs";
  fs::create_directories(logs);
  write_file_atomic(logs / "selftest.log", report);
  // Linux has no parent console to attach to; standard output is the console that started us.
  try {
    if (services.out) *services.out << report << std::flush;
  } catch (...) {
  }
  return 0;
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int launcher_main(const std::vector<std::string>& args, const Services& services) {
  return run(args, install_root(), services);
}

}  // namespace velmora::launcher
