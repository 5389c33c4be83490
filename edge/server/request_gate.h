#pragma once
// The gate that keeps other web sites out of the server. Any page shown in the kiosk browser
// (or any browser on the machine) can send requests to the server's port, and a name that an
// attacker's DNS points at 127.0.0.1 lets such a page read the answers too. So, in front of
// every request, before any body is read:
//   - the Host header must name this server: 127.0.0.1, localhost or [::1] with the bound port,
//     and, while the server listens on all addresses, also the machine's own host name and
//     addresses (a name nobody else controls, unlike a rebound DNS name);
//   - a request that changes something (any method but GET and HEAD) and every WebSocket
//     upgrade that carries an Origin must come from this server's own origin, http:// with one
//     of those hosts ("null" and other sites are refused);
//   - a JSON route's body must be sent as application/json: an HTML form of another site can
//     only send form and text bodies without the browser asking the server first.
// Refusals answer 403 with {ok: false, error}. The route table installs the gates (edge/main):
// the same-origin gate (Host and Origin) first, then the remote-access gate (edge/device), then
// the JSON body gate, so that a remote caller hears from the remote-access gate (switched off,
// not logged in) before anything is said about its body.
#include <optional>
#include <string>
#include <string_view>

#include "server/web_app.h"

namespace velmora::server {

class HttpServer;

// The names and port this server answers as.
struct OwnAddress {
  unsigned short port = 0;
  bool all_addresses = false;          // listening on 0.0.0.0 / ::
  std::optional<boost::asio::ip::address> local;  // the address the connection arrived at
};

// True when a Host header value ("127.0.0.1:8080", "[::1]:8080") names this server.
bool is_own_host(std::string_view host, const OwnAddress& own);
// True when an Origin header value ("http://localhost:8080") is this server's own origin.
bool is_own_origin(std::string_view origin, const OwnAddress& own);

// The Host and Origin checks as a middleware; reads the bound port and listen address from
// `server` per request.
Middleware same_origin_gate(const HttpServer& server);
// The content-type check of JSON routes' bodies as a middleware.
Middleware json_body_gate();

}  // namespace velmora::server
