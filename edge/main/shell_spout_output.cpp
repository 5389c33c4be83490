#include "main/shell_spout_output.h"

#include <unistd.h>

#include "platform/child_process.h"
#include "shellctl/spout_output.h"

namespace velmora::server {
namespace {

class ShellSpoutOutput : public SpoutOutput {
 public:
  explicit ShellSpoutOutput(shellctl::SpoutOutputOptions options) : output_(std::move(options)) {}

  bool available() const override { return output_.available(); }
  void apply(bool enabled, const std::string& url, const std::string& size, std::int64_t fps) override {
    const auto starts = output_.starts();
    output_.apply(enabled, url, size, fps);
    // A new shell starts with a clean slate, also for the error the server kept from a failed
    // apply.
    if (output_.starts() != starts) error.reset();
  }
  void stop() override { output_.stop(); }
  bool running() const override { return output_.running(); }
  Json stats() const override {
    Json s = output_.stats();
    if (error) s["spout_error"] = *error;  // the server's own record of a failed apply
    return s;
  }

 private:
  shellctl::SpoutOutput output_;
};

}  // namespace

#ifndef VELMORA_SHELL_BUILD_PATH
#define VELMORA_SHELL_BUILD_PATH nullptr  // a build without its own copy
#endif

std::optional<std::filesystem::path> find_shell_program() {
  return platform::our_program(std::filesystem::path("shell") / "velmora-shell", VELMORA_SHELL_BUILD_PATH);
}

std::unique_ptr<SpoutOutput> make_shell_spout_output(const InstallPaths& paths,
                                                     std::optional<std::filesystem::path> shell_exe) {
  shellctl::SpoutOutputOptions o;
  o.shell_exe = std::move(shell_exe);
  o.shell_cache = paths.shell_cache.value_or(paths.project_root / "data" / "shell_cache");
  return std::make_unique<ShellSpoutOutput>(std::move(o));
}

}  // namespace velmora::server
