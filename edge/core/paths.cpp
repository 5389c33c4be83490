#include "core/paths.h"

#include <cstdlib>

#include <unistd.h>

namespace velmora {
namespace fs = std::filesystem;

fs::path update_report_path(const fs::path& data_dir) {
  fs::path data = data_dir.lexically_normal();
  if (data.filename().empty()) data = data.parent_path();
  return data.parent_path() / UPDATES_FOLDER / UPDATE_REPORT_NAME;
}

InstallPaths compute_install_paths(const PathInputs& in) {
  InstallPaths p;
  p.project_root = in.install_folder;
  p.compiled = in.compiled;
  p.main_app = in.velmora_main.has_value() && *in.velmora_main == "1";
  p.unreleased_features = !in.compiled;

  const bool repository_layout = in.system_name == "Linux" || !in.compiled;
  const fs::path& install = p.project_root;
  if (repository_layout) {
    p.user_root = install;
    p.user_content = install / "content" / "pages";
    p.user_themes = install / "data" / "themes";
    p.user_intro = install / "data" / "intro";
    p.user_studio = install / "data" / "studio";
  } else {
    p.user_root = in.home / "Documents" / "Velmora";
    p.user_content = p.user_root / "Content";
    p.user_themes = p.user_root / "Themes";
    p.user_intro = p.user_root / "Intro Videos";
    p.user_studio = p.user_root / "Design Studio";
  }
  p.rtmw_packages = p.user_root / "RTMW";
  p.downloaded_models = p.user_root / "models";
  p.torch_home = p.downloaded_models / "rtmw";

  if (in.system_name == "Windows") {
    p.shell_exe = in.compiled ? install / "shell" / "velmora-shell.exe"
                              : install / "build" / "shell" / "velmora-shell.exe";
    p.shell_cache = install / "data" / "shell_cache";
  }

  p.user_defaults = install / "defaults";
  p.persistent_config = install / "data" / "config" / "edge_settings.json";
  p.code_config = install / "edge" / "config" / "edge_settings.json";
  p.tuning_config = install / "edge" / "config" / "tuning.json";
  return p;
}

namespace {

fs::path program_file() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

#if !(defined(VELMORA_PACKAGED) && VELMORA_PACKAGED)
// Only a development build asks where its program lies (the packaged one knows).
bool lies_inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  const fs::path rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}
#endif

}  // namespace

PathInputs current_path_inputs() {
  PathInputs in;
  in.system_name = "Linux";
  const fs::path exe = program_file();
#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
  in.compiled = true;
#else
  // A development binary lives in the source tree or in its build folder; a copy of it placed
  // anywhere else (links resolved) is an install of its own, run from its own folder.
  in.compiled = !exe.empty() && !lies_inside(exe, VELMORA_SOURCE_ROOT) && !lies_inside(exe, VELMORA_BINARY_ROOT);
#endif
  if (in.compiled) {
    in.install_folder = exe.empty() ? fs::current_path() : exe.parent_path();
  } else {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(VELMORA_SOURCE_ROOT, ec);
    in.install_folder = ec ? fs::path(VELMORA_SOURCE_ROOT) : root;
  }
  const char* home = std::getenv("HOME");
  in.home = home ? fs::path(home) : fs::path("/");
  if (const char* v = std::getenv("VELMORA_MAIN")) in.velmora_main = std::string(v);
  return in;
}

const InstallPaths& install_paths() {
  static const InstallPaths paths = [] {
    InstallPaths p = compute_install_paths(current_path_inputs());
    ::setenv("TORCH_HOME", p.torch_home.c_str(), 1);
    return p;
  }();
  return paths;
}

}  // namespace velmora
