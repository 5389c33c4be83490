#pragma once
// What the update, check-in and feedback routes share: the install folder, the configuration,
// the worker pool that runs their short blocking steps (backend exchanges, the apply hand-over;
// an update download has a thread of its own), the device identity (read on a thread of its own), the shutdown
// event, the download limits, and the few operating-system steps that tests replace.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/async_primitives.h"
#include "core/json.h"
#include "device/device_identity.h"
#include "platform/http_client.h"
#include "settings/config.h"

namespace velmora::device {

// The largest installer the download keeps (the product's packages are far smaller).
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 1LL << 30;
// The largest answer of the backend (check-in, feedback): a small JSON object.
inline constexpr std::int64_t MAX_BACKEND_ANSWER_BYTES = 1LL << 20;

// The bounds of one update download: the whole installer request and the signature request
// each have a deadline, the installer must keep a minimum rate over every window, and each body
// is capped while it arrives. Tests shorten them.
struct UpdateDownloadLimits {
  std::chrono::milliseconds installer_deadline{300'000};
  std::chrono::milliseconds signature_deadline{30'000};
  std::chrono::milliseconds rate_window{30'000};
  std::int64_t min_rate = 1024;  // bytes a second, averaged over each window
  std::int64_t max_installer_bytes = MAX_INSTALLER_BYTES;
  std::int64_t max_signature_bytes = 1024;  // an Ed25519 signature is 64 bytes
};
// The installer's file name after "<software id>-<version>": a Debian package on this system.
inline constexpr const char* INSTALLER_SUFFIX = "-Setup.deb";
inline constexpr const char* UPDATER_NAME = "VelmoraUpdater";

struct DeviceServices {
  std::filesystem::path install_root;  // PROJECT_ROOT
  settings::EdgeConfig* cfg = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  AsyncEvent* shutdown_event = nullptr;  // set once an update has been handed to the updater
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>();
  // How long GET /api/version waits for the identity before it answers without it: well within
  // the 3 s a second start gives its question, so that start always knows its own server.
  std::chrono::milliseconds version_identity_wait{1500};
  // How long the check-in and feedback wait for it (the reader's own limit ends a read sooner).
  std::chrono::milliseconds send_identity_wait{60'000};
  UpdateDownloadLimits download_limits;
  // The program the updater starts again once the install is done (this program).
  std::filesystem::path app_path;
  // Where the updater lies in the install (install folder / VelmoraUpdater when empty).
  std::filesystem::path updater_path;
  // The operating-system steps of the hand-over: the updater's private copy and its start.
  std::function<std::filesystem::path(const std::filesystem::path& file, const std::string& prefix)> copy_updater;
  std::function<pid_t(const std::vector<std::string>& argv, const std::filesystem::path& cwd)> start_updater;
  // The clock of the feedback banner.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Fills what was left empty with this system's real steps and locations.
DeviceServices with_defaults(DeviceServices s);

// https, or http to a loopback host only (the HTTP client's rule for every fetch).
using platform::allowed_url;
using platform::refused_address;

// The backend's base address, read from the configuration and judged once for one request:
// `url`, to which a route appends its path, when the backend can be asked; else `refused` says
// why not: it is not configured, or its address is one allowed_url refuses. The update check and
// the feedback judge it here only, and say the same.
struct BackendAddress {
  std::string url;
  std::optional<std::string> refused;
};
inline BackendAddress backend_address(const settings::EdgeConfig& cfg) {
  const auto raw = cfg.raw();
  const Json& base = json_at(*raw, "backend_server_url", cfg.config_path());
  if (base.is_null() || (base.is_string() && base.get<std::string>().empty())) return {"", "backend_server_url not configured"};
  if (!base.is_string()) return {"", "backend_server_url must be a text, not " + base.dump()};
  const std::string url = base.get<std::string>();
  if (!allowed_url(url)) return {"", refused_address("backend_server_url", url)};
  return {url, std::nullopt};
}

}  // namespace velmora::device
