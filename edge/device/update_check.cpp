/*
 * Runs one update check against the backend and shapes the answer for the page. The route settles
 * the backend address, awaits the device id for a bounded time, then runs check() on the worker
 * pool. There the version record and any undelivered report become one POST, and the report file
 * is marked only after the answer has passed its status, type and shape tests. An identity failure
 * travels back as a value in CheckResult, while a failed exchange or unusable answer leaves
 * check() as an exception, which the route does not catch.
 */
#include "device/update_check.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/paths.h"
#include "device/version_record.h"
#include "platform/http_client.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace http = server::http;
using server::RequestContext;
using server::Response;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.update_check");
  return logger;
}

// Whether a Content-Type names JSON: application/json or application/<name>+json.
bool json_type(const std::string& value) {
  // Without a ';', find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" ends up as "application/json".
  std::string t = value.substr(0, value.find(';'));
  t.erase(0, t.find_first_not_of(" \t"));
  // For a blank value the string is already empty here: npos + 1 wraps to 0, and erase(0) does
  // nothing.
  t.erase(t.find_last_not_of(" \t") + 1);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "application/json") return true;
  // The prefix has 12 characters and the suffix 5, so a size above 17 demands a name between them:
  // "application/+json" (17) fails, "application/a+json" (18) passes.
  return t.rfind("application/", 0) == 0 && t.size() > 17 && t.compare(t.size() - 5, 5, "+json") == 0;
}

// When identity_error is set, page stays a null Json, so the error has to be tested before the
// page is used.
struct CheckResult {
  std::optional<std::string> identity_error;  // the device id could not be read: why
  Json page;
};

// Asks the backend at `base`, judged usable by the route (on the worker pool: the exchange blocks).
CheckResult check(DeviceServices& s, const std::string& base, const std::optional<DeviceIdentity::Answer>& identity) {
  const std::string url = base + "/updates/check";
  const fs::path report_file = update_report_path(s.install_root / "data");
  const Json record = get_version(s.install_root);
  Json payload = Json::object();
  // No identity at all means the wait ended without an answer; an identity without an id carries
  // its own reason. Either way nothing is sent and the stored report stays untouched.
  if (!identity || !identity->id) return {identity ? identity->error : IDENTITY_STILL_READING, {}};
  payload["device_id"] = *identity->id;
  payload["software_id"] = json_string(record, "software_id", "version.json");
  payload["current_version"] = json_string(record, "version", "version.json");
  payload["channel"] = json_string(record, "channel", "version.json");
  const auto report = load_undelivered_report(report_file);
  if (report) {
    Json sent = Json::object();
    for (const auto& [k, v] : report->items()) {
      // The flag is bookkeeping for the local file, and would be false in every report sent.
      if (k != "delivered") sent[k] = v;
    }
    payload["update_report"] = sent;
  }
  platform::HttpClientOptions opts;
  opts.lookup_timeout = std::chrono::seconds(15);
  opts.redirect_protocols = "https";
  opts.max_answer_bytes = MAX_BACKEND_ANSWER_BYTES;
  const platform::HttpResponse r = platform::HttpClient(opts).post_json_answer(url, payload);
  if (r.status < 200 || r.status > 299) throw OsError("The backend answered the update check with HTTP " + std::to_string(r.status));
  const auto type = r.headers.find("content-type");
  // Tested before parsing, so that an HTML page served with status 200 is reported as the wrong
  // type rather than as a syntax error.
  if (type == r.headers.end() || !json_type(type->second)) {
    throw ValueError("The backend's answer to the update check is not JSON");
  }
  const Json answer = parse_json(r.body, url);
  if (!answer.is_object()) throw ValueError("The backend's answer to the update check is not a JSON object");
  // Only a real boolean true counts, since get<bool>() would throw on a string or number. Without
  // that confirmation the report stays undelivered and goes along with the next check.
  if (report && answer.contains("report_stored") && answer["report_stored"].is_boolean() &&
      answer["report_stored"].get<bool>()) {
    // Handles its own failures, so a file that cannot be rewritten does not cost the page its
    // update offer; the same report is then sent again.
    mark_report_delivered(report_file);
  }
  Json page = Json::object();
  page["ok"] = true;
  if (answer.contains("update")) page["update"] = answer["update"];
  return {std::nullopt, page};
}

}  // namespace

std::optional<Json> load_undelivered_report(const fs::path& report) {
  // No report is an ordinary state, so it returns before anything could log a warning.
  if (!fs::exists(report)) return std::nullopt;
  try {
    const std::string text = read_file_bytes(report);
    // The JSON reader would skip a UTF-8 byte-order mark; the updater never writes one, so a
    // file that starts with it is not its report.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw ValueError("the file begins with a UTF-8 byte-order mark");
    const Json j = parse_json(text, report.string());
    if (!j.is_object()) throw ValueError("not a JSON object");
    const auto d = j.find("delivered");
    // A missing or non-boolean flag counts as nothing to send, without a warning.
    if (d != j.end() && d->is_boolean() && !d->get<bool>()) return j;
  } catch (const std::exception& e) {
    log()->warn("Update report unreadable ({}): {}", report.string(), e.what());
  }
  return std::nullopt;
}

void mark_report_delivered(const fs::path& report) {
  try {
    Json j = parse_json(read_file_bytes(report), report.string());
    // at() throws when the key is missing, where operator[] would add it; the catch below then
    // leaves the file as it was.
    j.at("delivered") = true;
    write_file_atomic(report, j.dump(2) + "\n");
    log()->info("Update report delivered to the backend server");
  } catch (const std::exception& e) {
    log()->warn("Could not mark update report delivered: {}", e.what());
  }
}

void setup_update_check_routes(server::App& app, std::shared_ptr<DeviceServices> services) {
  app.add_route(
      http::verb::post, "/api/updates/check",
      [services](RequestContext& rc) -> Task<std::optional<Response>> {
        // A backend that cannot be used is said before anything waits for the id.
        const BackendAddress backend = backend_address(*services->cfg);
        if (backend.refused) co_return server::error_response(rc.req, http::status::internal_server_error, *backend.refused);
        // The id first, awaited without holding a worker; then the exchange on the pool.
        const std::chrono::steady_clock::duration limit = services->send_identity_wait;
        const std::optional<DeviceIdentity::Answer> identity = co_await await_identity(*services->identity, limit);
        // The step holds its own copies of the address and identity. It is named because g++ 12
        // mishandles temporaries inside co_await expressions.
        std::function<CheckResult()> step = [services, base = backend.url, identity] {
          return check(*services, base, identity);
        };
        const CheckResult out = co_await run_blocking(*services->pool, step);
        // The error of a machine without its identity tools names what to install.
        if (out.identity_error) {
          co_return server::error_response(rc.req, http::status::internal_server_error, *out.identity_error);
        }
        co_return server::json_response(rc.req, http::status::ok, out.page);
      },
      server::NO_BODY);
  log()->info("Update check routes registered");
}

}  // namespace velmora::device
