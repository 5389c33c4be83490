#pragma once
// The customer-file routes: content page settings and presets, the customer folder status and
// its rebuild from the install's seed copy, the file choice through a file dialog, the theme
// packages with their fonts and images, the Design Studio files with upload and import, and the
// intro videos list. Every handler runs on the event loop; the file dialogs (and only they) wait
// there without holding it. The assembly (edge/main) registers the groups in its route order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "core/json.h"
#include "core/paths.h"
#include "customer/file_dialog.h"
#include "server/web_app.h"

namespace velmora::customer {

// The largest file the Design Studio upload takes (4 GiB): videos and models are big, and the
// upload is written to disk as it arrives, so the bound guards the disk, not the memory.
inline constexpr std::uint64_t UPLOAD_BODY_BYTES = 4ull * 1024 * 1024 * 1024;

struct CustomerRoutesOptions {
  InstallPaths paths;                          // the customer folders and the seed copy
  boost::asio::thread_pool* pool = nullptr;    // the server's worker pool (the dialogs' desktop calls)
  std::function<std::shared_ptr<const Json>()> config_raw;  // the configuration (intro_video_file)
  DialogOwner dashboard;                       // the dashboard window, which owns the file dialogs
  // The zenity program that shows the dialogs; unset: looked up on PATH at assembly.
  std::optional<std::optional<std::filesystem::path>> zenity;
  std::uint64_t upload_limit = UPLOAD_BODY_BYTES;
};

class CustomerRoutes;

// Builds the route group's shared state (the kinds table, the dialogs) and removes the temporary
// files of uploads a killed run left behind. Handlers keep it alive.
std::shared_ptr<CustomerRoutes> make_customer_routes(CustomerRoutesOptions options);

// Registers, in order: the content settings and presets, the customer folder status and
// rebuild, the file choice, the Design Studio list, files, save, config, upload and import, and
// the theme list, package, font and image routes.
void add_customer_file_routes(server::App& app, const std::shared_ptr<CustomerRoutes>& routes);
// Registers GET /api/intro/videos.
void add_intro_videos_route(server::App& app, const std::shared_ptr<CustomerRoutes>& routes);

}  // namespace velmora::customer
