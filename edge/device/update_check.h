#pragma once
// POST /api/updates/check: asks the backend server whether an update is offered for this
// machine. Sends {device_id, software_id, current_version, channel[, update_report]} to
// `backend_server_url` + "/updates/check" (https, or http to this machine; 15 s for the whole
// exchange) and hands the page {ok: true[, update]} with the backend's offer as it came. The
// report the updater left (update_report_path) goes along while its `delivered` is false and is
// marked delivered once the backend answers `report_stored: true`.
#include <memory>
#include <optional>

#include "device/device_services.h"
#include "server/web_app.h"

namespace velmora::device {

void setup_update_check_routes(server::App& app, std::shared_ptr<DeviceServices> services);

// The stored report when its `delivered` is the boolean false; none otherwise (a file that
// cannot be read, begins with a byte-order mark or is not an object logs a warning).
std::optional<Json> load_undelivered_report(const std::filesystem::path& report);
// Rewrites the report with `delivered` true; logs and gives up on any failure.
void mark_report_delivered(const std::filesystem::path& report);

}  // namespace velmora::device
