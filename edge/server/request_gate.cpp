/*
 * Decides whether a request goes on to its route or is answered with 403. For each request the
 * same-origin gate gathers the port, the listen mode and the connection's local address into an
 * OwnAddress, then tests Host and, for some requests, Origin against it. Both tests take one path:
 * the text is split into name and port, and that pair is compared with the loopback names, the
 * machine name and the interface addresses. The JSON gate looks only at the route's body kind and
 * the Content-Type. Nothing is kept between requests.
 */
#include "server/request_gate.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "server/picture_streams.h"
#include "server/web_server.h"

namespace velmora::server {
namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An IPv4 address carried in IPv6 form compares as itself.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

struct HostPort {
  std::string name;  // lower case; an IPv6 address without its brackets
  bool bracketed = false;
  std::optional<unsigned> port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; none for anything else.
std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = lower(text.substr(1, close - 1));
    out.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    // The first colon ends the name, so a bare IPv6 address never parses: "::1" leaves an empty
    // name, and "fe80::1" leaves "::1" as a port that is not a number.
    const auto colon = text.find(':');
    out.name = lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.name.empty()) return std::nullopt;
  if (!rest.empty()) {
    // The colon is counted in the size, so 2 to 6 means one to five digits; "localhost:" is
    // refused.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    unsigned port = 0;
    const auto digits = rest.substr(1);
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Stopping before the end catches "80a"; five digits can still reach 99999, hence the range
    // test.
    if (err != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    out.port = port;
  }
  return out;
}

std::string machine_name() {
  // The zeroed buffer and the one byte held back keep the name terminated even if it is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return lower(buf);
}

// One of the addresses of this machine's interfaces.
bool is_machine_address(const ip::address& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop ends through `found` rather than a return, so the list is always freed.
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have no address, and then this pointer is null.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = a == ip::address(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      found = a == ip::address(ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  return found;
}

// The port is compared first: with the server on 8080, "localhost:8080" goes on to the name tests,
// while plain "localhost" counts as port 80 and fails.
bool own_name(const HostPort& h, const OwnAddress& own) {
  // The port a Host without one means is 80 (the scheme's default).
  if (h.port.value_or(80) != own.port) return false;
  if (h.bracketed ? h.name == "::1" : (h.name == "127.0.0.1" || h.name == "localhost")) return true;
  if (!own.all_addresses) return false;
  boost::system::error_code ec;
  const ip::address literal = ip::make_address(h.name, ec);
  if (ec) {
    if (h.bracketed) return false;
    const std::string me = machine_name();
    // Without the empty test, a failed name lookup would let ".local" match.
    return !me.empty() && (h.name == me || h.name == me + ".local");
  }
  if (literal.is_v6() != h.bracketed) return false;  // "[1.2.3.4]" or a bare IPv6 address
  // Comparing with the connection's own address first spares the walk over the interfaces in the
  // usual case.
  if (own.local && plain(literal) == plain(*own.local)) return true;
  return is_machine_address(plain(literal));
}

std::string shown(std::string_view value) { return quoted_literal(std::string(value)); }

Response refuse(const Request& req, const std::string& why) {
  Response res = error_response(req, http::status::forbidden, why);
  return res;
}

// The media type of a Content-Type value: before any parameter, lower case, trimmed.
std::string media_type(std::string_view value) {
  // "Application/JSON; charset=utf-8" gives "application/json"; without a semicolon the whole
  // value is kept.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower(value);
}

}  // namespace

bool is_own_host(std::string_view host, const OwnAddress& own) {
  const auto h = split_host(host);
  return h && own_name(*h, own);
}

bool is_own_origin(std::string_view origin, const OwnAddress& own) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
  const std::string_view rest = origin.substr(scheme.size());
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return is_own_host(rest, own);
}

// The returned function holds a reference, so `server` must outlive it. An empty result lets the
// request go on; a Response ends it.
Middleware same_origin_gate(const HttpServer& server) {
  return [&server](const RequestContext& rc) -> std::optional<Response> {
    OwnAddress own;
    own.port = server.bound_port();
    boost::system::error_code ec;
    const ip::address listen = ip::make_address(server.listen_host(), ec);
    // A listen host that is not an address literal sets `ec` and counts as a single address, which
    // leaves only the loopback names accepted.
    own.all_addresses = !ec && listen.is_unspecified();
    const auto local = rc.stream.socket().local_endpoint(ec);
    if (!ec) own.local = local.address();

    const auto host = rc.req.find(http::field::host);
    if (host == rc.req.end()) {
      return refuse(rc.req, "Refused: the request has no Host header; open the server as http://127.0.0.1:" +
                                std::to_string(own.port));
    }
    if (!is_own_host(host->value(), own)) {
      return refuse(rc.req, "Refused: the Host " + shown(host->value()) +
                                " does not name this server; open it as http://127.0.0.1:" +
                                std::to_string(own.port));
    }
    const bool changes = rc.req.method() != http::verb::get && rc.req.method() != http::verb::head;
    // A WebSocket upgrade is a GET, so `changes` alone would miss it.
    const bool upgrade = rc.req.count(http::field::upgrade) > 0;
    const auto origin = rc.req.find(http::field::origin);
    if ((changes || upgrade) && origin != rc.req.end() && !is_own_origin(origin->value(), own)) {
      return refuse(rc.req, "Refused: a page of another site (" + shown(origin->value()) +
                                ") may not change settings or open the live channel");
    }
    return std::nullopt;
  };
}

Middleware json_body_gate() {
  return [](const RequestContext& rc) -> std::optional<Response> {
    // A JSON route called without a body passes, since there is no type to check.
    if (!rc.body.json || !rc.has_body) return std::nullopt;
    const auto type = rc.req.find(http::field::content_type);
    const std::string media = type == rc.req.end() ? std::string() : media_type(type->value());
    if (media == "application/json") return std::nullopt;
    // A value such as "; charset=utf-8" has an empty media type and is reported like a missing
    // header; `type` is read only when `media` is not empty, so it then points at a real field.
    return refuse(rc.req, "Refused: the body must be sent as application/json, not " +
                              (media.empty() ? std::string("without a content type") : shown(type->value())));
  };
}

}  // namespace velmora::server
