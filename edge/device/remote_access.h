#pragma once
// The remote-access gate: the device's own windows use the server freely; a browser on another
// machine of the local network gets in only while the operator has switched Remote Access on
// (`auth.remote_enabled`) and only after entering the access code that the dashboard on the
// device shows. It stands in front of every request (pages, static files, picture streams, the
// WebSocket handshakes) and serves the five /api/auth routes.
//
// Who counts as the device itself: a caller whose connection comes from 127.0.0.1, ::1 or
// ::ffff:127.0.0.1 AND whose Host names this server by a loopback name AND whose Origin, when
// it sends one, is this server's loopback origin. A page of another site shown on the device
// (a kiosk content URL, a DNS-rebound name) reaches the port from loopback too; it is treated
// as a remote caller, so it can neither toggle remote access, regenerate the code, apply an
// update nor open the room's audio.
//
// The access code: drawn from `code_alphabet` with the system's cryptographic source, at least
// MIN_CODE_LENGTH characters, new at every start, held in memory only (the dashboard on the
// device shows it) and never written to a file or the log. A login is judged against a salted
// SHA-256 digest of the code, compared in constant time. Login attempts are limited per peer
// address, so that no address can keep another out: `rate_limit_seconds` between two judged
// attempts, whatever they were judged; and across all addresses together, so that many
// addresses cannot guess faster than a few a second: at most LOGIN_JUDGED_BURST at once and
// LOGIN_JUDGED_PER_SECOND on average. An attempt refused by the bound of all addresses is not
// judged and does not start its address's wait, so a right code gets in at its next try once
// the others let a judged attempt through. Sessions are random 32-byte tokens in an
// HttpOnly, SameSite=Strict cookie.
//
// Regenerating the code or toggling the switch drops every session and closes every open
// connection of a remote caller (its live channel, picture and audio streams end at once).
//
// Threads: everything runs on the event loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/web_app.h"
#include "settings/config.h"

namespace velmora::server {
class HttpServer;
}

namespace velmora::device {

inline constexpr std::size_t MIN_CODE_LENGTH = 6;
inline constexpr const char* LOGIN_PAGE = "/ui/login.html";
// The largest login body (a code and a few fields): the login route is open to every address
// before it has logged in, so a larger body is refused at once (413) and never read.
inline constexpr std::uint64_t MAX_LOGIN_BODY_BYTES = 4'096;
// The bound on judged login attempts of all addresses together (see the header comment).
inline constexpr double LOGIN_JUDGED_PER_SECOND = 4;
inline constexpr double LOGIN_JUDGED_BURST = 8;

// Wall-clock seconds since the epoch, fractional; tests inject their own.
using WallClock = std::function<double()>;
double wall_seconds();

class RemoteAccessGate {
 public:
  // Reads the `auth` section now (its code keys strictly: a missing section, alphabet or length,
  // a length below MIN_CODE_LENGTH or an alphabet with fewer than two distinct ASCII characters
  // throws ConfigError) and draws the first code.
  RemoteAccessGate(settings::EdgeConfig& cfg, server::HttpServer& server, WallClock clock = wall_seconds);

  // The gate: a refusal, or none to let the request through.
  std::optional<server::Response> admit(const server::RequestContext& rc);
  // Whether the request comes from the device itself (see the header comment).
  bool is_local(const server::RequestContext& rc) const;

  // The routes; `body` is the request's body as an object, or none when it is not one.
  server::Response login(const server::RequestContext& rc, const std::optional<Json>& body);
  server::Response status(const server::RequestContext& rc);
  server::Response regenerate(const server::RequestContext& rc);
  Task<server::Response> remote_toggle(server::RequestContext& rc);
  server::Response logout(const server::RequestContext& rc);

  // The current code (the device's dashboard shows it; tests log in with it).
  const std::string& access_code() const { return code_; }
  std::size_t session_count() const { return sessions_.size(); }

 private:
  Json auth() const;  // the `auth` section as it stands now
  void new_code();
  std::string new_session(double ttl_hours);
  bool valid_session(const std::string& token);
  std::optional<std::string> cookie(const server::RequestContext& rc, const std::string& name) const;
  // Drops every session and closes the connections of remote callers.
  void drop_remote_access();

  settings::EdgeConfig& cfg_;
  server::HttpServer& server_;
  WallClock clock_;
  std::string code_;
  std::string code_salt_;
  std::string code_digest_;                // SHA-256(salt || code)
  std::map<std::string, double> sessions_;  // SHA-256 of the token -> expiry (wall seconds)
  std::map<std::string, double> last_login_;  // peer address -> wall seconds of its last judged attempt
  std::size_t prune_logins_at_ = 1024;        // last_login_'s size that has it drop ended waits
  // When the next judged attempt of all addresses is due if none came before it (wall seconds):
  // an attempt is judged while this lies less than the burst ahead of the clock.
  double judged_due_ = 0;
};

// Makes the gate, registers POST /api/auth/login, GET /api/auth/status, POST
// /api/auth/regenerate, POST /api/auth/remote_toggle, POST /api/auth/logout, and puts the gate
// in front of every route. The gate lives as long as the application's routes.
std::shared_ptr<RemoteAccessGate> setup_auth_routes(server::App& app, settings::EdgeConfig& cfg,
                                                    server::HttpServer& server, WallClock clock = wall_seconds);

// The device's LAN IPv4 address (the source address the system picks towards a public
// address; nothing is sent), or none without an IPv4 route.
std::optional<std::string> lan_ip();

}  // namespace velmora::device
