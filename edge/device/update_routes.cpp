#include "device/update_routes.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stop_token>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "device/installer_package.h"
#include "device/version_record.h"
#include "platform/child_process.h"
#include "platform/http_client.h"
#include "platform/private_copy.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace http = server::http;
using server::RequestContext;
using server::Response;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.updates");
  return logger;
}

// An answer worked out off the loop: status and body.
struct Outcome {
  http::status status = http::status::ok;
  Json body;
};

Outcome fail(http::status status, const std::string& error) { return {status, Json{{"ok", false}, {"error", error}}}; }


// A version usable in a file name and comparable (dot-separated decimal numbers only), and
// newer than the running one.
std::optional<std::string> version_problem(const Json& v, const DeviceServices& s) {
  if (!v.is_string()) return "The version must be a text such as 6.0.1";
  const std::string text = v.get<std::string>();
  if (!valid_version(text)) {
    return "Version '" + text + "' cannot be used: an update version is dot-separated numbers such as 6.0.1";
  }
  const std::string running = json_string(get_version(s.install_root), "version", "version.json");
  if (compare_versions(text, running) <= 0) {
    return "Version " + text + " is not newer than the installed version " + running;
  }
  return std::nullopt;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Where an installer downloads until both checks passed: "." + its name + ".part-" + digits.
constexpr const char* PART_MARK = ".part-";

fs::path temp_name(const fs::path& final_path) {
  std::random_device rd;
  return final_path.parent_path() / ("." + final_path.filename().string() + PART_MARK + std::to_string(rd()));
}

// Whether `name` is one of temp_name's names for an installer.
bool is_download_part(const std::string& name) {
  const std::string mark = std::string(INSTALLER_SUFFIX) + PART_MARK;
  const auto at = name.rfind(mark);
  if (name.empty() || name[0] != '.' || at == std::string::npos || at < 2) return false;
  const std::string digits = name.substr(at + mark.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The part files a download killed midway left in the updates folder (a download under way
// can only be this process's own, and none runs yet at start). Nothing else is touched.
void remove_stale_downloads(const fs::path& updates) {
  std::error_code ec;
  int removed = 0;
  for (const auto& e : fs::directory_iterator(updates, ec)) {
    if (e.symlink_status(ec).type() != fs::file_type::regular || !is_download_part(e.path().filename().string())) {
      continue;
    }
    if (fs::remove(e.path(), ec)) ++removed;
  }
  if (removed > 0) log()->info("Removed {} unfinished update download(s) from {}", removed, updates.string());
}

// The installer's own package name and version against this system, the offered version and
// the running one; the reason it may not be kept or applied, or none.
std::optional<std::string> package_binding_problem(const DeviceServices& s, const fs::path& installer,
                                                   const std::string& version) {
  const std::string running = json_string(get_version(s.install_root), "version", "version.json");
  return installer_problem(package_fields(installer), version, running);
}

constexpr const char* SIGNATURE_REFUSED = "Package signature verification failed \xE2\x80\x94 update rejected";

Outcome download_update(const DeviceServices& s, const Json& offer, std::stop_token stop) {
  const std::string url = offer["download_url"].is_string() ? offer["download_url"].get<std::string>() : "";
  const std::string sig_url = offer["download_url_sig"].is_string() ? offer["download_url_sig"].get<std::string>() : "";
  const std::string expected = offer["sha256"].is_string() ? offer["sha256"].get<std::string>() : offer["sha256"].dump();
  const std::string version = offer["version"].get<std::string>();
  for (const auto& u : {url, sig_url}) {
    if (!allowed_url(u)) return fail(http::status::bad_request, refused_address("The offered download address", u));
  }
  fs::path installer;
  try {
    installer = installer_path(s, version);
  } catch (const KeyError& e) {
    return fail(http::status::bad_request, e.what());
  }
  const fs::path sig_path = installer.string() + ".sig";
  const fs::path part = temp_name(installer);
  bool signature_written = false;  // this run replaced the signature file
  try {
    fs::create_directories(installer.parent_path());
    log()->info("Downloading update package v{}...", version);
    const UpdateDownloadLimits& limits = s.download_limits;
    platform::HttpClientOptions opts;
    opts.download_deadline = limits.installer_deadline;
    opts.download_timeout = limits.rate_window;
    opts.min_download_rate = limits.min_rate;
    opts.max_download_bytes = limits.max_installer_bytes;
    opts.lookup_timeout = limits.signature_deadline;  // the signature is the one lookup
    opts.max_answer_bytes = limits.max_signature_bytes;
    opts.redirect_protocols = "https";
    const platform::HttpClient client(opts);
    try {
      client.download(url, part, {}, stop);
    } catch (const platform::HttpTooLarge& e) {
      remove_quietly(part);
      return fail(http::status::bad_request, "Package is larger than the limit of " + std::to_string(e.limit()) + " bytes");
    } catch (const platform::HttpError& e) {
      remove_quietly(part);
      if (e.status() != 0) return fail(http::status::bad_gateway, "Package download failed: HTTP " + std::to_string(e.status()));
      return fail(http::status::bad_gateway, std::string("Download error: ") + e.what());
    }
    std::string signature;
    try {
      signature = client.get(sig_url).body;
    } catch (const platform::HttpTooLarge& e) {
      remove_quietly(part);
      return fail(http::status::bad_request, "Signature is larger than the limit of " + std::to_string(e.limit()) +
                                                 " bytes (an Ed25519 signature is " + std::to_string(SIGNATURE_BYTES) + ")");
    } catch (const platform::HttpError& e) {
      remove_quietly(part);
      if (e.status() != 0) return fail(http::status::bad_gateway, "Signature download failed: HTTP " + std::to_string(e.status()));
      return fail(http::status::bad_gateway, std::string("Download error: ") + e.what());
    }
    const std::string data = read_file_bytes(part);
    const std::string actual = sha256_hex(data);
    if (actual != expected) {
      remove_quietly(part);
      log()->error("SHA-256 mismatch: expected {}, got {}", expected, actual);
      return fail(http::status::bad_request, "SHA-256 mismatch: expected " + expected + ", got " + actual);
    }
    if (!verify_signature(s.install_root, data, signature)) {
      remove_quietly(part);
      log()->error("Ed25519 signature verification failed for v{}", version);
      return fail(http::status::bad_request, SIGNATURE_REFUSED);
    }
    if (const auto problem = package_binding_problem(s, part, version)) {
      remove_quietly(part);
      log()->error("Update v{} refused: {}", version, *problem);
      return fail(http::status::bad_request, "Package refused: " + *problem);
    }
    write_file_atomic(sig_path, signature);
    signature_written = true;
    fs::rename(part, installer);
    const auto size = static_cast<std::int64_t>(data.size());
    log()->info("Update v{} downloaded and verified ({} bytes, SHA-256 + Ed25519 OK)", version, size);
    Json body = Json::object();
    body["ok"] = true;
    body["version"] = version;
    body["size"] = size;
    body["sha256_verified"] = true;
    body["signature_verified"] = true;
    return {http::status::ok, body};
  } catch (const std::exception& e) {
    remove_quietly(part);
    if (signature_written) {  // the installer did not take its name: its signature must not stay
      remove_quietly(installer);
      remove_quietly(sig_path);
    }
    log()->error("Download failed: {}", e.what());
    return fail(http::status::internal_server_error, e.what());
  }
}

Outcome apply_update(const DeviceServices& s, const std::string& version) {
  try {
    const fs::path installer = installer_path(s, version);
    if (!fs::is_regular_file(installer)) {
      return fail(http::status::not_found, "Update installer not found: " + installer.filename().string());
    }
    const fs::path updater = s.updater_path;
    if (!fs::is_regular_file(updater)) {
      return fail(http::status::internal_server_error, "Updater is missing from the install: " + updater.filename().string());
    }
    // The installer lay in a folder since the download: check it once more before handing it on.
    const std::string data = read_file_bytes(installer);
    const auto signature = try_read_file(installer.string() + ".sig");
    if (!signature || signature->size() != SIGNATURE_BYTES || !verify_signature(s.install_root, data, *signature)) {
      remove_quietly(installer);
      remove_quietly(installer.string() + ".sig");
      log()->error("Ed25519 signature verification failed for v{}", version);
      return fail(http::status::bad_request, SIGNATURE_REFUSED);
    }
    // A signed installer copied to another version's name is still its own package and version.
    if (const auto problem = package_binding_problem(s, installer, version)) {
      remove_quietly(installer);
      remove_quietly(installer.string() + ".sig");
      log()->error("Update v{} refused: {}", version, *problem);
      return fail(http::status::bad_request, "Package refused: " + *problem);
    }
    const Json record = get_version(s.install_root);
    const fs::path copy = s.copy_updater(updater, platform::UPDATER_COPY_PREFIX);
    log()->info("Launching the updater for v{}, server will exit...", version);
    s.start_updater({copy.string(), "--installer", fs::absolute(installer).string(), "--wait-for",
                     std::to_string(::getpid()), "--app", s.app_path.string(), "--data-dir",
                     fs::absolute(s.install_root / "data").string(), "--from-version",
                     json_string(record, "version", "version.json"), "--to-version", version, "--sha256",
                     sha256_hex(data)},
                    copy.parent_path());
    return {http::status::ok, Json{{"ok", true}, {"message", "Applying update v" + version + ". Server will restart."}}};
  } catch (const std::exception& e) {
    log()->error("Apply failed: {}", e.what());
    return fail(http::status::internal_server_error, e.what());
  }
}

// The refusals of a download request that need no network: a missing key, an unusable or
// not newer version.
std::optional<Response> check_offer(const RequestContext& rc, const std::optional<Json>& body, const DeviceServices& s,
                                    Json& offer) {
  if (!body) return server::error_response(rc.req, http::status::bad_request, "The body must be a JSON object");
  static const char* const KEYS[] = {"download_url", "download_url_sig", "sha256", "version"};
  for (const char* key : KEYS) {
    if (!body->contains(key)) {
      return server::error_response(rc.req, http::status::bad_request, std::string("Missing field: '") + key + "'");
    }
  }
  const auto problem = version_problem((*body)["version"], s);
  if (problem) return server::error_response(rc.req, http::status::bad_request, *problem);
  offer = *body;
  return std::nullopt;
}

std::optional<Response> check_apply(const RequestContext& rc, const std::optional<Json>& body, const DeviceServices& s,
                                    std::string& version) {
  if (!body) return server::error_response(rc.req, http::status::bad_request, "The body must be a JSON object");
  if (!body->contains("version")) return server::error_response(rc.req, http::status::bad_request, "Missing field: 'version'");
  const auto problem = version_problem((*body)["version"], s);
  if (problem) return server::error_response(rc.req, http::status::bad_request, *problem);
  version = (*body)["version"].get<std::string>();
  return std::nullopt;
}

// The update download's own lane: one thread, so that a download (up to its deadline) never
// holds a worker of the loop's pool, and one download at a time. The server's stop ends a
// download under way.
struct DownloadLane {
  boost::asio::thread_pool thread{1};
  bool busy = false;  // read and set on the loop only
  std::stop_source stop;
};

// Sets `flag` for as long as it lives (a route's coroutine frame).
class BusyTurn {
 public:
  explicit BusyTurn(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyTurn() { flag_ = false; }
  BusyTurn(const BusyTurn&) = delete;
  BusyTurn& operator=(const BusyTurn&) = delete;

 private:
  bool& flag_;
};

// The hand-over to the updater: one at a time, and none once the server is on its way down
// (an updater started then would race the one already running, or the stop). Read and set on
// the loop only.
struct ApplyState {
  bool busy = false;       // an apply is handing an installer to the updater
  std::string handed_over;  // the version an apply handed over (the server then stops)
  bool stopping = false;    // the server's stop has begun
};

// Why an apply cannot start now, or none.
std::optional<std::string> apply_refusal(const ApplyState& state, const DeviceServices& s) {
  if (!state.handed_over.empty()) {
    return "Update v" + state.handed_over + " has already been handed to the updater; the server is restarting";
  }
  if (state.busy) return "An update is already being handed to the updater; wait for it to end";
  if (state.stopping || (s.shutdown_event && s.shutdown_event->is_set())) {
    return "The server is shutting down; an update cannot be applied now";
  }
  return std::nullopt;
}

}  // namespace

DeviceServices with_defaults(DeviceServices s) {
  if (s.updater_path.empty()) s.updater_path = s.install_root / UPDATER_NAME;
  if (s.app_path.empty()) {
    std::error_code ec;
    s.app_path = fs::read_symlink("/proc/self/exe", ec);
  }
  if (!s.copy_updater) s.copy_updater = platform::copy_into_private_temp;
  if (!s.start_updater) s.start_updater = platform::start_detached;
  if (!s.identity) s.identity = std::make_shared<DeviceIdentity>();
  return s;
}

fs::path installer_path(const DeviceServices& s, const std::string& version) {
  const Json record = get_version(s.install_root);
  if (!record.is_object() || !record.contains("software_id")) throw KeyError("Missing field: 'software_id'");
  return s.install_root / UPDATES_FOLDER / (json_string(record, "software_id", "version.json") + "-" + version + INSTALLER_SUFFIX);
}

void setup_update_routes(server::App& app, std::shared_ptr<DeviceServices> services) {
  remove_stale_downloads(services->install_root / UPDATES_FOLDER);
  auto lane = std::make_shared<DownloadLane>();
  auto apply = std::make_shared<ApplyState>();
  app.add_shutdown_hook([lane, apply](server::App&) -> Task<void> {
    apply->stopping = true;
    lane->stop.request_stop();
    lane->thread.join();  // a download under way ends within a second of the stop
    co_return;
  });
  // A record that cannot be read is not caught (the server's generic error). A device id that
  // cannot be had leaves the version answer standing: `device_id` is null and `device_id_error`
  // says why, so the single-instance check of a second start still knows its own server and the
  // System page still shows the version (the check-in and the feedback, which send the id, fail).
  app.add_route(http::verb::get, "/api/version", [services](RequestContext& rc) -> Task<std::optional<Response>> {
    const Json record = get_version(services->install_root);
    Json body = Json::object();
    body["ok"] = true;
    for (const char* key : {"version", "software_id", "build_date", "channel"}) {
      body[key] = json_at(record, key, "edge/config/version.json");
    }
    // The identity is awaited without holding the loop or a worker, and for a bounded time.
    const std::chrono::steady_clock::duration limit = services->version_identity_wait;
    const std::optional<DeviceIdentity::Answer> answer = co_await await_identity(*services->identity, limit);
    const std::optional<std::string> id = answer ? answer->id : std::nullopt;
    const std::string unreadable = answer ? answer->error : IDENTITY_STILL_READING;
    body["device_id"] = id ? Json(*id) : Json(nullptr);
    body["install"] = fs::weakly_canonical(services->install_root).string();
    if (!id) body["device_id_error"] = unreadable;
    co_return server::json_response(rc.req, http::status::ok, body);
  });

  // (The checks before the blocking step are plain functions, and the blocking step a named
  // callable: g++ 12 mishandles temporaries inside co_await expressions.)
  app.add_route(
      http::verb::post, "/api/updates/download",
      [services, lane](RequestContext& rc) -> Task<std::optional<Response>> {
        Json offer;
        const std::optional<Json> body = co_await server::read_json_object(rc);
        std::optional<Response> refused = check_offer(rc, body, *services, offer);
        if (refused) co_return std::move(*refused);
        if (lane->busy) {
          co_return server::error_response(rc.req, http::status::conflict,
                                           "An update download is already under way; wait for it to end");
        }
        const BusyTurn turn(lane->busy);
        std::function<Outcome()> step = [services, offer, stop = lane->stop.get_token()] {
          return download_update(*services, offer, stop);
        };
        const Outcome out = co_await run_blocking(lane->thread, step);
        co_return server::json_response(rc.req, out.status, out.body);
      },
      server::JSON_BODY);

  app.add_route(
      http::verb::post, "/api/updates/apply",
      [services, apply](RequestContext& rc) -> Task<std::optional<Response>> {
        std::string version;
        const std::optional<Json> body = co_await server::read_json_object(rc);
        std::optional<Response> refused = check_apply(rc, body, *services, version);
        if (refused) co_return std::move(*refused);
        if (const auto why = apply_refusal(*apply, *services)) {
          co_return server::error_response(rc.req, http::status::conflict, *why);
        }
        const BusyTurn turn(apply->busy);
        std::function<Outcome()> step = [services, version] { return apply_update(*services, version); };
        const Outcome out = co_await run_blocking(*services->pool, step);
        if (out.status == http::status::ok) {
          apply->handed_over = version;
          if (services->shutdown_event) services->shutdown_event->set();
        }
        co_return server::json_response(rc.req, out.status, out.body);
      },
      server::JSON_BODY);
  log()->info("Update routes registered");
}

}  // namespace velmora::device
