#include "device/update_routes.h"

#include <sodium.h>
#include <unistd.h>

#include <random>
#include <stop_token>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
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

std::optional<Json> body_object(const RequestContext& rc) {
  try {
    Json j = parse_json(rc.req.body().empty() ? std::string_view("{}") : std::string_view(rc.req.body()));
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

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

fs::path temp_name(const fs::path& final_path) {
  std::random_device rd;
  return final_path.parent_path() / ("." + final_path.filename().string() + ".part-" + std::to_string(rd()));
}

Outcome download_update(const DeviceServices& s, const Json& offer) {
  const std::string url = offer["download_url"].is_string() ? offer["download_url"].get<std::string>() : "";
  const std::string sig_url = offer["download_url_sig"].is_string() ? offer["download_url_sig"].get<std::string>() : "";
  const std::string expected = offer["sha256"].is_string() ? offer["sha256"].get<std::string>() : offer["sha256"].dump();
  const std::string version = offer["version"].get<std::string>();
  for (const auto& u : {url, sig_url}) {
    if (!allowed_url(u)) return fail(http::status::bad_request, "Refused download address (https only): " + u);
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
    platform::HttpClientOptions opts;
    opts.download_timeout = std::chrono::seconds(300);
    opts.lookup_timeout = std::chrono::seconds(30);
    opts.redirect_protocols = "https";
    const platform::HttpClient client(opts);
    std::stop_source stop;
    bool too_large = false;
    const auto progress = [&](const platform::DownloadProgress& p) {
      if (p.downloaded > s.max_installer_bytes || p.total.value_or(0) > s.max_installer_bytes) {
        too_large = true;
        stop.request_stop();
      }
    };
    try {
      client.download(url, part, progress, stop.get_token());
    } catch (const platform::HttpError& e) {
      remove_quietly(part);
      if (too_large) {
        return fail(http::status::bad_request, "Package is larger than the limit of " +
                                                   std::to_string(s.max_installer_bytes) + " bytes");
      }
      if (e.status() != 0) return fail(http::status::bad_gateway, "Package download failed: HTTP " + std::to_string(e.status()));
      return fail(http::status::bad_gateway, std::string("Download error: ") + e.what());
    }
    std::string signature;
    try {
      signature = client.get(sig_url).body;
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
      return fail(http::status::bad_request, "Package signature verification failed \xE2\x80\x94 update rejected");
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
      return fail(http::status::bad_request, "Package signature verification failed \xE2\x80\x94 update rejected");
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
std::optional<Response> check_offer(const RequestContext& rc, const DeviceServices& s, Json& offer) {
  const auto body = body_object(rc);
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

std::optional<Response> check_apply(const RequestContext& rc, const DeviceServices& s, std::string& version) {
  const auto body = body_object(rc);
  if (!body) return server::error_response(rc.req, http::status::bad_request, "The body must be a JSON object");
  if (!body->contains("version")) return server::error_response(rc.req, http::status::bad_request, "Missing field: 'version'");
  const auto problem = version_problem((*body)["version"], s);
  if (problem) return server::error_response(rc.req, http::status::bad_request, *problem);
  version = (*body)["version"].get<std::string>();
  return std::nullopt;
}

}  // namespace

bool allowed_url(const std::string& url) {
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("https://", 0) == 0) return lower.size() > 8;
  if (lower.rfind("http://", 0) != 0) return false;
  const std::string rest = lower.substr(7);
  const std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return false;
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (name == "localhost" || name == "[::1]") return true;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(name, ec);
  return !ec && a.is_loopback();
}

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
  app.add_route(http::verb::get, "/api/version", [services](RequestContext& rc) -> Task<std::optional<Response>> {
    const Json record = get_version(services->install_root);
    Json body = Json::object();
    body["ok"] = true;
    for (const char* key : {"version", "software_id", "build_date", "channel"}) {
      body[key] = json_at(record, key, "edge/config/version.json");
    }
    body["install"] = fs::weakly_canonical(services->install_root).string();
    // Who runs this install: a second start that cannot hand over names the process to stop.
    body["pid"] = static_cast<long long>(::getpid());
    co_return server::json_response(rc.req, http::status::ok, body);
  });

  // (The checks before the blocking step are plain functions, and the blocking step a named
  // callable: g++ 12 mishandles temporaries inside co_await expressions.)
  app.add_route(
      http::verb::post, "/api/updates/download",
      [services](RequestContext& rc) -> Task<std::optional<Response>> {
        Json offer;
        std::optional<Response> refused = check_offer(rc, *services, offer);
        if (refused) co_return std::move(*refused);
        std::function<Outcome()> step = [services, offer] { return download_update(*services, offer); };
        const Outcome out = co_await run_blocking(*services->pool, step);
        co_return server::json_response(rc.req, out.status, out.body);
      },
      server::JSON_BODY);

  app.add_route(
      http::verb::post, "/api/updates/apply",
      [services](RequestContext& rc) -> Task<std::optional<Response>> {
        std::string version;
        std::optional<Response> refused = check_apply(rc, *services, version);
        if (refused) co_return std::move(*refused);
        std::function<Outcome()> step = [services, version] { return apply_update(*services, version); };
        const Outcome out = co_await run_blocking(*services->pool, step);
        if (out.status == http::status::ok && services->shutdown_event) services->shutdown_event->set();
        co_return server::json_response(rc.req, out.status, out.body);
      },
      server::JSON_BODY);
  log()->info("Update routes registered");
}

}  // namespace velmora::device
