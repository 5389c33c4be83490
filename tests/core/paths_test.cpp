#include "core/paths.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

PathInputs inputs(const std::string& system, bool compiled, std::optional<std::string> main = std::nullopt) {
  return PathInputs{system, compiled, "/opt/velmora", "/home/kim", std::move(main)};
}

TEST(Paths, LinuxUsesTheRepositoryLayoutEvenWhenBuilt) {
  InstallPaths p = compute_install_paths(inputs("Linux", true));
  EXPECT_EQ(p.user_root, "/opt/velmora");
  EXPECT_EQ(p.user_content, "/opt/velmora/content/pages");
  EXPECT_EQ(p.user_themes, "/opt/velmora/data/themes");
  EXPECT_EQ(p.user_intro, "/opt/velmora/data/intro");
  EXPECT_EQ(p.user_studio, "/opt/velmora/data/studio");
  EXPECT_EQ(p.downloaded_models, "/opt/velmora/models");
  EXPECT_EQ(p.torch_home, "/opt/velmora/models/rtmw");
  EXPECT_FALSE(p.shell_exe.has_value());
  EXPECT_FALSE(p.shell_cache.has_value());
  EXPECT_FALSE(p.unreleased_features);
  EXPECT_EQ(p.persistent_config, "/opt/velmora/data/config/edge_settings.json");
  EXPECT_EQ(p.code_config, "/opt/velmora/edge/config/edge_settings.json");
  EXPECT_EQ(p.tuning_config, "/opt/velmora/edge/config/tuning.json");
  EXPECT_EQ(p.user_defaults, "/opt/velmora/defaults");
}

TEST(Paths, BuiltWindowsProductKeepsCustomerFilesInDocuments) {
  InstallPaths p = compute_install_paths(inputs("Windows", true));
  EXPECT_EQ(p.user_root, "/home/kim/Documents/Velmora");
  EXPECT_EQ(p.user_content, "/home/kim/Documents/Velmora/Content");
  EXPECT_EQ(p.user_intro, "/home/kim/Documents/Velmora/Intro Videos");
  EXPECT_EQ(p.rtmw_packages, "/home/kim/Documents/Velmora/RTMW");
  EXPECT_EQ(p.torch_home, "/home/kim/Documents/Velmora/models/rtmw");
  EXPECT_EQ(*p.shell_exe, "/opt/velmora/shell/velmora-shell.exe");
  EXPECT_EQ(*p.shell_cache, "/opt/velmora/data/shell_cache");
  // The operator file stays in the install folder in both layouts.
  EXPECT_EQ(p.persistent_config, "/opt/velmora/data/config/edge_settings.json");
}

TEST(Paths, WindowsDevelopmentRunUsesTheRepositoryLayout) {
  InstallPaths p = compute_install_paths(inputs("Windows", false));
  EXPECT_EQ(p.user_root, "/opt/velmora");
  EXPECT_EQ(*p.shell_exe, "/opt/velmora/build/shell/velmora-shell.exe");
  EXPECT_TRUE(p.unreleased_features);
}

TEST(Paths, BenchBuildOnlyForTheExactTextOne) {
  struct Case { std::optional<std::string> env; bool main; };
  const Case cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EXPECT_EQ(compute_install_paths(inputs("Linux", false, c.env)).main_app, c.main);
  }
}

TEST(Paths, TheRunsPathsReplaceTorchHome) {
  ::setenv("TORCH_HOME", "/elsewhere", 1);
  const InstallPaths& p = install_paths();
  EXPECT_EQ(std::string(std::getenv("TORCH_HOME")), p.torch_home.string());
  EXPECT_TRUE(std::filesystem::exists(p.project_root / "CMakeLists.txt"));
}

}  // namespace
}  // namespace velmora
