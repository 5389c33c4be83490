#pragma once
// Every location and build switch that more than one part of the program needs, fixed once per
// run. Two layouts: the customer layout (built product on any system but Linux: the customer's
// files under ~/Documents/Velmora) and the repository layout (development runs, and every run
// on Linux: everything under the install folder).
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

struct InstallPaths {
  std::filesystem::path project_root;  // PROJECT_ROOT: the install folder
  bool compiled = false;               // built product (true) or development run
  bool main_app = false;               // MAIN_APP: bench build (VELMORA_MAIN == "1")
  bool unreleased_features = true;     // UNRELEASED_FEATURES: development runs only
  std::filesystem::path user_root;     // USER_ROOT
  std::filesystem::path user_content;  // USER_CONTENT
  std::filesystem::path user_themes;   // USER_THEMES
  std::filesystem::path user_intro;    // USER_INTRO
  std::filesystem::path user_studio;   // USER_STUDIO
  std::filesystem::path rtmw_packages;      // RTMW_PACKAGES
  std::filesystem::path downloaded_models;  // DOWNLOADED_MODELS
  std::filesystem::path torch_home;         // TORCH_HOME: downloaded_models / "rtmw"
  std::optional<std::filesystem::path> shell_exe;    // SHELL_EXE: Windows only
  std::optional<std::filesystem::path> shell_cache;  // SHELL_CACHE: Windows only
  std::filesystem::path user_defaults;      // USER_DEFAULTS: install/defaults
  std::filesystem::path persistent_config;  // operator file: install/data/config/edge_settings.json
  std::filesystem::path code_config;        // shipped defaults: install/edge/config/edge_settings.json
  std::filesystem::path tuning_config;      // factory tuning: install/edge/config/tuning.json
};

// What the layout is computed from; the real run fills it from the build and the process.
struct PathInputs {
  std::string system_name;                 // "Linux", "Windows", "Darwin"
  bool compiled = false;
  std::filesystem::path install_folder;    // the folder holding the program, or the checkout
  std::filesystem::path home;              // the user's home folder
  std::optional<std::string> velmora_main; // the environment variable VELMORA_MAIN, if set
};

// The install folder's "updates" folder: downloaded installers with their signatures, and the
// report the updater leaves for the next update check-in.
inline constexpr const char* UPDATES_FOLDER = "updates";
inline constexpr const char* UPDATE_REPORT_NAME = "last_update_report.json";

// Where the update report lies for the install whose data folder is `data_dir` (install/data):
// the "updates" folder beside the data folder. The one place that decides it: the updater
// writes the report there and the main program's check-in reads it from there (passing its
// install folder's "data" folder). A trailing separator on `data_dir` makes no difference.
std::filesystem::path update_report_path(const std::filesystem::path& data_dir);

// Pure: the locations for the given inputs.
InstallPaths compute_install_paths(const PathInputs& in);

// The run's locations, computed once on first use (thread-safe); sets TORCH_HOME for the
// whole process at that moment, replacing any value it had.
const InstallPaths& install_paths();

// The inputs of this run: system "Linux"; a development run (install folder = the source
// checkout) when the program file lies in the checkout or its build folder, else the built
// product (install folder = the program file's folder, links resolved); a packaged build is
// always the built product.
PathInputs current_path_inputs();

}  // namespace velmora
