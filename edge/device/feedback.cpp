/*
 * Serves three routes that share one small JSON state file: status reads it and decides whether
 * the banner is due, snooze pushes the banner back, and a submission the backend accepts ends it.
 * The state is built from three times, first_seen, snoozed_until and submitted_at; parse_iso reads
 * the first two back for the comparison with the clock. A submission goes from its handler to send
 * on the worker pool, and the outcome returns as a Sent that finish turns into the reply and, on
 * success, into new state.
 */
#include "device/feedback.h"

#include <cstdio>
#include <ctime>

#include "core/errors.h"
#include "core/logging.h"
#include "core/text.h"
#include "device/version_record.h"
#include "platform/http_client.h"
#include "settings/secure_json.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace http = server::http;
using server::RequestContext;
using server::Response;
using Clock = std::chrono::system_clock;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.feedback");
  return logger;
}

fs::path state_path(const DeviceServices& s) { return s.install_root / "data" / "config" / "feedback_state.json"; }

Json load_state(const DeviceServices& s) {
  const fs::path p = state_path(s);
  // A missing file is a fresh start, while one that holds something other than an object throws,
  // so no caller goes on to save over it.
  if (!fs::exists(p)) return Json::object();
  Json j = settings::load(p);
  if (!j.is_object()) throw ValueError(p.string() + " does not hold a JSON object");
  return j;
}

void save_state(const DeviceServices& s, const Json& state) {
  fs::create_directories(state_path(s).parent_path());
  settings::save(state_path(s), state);
}

// Missing, null and "" count as absent; any other value, even a number or false, counts as
// present.
bool non_empty_text(const Json& state, const char* key) {
  const auto it = state.find(key);
  return it != state.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// Null means the refusal has no wording of its own, and finish then falls back to the status
// number.
const char* refusal_text(const Json& answer) {
  if (answer.is_object() && answer.contains("reason") && answer["reason"] == "slow_down") {
    return "A message just went through. Wait a few minutes before sending another.";
  }
  return nullptr;
}

// What the backend answered a submission, or why it could not be asked.
struct Sent {
  std::optional<std::string> identity_error;  // the device id could not be read: why
  std::optional<std::string> error;           // the backend could not be asked or reached: why
  long status = 0;
  Json answer;
};

// A missing or falsy field becomes {}, so the submission carries the key either way. The body must
// already be an object, which the submit handler checks.
Json body_field(const Json& body, const char* key) {
  return body.contains(key) && settings::json_truthy(body[key]) ? body[key] : Json::object();
}

// Posts the submission (on the worker pool: the exchange blocks).
Sent send(const std::optional<DeviceIdentity::Answer>& identity, const Json& body, const std::string& base,
          const std::string& version) {
  Json submission = Json::object();
  // Guards the dereference below; without an identity answer the reason is that it is still being
  // read, otherwise the reason the answer itself gives.
  if (!identity || !identity->id) return {identity ? identity->error : IDENTITY_STILL_READING, std::nullopt, 0, {}};
  submission["device_id"] = *identity->id;
  submission["app_version"] = version;
  submission["type"] = body.contains("type") ? body["type"] : Json("feedback");
  submission["ratings"] = body_field(body, "ratings");
  submission["comments"] = body_field(body, "comments");
  // The parse sits inside the try as well, so an answer that is not JSON is reported like a failed
  // exchange, with status 0.
  try {
    const std::string url = base + "/feedback";
    platform::HttpClientOptions opts;
    opts.lookup_timeout = std::chrono::seconds(20);
    opts.redirect_protocols = "https";
    opts.max_answer_bytes = MAX_BACKEND_ANSWER_BYTES;
    const auto r = platform::HttpClient(opts).post_json_answer(url, submission);
    return {std::nullopt, std::nullopt, r.status, Json::parse(r.body)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what()), 0, {}};
  }
}

// The order matters: a Sent with either error carries status 0 and no answer, so the errors are
// sorted out first (500 for the identity, 502 for the backend). Success needs both status 200 and
// a truthy "ok"; a 200 without it becomes a 400 to the browser.
Response finish(const RequestContext& rc, DeviceServices& s, const Sent& sent) {
  if (sent.identity_error) return server::error_response(rc.req, http::status::internal_server_error, *sent.identity_error);
  if (sent.error) return server::error_response(rc.req, http::status::bad_gateway, "Could not reach the server: " + *sent.error);
  if (sent.status == 200 && sent.answer.is_object() && sent.answer.contains("ok") && settings::json_truthy(sent.answer["ok"])) {
    // Loaded after the exchange rather than before it, so whatever other requests stored during
    // the wait is kept.
    Json state = load_state(s);
    state["submitted_at"] = iso_utc(s.now());
    state.erase("snoozed_until");
    save_state(s, state);
    return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
  }
  const char* text = refusal_text(sent.answer);
  return server::error_response(rc.req, http::status::bad_request,
                                text ? text : "Server refused (" + std::to_string(sent.status) + ")");
}

}  // namespace

