#pragma once
// The Output page's frame output on Linux: the server's Spout output served by the offscreen
// velmora-shell (shellctl::SpoutOutput), which publishes the content page through the
// shared-memory frame sender "Velmora".
#include <filesystem>
#include <memory>
#include <optional>

#include "core/paths.h"
#include "server/server_context.h"

namespace velmora::server {

// The velmora-shell program for this run: shell/velmora-shell beside the running program when it
// is there (the installed product), else the one this build tree made (a development run); none
// when neither exists, and the output then says it is not available.
std::optional<std::filesystem::path> find_shell_program();

// The server's Spout output over the offscreen shell, with its cache under data/shell_cache.
std::unique_ptr<SpoutOutput> make_shell_spout_output(const InstallPaths& paths,
                                                     std::optional<std::filesystem::path> shell_exe);

}  // namespace velmora::server
