/*
 * Decides for each request whether it may pass and runs the login that lets remote browsers in.
 * setup_auth_routes builds one gate, shared by the route handlers and by the middleware that calls
 * admit. The constructor checks the code settings and draws a code; login compares a submitted
 * code with its digest and opens a session, whose cookie admit then looks up on later requests.
 * Settings are read afresh from the configuration at each use, while the code, sessions and login
 * limits are members of the gate and end with it.
 */
#include "device/remote_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "core/digest.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/printed.h"
#include "server/request_gate.h"
#include "server/web_server.h"

namespace velmora::device {
namespace {

namespace ip = boost::asio::ip;
namespace http = server::http;
using server::Response;
using server::RequestContext;

const Logger& log() {
  static const Logger logger = get_logger("edge.auth");
  return logger;
}

// sodium_init returns 1 when the library is already initialised, so repeated calls pass; it has to
// run before the first random draw.
void sodium_ready() {
  if (sodium_init() < 0) throw OsError("libsodium could not be initialised");
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// The peer address as text, "::ffff:127.0.0.1" for a v4-mapped one, "unknown" without one.
std::string peer_text(const RequestContext& rc) {
  // This text is the key of the login waits, so callers without a peer address share one wait.
  if (rc.peer.is_unspecified()) return "unknown";
  return rc.peer.to_string();
}

Response answer(const RequestContext& rc, http::status status, const Json& body) {
  return server::json_response(rc.req, status, body);
}

// Makes typing forgiving: " abc234 " becomes "ABC234". This loses nothing, as the constructor
// refuses an alphabet with lower-case letters.
std::string upper_trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// What a remote browser can reach before it has a session. The login page must be here, or the
// redirect in admit would lead back to itself.
const std::set<std::string> PUBLIC_PATHS = {"/api/auth/login", "/api/auth/status", LOGIN_PAGE};

}  // namespace

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> lan_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);  // documentation range: routed by default, never answered
  std::optional<std::string> out;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // Connecting a datagram socket just makes the kernel pick a route and a source address, which
  // getsockname then reads. Without a route connect fails and the result stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

RemoteAccessGate::RemoteAccessGate(settings::EdgeConfig& cfg, server::HttpServer& server, WallClock clock)
    : cfg_(cfg), server_(server), clock_(std::move(clock)) {
  sodium_ready();
  const Json a = auth();
  const std::string alphabet = json_string(a, "code_alphabet", "auth");
  const auto length = json_int(a, "code_length", "auth");
  std::set<char> distinct(alphabet.begin(), alphabet.end());
  // Spaces and lower-case letters are refused because login trims and upper-cases what was typed,
  // so a code holding them could fail to match itself.
  const bool ascii = std::all_of(alphabet.begin(), alphabet.end(),
                                 [](unsigned char c) { return c > 0x20 && c < 0x7f && !std::islower(c); });
  // An empty alphabet passes the all_of test, so the count of distinct characters is what stops
  // it; repeats count once.
  if (!ascii || distinct.size() < 2) {
    throw ConfigError("auth.code_alphabet must hold at least two distinct printable ASCII characters and no "
                      "lower-case letters (the shipped value is ABCDEFGHJKLMNPQRSTUVWXYZ23456789)");
  }
  if (length < static_cast<std::int64_t>(MIN_CODE_LENGTH)) {
    throw ConfigError("auth.code_length must be at least " + std::to_string(MIN_CODE_LENGTH) + ", not " +
                      std::to_string(length) + ": a shorter access code is guessed too easily");
  }
  new_code();
}

// Reads the current configuration on each call, so a changed switch or limit applies from the next
// request.
Json RemoteAccessGate::auth() const {
  const auto raw = cfg_.raw();
  return json_at(*raw, "auth", cfg_.config_path());
}

// Code, salt and digest are replaced together, as login checks against the salt and digest while
// the dashboard shows the code. randombytes_uniform picks each character without the bias a plain
// remainder would bring. Existing sessions are left alone; callers that want them gone also call
// drop_remote_access.
void RemoteAccessGate::new_code() {
  const Json a = auth();
  const std::string alphabet = json_string(a, "code_alphabet", "auth");
  const auto length = json_int(a, "code_length", "auth");
  std::string code;
  for (std::int64_t i = 0; i < length; ++i) code += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  code_salt_ = random_bytes(16);
  code_digest_ = sha256(code_salt_ + code);
  code_ = std::move(code);
}

// The caller gets the token and the map keeps just its digest. 32 random bytes make 43 characters,
// and the URL-safe form without padding holds nothing that would need quoting in a cookie.
std::string RemoteAccessGate::new_session(double ttl_hours) {
  const std::string token = base64_encode(random_bytes(32), Base64::url_safe_unpadded);
  const double now = clock_();
  // Sessions whose browsers do not come back are cleared here, so the map does not grow with old
  // logins.
  for (auto it = sessions_.begin(); it != sessions_.end();) it = it->second <= now ? sessions_.erase(it) : std::next(it);
  sessions_[sha256(token)] = now + ttl_hours * 3600.0;
  return token;
}

bool RemoteAccessGate::valid_session(const std::string& token) {
  if (token.empty()) return false;
  const auto it = sessions_.find(sha256(token));
  if (it == sessions_.end()) return false;
  // The expiry is fixed at login and use does not extend it; a session ending exactly now is
  // already over.
  if (it->second <= clock_()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

std::optional<std::string> RemoteAccessGate::cookie(const RequestContext& rc, const std::string& name) const {
  // Beast keeps fields of the same name next to each other, so the walk covers repeated Cookie
  // headers and stops at the first other field. The first cookie with the name wins.
  for (auto it = rc.req.find(http::field::cookie); it != rc.req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Splits at the first "=", so a value may itself contain one.
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool RemoteAccessGate::is_local(const RequestContext& rc) const {
  if (!server::is_loopback_peer(rc.peer)) return false;
  server::OwnAddress own;
  own.port = server_.bound_port();
  own.all_addresses = false;  // only the loopback names are the device's own
  const auto host = rc.req.find(http::field::host);
  // A request without a Host header counts as remote, even from loopback.
  if (host == rc.req.end() || !server::is_own_host(host->value(), own)) return false;
  const auto origin = rc.req.find(http::field::origin);
  // A missing Origin is accepted, since browsers leave it out of ordinary page loads.
  return origin == rc.req.end() || server::is_own_origin(origin->value(), own);
}

// The order of the tests is the policy. The device itself passes before any setting is read; the
// switch comes before the public paths, so with remote access off even the login page answers 403;
// the session is looked at last.
std::optional<Response> RemoteAccessGate::admit(const RequestContext& rc) {
  if (is_local(rc)) return std::nullopt;
  const Json a = auth();
  if (!json_bool(a, "remote_enabled", "auth")) {
    return answer(rc, http::status::forbidden, Json{{"error", "Remote access is turned off on the device"}});
  }
  if (PUBLIC_PATHS.count(rc.path)) return std::nullopt;
  const auto token = cookie(rc, json_string(a, "cookie_name", "auth"));
  if (token && valid_session(*token)) return std::nullopt;
  const auto accept = rc.req.find(http::field::accept);
  // A page load is sent to the login page, while a script's request gets a plain 401 it can
  // handle.
  if (rc.req.method() == http::verb::get && accept != rc.req.end() &&
      std::string_view(accept->value().data(), accept->value().size()).find("text/html") != std::string_view::npos) {
    return server::redirect_response(rc.req, LOGIN_PAGE);
  }
  return answer(rc, http::status::unauthorized, Json{{"error", "unauthorized"}});
}

// Passes the wait of the address, then the shared bound, and only then looks at the body and the
// code.
Response RemoteAccessGate::login(const RequestContext& rc, const std::optional<Json>& body) {
  const std::string key = peer_text(rc);
  const double now = clock_();
  const Json a = auth();
  const double limit = json_number(a, "rate_limit_seconds", "auth");
  // Both bounds give this same answer, so the caller is not told which one applied.
  const Response too_many = answer(rc, http::status::too_many_requests,
                                   Json{{"success", false}, {"error", "Too many attempts. Wait a moment."}});
  if (last_login_.size() >= prune_logins_at_) {
    // Addresses whose wait has ended are as good as new: dropped, so many addresses cost no memory.
    std::erase_if(last_login_, [&](const auto& entry) { return now - entry.second >= limit; });
    // The threshold doubles with what is left, so a full map is not scanned at each login: 700
    // entries kept set it to 1400, 300 kept leave it at 1024.
    prune_logins_at_ = std::max<std::size_t>(1024, 2 * last_login_.size());
  }
  // Taken after the pruning, which could erase the entry the reference points to; nothing below
  // inserts or erases, so it stays valid until it is written.
  double& last = last_login_[key];  // 0 for an address that has made none
  if (now - last < limit) return too_many;
  constexpr double spacing = 1 / LOGIN_JUDGED_PER_SECOND;
  // A wall clock set back leaves no wait longer than the burst's.
  judged_due_ = std::min(judged_due_, now + LOGIN_JUDGED_BURST * spacing);
  // With a spacing of 0.25 s the limit is 1.75 s. From rest, eight attempts at one instant find
  // the due time 0, 0.25 and so on up to 1.75 s ahead and are judged; the ninth finds 2 s and is
  // refused until 0.25 s have passed.
  if (judged_due_ - now > (LOGIN_JUDGED_BURST - 1) * spacing) return too_many;
  // Starting from now when the due time has passed means that quiet periods save up no credit
  // beyond the burst.
  judged_due_ = std::max(judged_due_, now) + spacing;
  // Set before the body is examined, so a request without a code, or with the right one, starts
  // the wait as a wrong one does.
  last = now;
  if (!body || !body->contains("code")) {
    return answer(rc, http::status::bad_request, Json{{"success", false}, {"error", "Invalid request"}});
  }
  const Json& c = (*body)["code"];
  // A code sent as a JSON number is compared by its printed digits.
  const std::string submitted = upper_trimmed(c.is_string() ? c.get<std::string>() : printed(c));
  const std::string digest = sha256(code_salt_ + submitted);
  // Both sides are SHA-256 digests of equal length, so one size serves for the two.
  if (sodium_memcmp(digest.data(), code_digest_.data(), digest.size()) != 0) {
    return answer(rc, http::status::forbidden, Json{{"success", false}, {"error", "Invalid access code"}});
  }
  // The same lifetime goes into the session and the cookie's Max-Age, where fractions of a second
  // are dropped: 0.5 hours gives 1800.
  const double ttl = json_number(a, "session_ttl_hours", "auth");
  const std::string token = new_session(ttl);
  Response res = answer(rc, http::status::ok, Json{{"success", true}});
  res.set(http::field::set_cookie, json_string(a, "cookie_name", "auth") + "=" + token +
                                       "; HttpOnly; Max-Age=" + std::to_string(static_cast<long long>(ttl * 3600)) +
                                       "; Path=/; SameSite=Strict");
  log()->info("Remote login from {}", key);
  return res;
}

// Open to remote callers without a session, so the access code and the LAN address are filled in
// for the device alone and are null for others.
Response RemoteAccessGate::status(const RequestContext& rc) {
  const bool local = is_local(rc);
  const Json a = auth();
  bool authenticated = local;
  if (!local) {
    const auto token = cookie(rc, json_string(a, "cookie_name", "auth"));
    authenticated = token && valid_session(*token);
  }
  const auto ip_text = local ? lan_ip() : std::nullopt;
  Json body = Json::object();
  body["authenticated"] = authenticated;
  body["is_local"] = local;
  body["remote_enabled"] = json_at(a, "remote_enabled", "auth");
  body["access_code"] = local ? Json(code_) : Json(nullptr);
  body["lan_ip"] = ip_text ? Json(*ip_text) : Json(nullptr);
  return answer(rc, http::status::ok, body);
}

// Clearing the sessions stops new requests, but a connection already admitted would stay open, so
// those are closed too. They are chosen by peer address, which spares the device's own connection
// that is waiting for this reply.
void RemoteAccessGate::drop_remote_access() {
  sessions_.clear();
  const std::size_t closed =
      server_.close_connections([](const ip::address& peer) { return !server::is_loopback_peer(peer); });
  if (closed > 0) log()->info("Closed {} connection(s) of remote browsers", closed);
}

Response RemoteAccessGate::regenerate(const RequestContext& rc) {
  // Needed besides admit, which also lets remote browsers with a session through.
  if (!is_local(rc)) return answer(rc, http::status::forbidden, Json{{"error", "Only available from the device"}});
  new_code();
  drop_remote_access();
  return answer(rc, http::status::ok, Json{{"access_code", code_}});
}

Task<Response> RemoteAccessGate::remote_toggle(RequestContext& rc) {
  if (!is_local(rc)) co_return answer(rc, http::status::forbidden, Json{{"error", "Only available from the device"}});
  // Parsed only for the device itself: another peer's body is refused unread.
  const std::optional<Json> body = co_await server::read_json_object(rc);
  if (!body || !body->contains("enabled")) {
    co_return answer(rc, http::status::bad_request, Json{{"error", "Invalid request"}});
  }
  const bool on = settings::json_truthy((*body)["enabled"]);
  // The change is in memory before the save is awaited, so requests handled during the wait
  // already meet the new switch.
  cfg_.update([on](Json& raw) { raw["auth"]["remote_enabled"] = on; });
  co_await cfg_.save_async();
  // Comes after the wait, so a session opened while the file was being saved is dropped as well.
  drop_remote_access();
  // Switching on voids the code of the earlier period; when switching off none is drawn, as remote
  // callers are refused anyway.
  if (on) new_code();
  log()->info("Remote access {}", on ? "ENABLED" : "disabled");
  const auto ip_text = on ? lan_ip() : std::nullopt;
  Json out = Json::object();
  out["ok"] = true;
  out["remote_enabled"] = on;
  out["access_code"] = on ? Json(code_) : Json(nullptr);
  out["lan_ip"] = ip_text ? Json(*ip_text) : Json(nullptr);
  out["restart_required"] = on;
  out["restart_message"] = on ? "Restart Velmora to open the port for other devices on this network." : "";
  co_return answer(rc, http::status::ok, out);
}

Response RemoteAccessGate::logout(const RequestContext& rc) {
  const std::string name = json_string(auth(), "cookie_name", "auth");
  // Ends this browser's session on the server, so a copy of its cookie stops working too. Other
  // sessions stay, and a missing or unknown token still gets a success answer.
  if (const auto token = cookie(rc, name); token && !token->empty()) sessions_.erase(sha256(*token));
  Response res = answer(rc, http::status::ok, Json{{"success", true}});
  // Name and path must match those set at login, or the browser would keep the old cookie beside
  // this one.
  res.set(http::field::set_cookie, name + "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
  return res;
}

std::shared_ptr<RemoteAccessGate> setup_auth_routes(server::App& app, settings::EdgeConfig& cfg,
                                                    server::HttpServer& server, WallClock clock) {
  // Throws on unusable code settings before any route or the middleware is registered.
  auto gate = std::make_shared<RemoteAccessGate>(cfg, server, std::move(clock));
  using Fn = Response (RemoteAccessGate::*)(const RequestContext&);
  // The inner handler copies the shared_ptr and the member pointer because it outlives this
  // function, where both are locals.
  const auto route = [&](http::verb m, const char* path, Fn fn, server::BodyRule body) {
    app.add_route(
        m, path,
        [gate, fn](RequestContext& rc) -> Task<std::optional<Response>> { co_return ((*gate).*fn)(rc); },
        body);
  };
  // The routes that read a body get it parsed first, a large one off the loop.
  app.add_route(
      http::verb::post, "/api/auth/login",
      [gate](RequestContext& rc) -> Task<std::optional<Response>> {
        const std::optional<Json> body = co_await server::read_json_object(rc);
        co_return gate->login(rc, body);
      },
      server::BodyRule{MAX_LOGIN_BODY_BYTES, true, true, true});
  route(http::verb::get, "/api/auth/status", &RemoteAccessGate::status, server::NO_BODY);
  route(http::verb::post, "/api/auth/regenerate", &RemoteAccessGate::regenerate, server::JSON_BODY);
  app.add_route(
      http::verb::post, "/api/auth/remote_toggle",
      [gate](RequestContext& rc) -> Task<std::optional<Response>> { co_return co_await gate->remote_toggle(rc); },
      server::JSON_BODY);
  route(http::verb::post, "/api/auth/logout", &RemoteAccessGate::logout, server::JSON_BODY);
  app.add_middleware([gate](const RequestContext& rc) { return gate->admit(rc); });
  return gate;
}

}  // namespace velmora::device