// Reads the fixed 19-character date and time first, then an optional fraction, then an optional
// offset; text left over after these makes the whole value invalid. For instance, a time of
// 10:00:00.5+02:00 comes out as 08:00:00.5 UTC.
std::optional<Clock::time_point> parse_iso(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string s = value.get<std::string>();
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read and does not add to the returned count, hence 6 for
  // six numbers. The 19 enforces full-width fields: an hour written as 9 instead of 09 stops at 18
  // and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 || consumed != 19) {
    return std::nullopt;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  std::string rest = s.substr(19);
  long micros = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    std::string digits;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) digits += rest[i++];
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    // Padding on the right turns the digits into microseconds: ".25" becomes "250000", a quarter
    // of a second. More than six digits would not fit this scale and were refused above.
    digits.resize(6, '0');
    micros = std::stol(digits);
    rest = rest.substr(i);
  }
  long offset_s = 0;
  if (rest == "Z" || rest.empty()) {
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &h, &m) != 2 || h > 23 || m > 59) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted below: "-03:30" gives -12600, and
    // subtracting that moves the moment 3.5 hours later.
    offset_s = (h * 3600 + m * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so the shift has to come after the range
  // checks, which use calendar numbers. timegm then reads the fields as UTC whatever the host's
  // time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t secs = timegm(&tm) - offset_s;
  return Clock::time_point(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

// Each handler holds its own shared_ptr to the services, which keeps them alive as long as the
// routes.
void setup_feedback_routes(server::App& app, std::shared_ptr<DeviceServices> services) {
  app.add_route(http::verb::get, "/api/feedback/status", [services](RequestContext& rc) -> Task<std::optional<Response>> {
    Json state = load_state(*services);
    const auto now = services->now();
    // The first status request starts the waiting period, so this GET may write the file; later
    // ones leave first_seen as it is.
    if (!non_empty_text(state, "first_seen")) {
      state["first_seen"] = iso_utc(now);
      save_state(*services, state);
    }
    const bool submitted = non_empty_text(state, "submitted_at");
    bool show = false;
    if (!submitted) {
      // A first_seen that does not parse counts as now, which puts the due time 120 hours ahead
      // and keeps the banner hidden.
      const auto first = parse_iso(state["first_seen"]).value_or(now);
      const auto due = first + std::chrono::hours(24 * FEEDBACK_NAG_AFTER_DAYS);
      // A snooze that is absent or does not parse holds nothing back. With a dismissal on day 6,
      // the banner is due from day 5 but stays hidden until day 20.
      const auto snooze = state.contains("snoozed_until") ? parse_iso(state["snoozed_until"]) : std::nullopt;
      show = now >= due && (!snooze || now >= *snooze);
    }
    co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"show_nag", show}, {"submitted", submitted}});
  });

  app.add_route(
      http::verb::post, "/api/feedback/submit",
      [services](RequestContext& rc) -> Task<std::optional<Response>> {
        const Json body = co_await server::read_json_body(rc, "the feedback body");
        if (!body.is_object()) throw ValueError("The feedback body must be a JSON object");
        // The backend's address is read first (a missing key fails here); then the submission
        // is made, the device id (awaited without holding a worker) and the version; only then
        // is the address judged, as the post would: one that cannot be used is a backend that
        // could not be reached, with the reason. The exchange runs on the pool.
        const BackendAddress backend = backend_address(*services->cfg);
        const std::chrono::steady_clock::duration limit = services->send_identity_wait;
        const std::optional<DeviceIdentity::Answer> identity = co_await await_identity(*services->identity, limit);
        if (!identity || !identity->id) {
          co_return finish(rc, *services, Sent{identity ? identity->error : IDENTITY_STILL_READING, std::nullopt, 0, {}});
        }
        const std::string version = json_string(get_version(services->install_root), "version", "version.json");
        if (backend.refused) co_return finish(rc, *services, Sent{std::nullopt, backend.refused, 0, {}});
        const std::string base = backend.url;
        // Captures copies, so the job on the pool thread shares none of the handler's variables.
        std::function<Sent()> step = [identity, body, base, version] { return send(identity, body, base, version); };
        const Sent sent = co_await run_blocking(*services->pool, step);
        // Runs after the pool job has ended, so the state file is touched here and not by the
        // worker.
        co_return finish(rc, *services, sent);
      },
      server::JSON_BODY);

  app.add_route(
      http::verb::post, "/api/feedback/snooze",
      [services](RequestContext& rc) -> Task<std::optional<Response>> {
        Json state = load_state(*services);
        // Counted from this dismissal, 336 hours ahead, and replaces an earlier snooze instead of
        // adding to it.
        state["snoozed_until"] = iso_utc(services->now() + std::chrono::hours(24 * FEEDBACK_SNOOZE_DAYS));
        save_state(*services, state);
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::JSON_BODY);
  log()->info("Feedback routes registered");
}

}  // namespace velmora::device
