#include "server/web_server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/logging.h"

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// A keep-alive connection that sends nothing for this long is closed; so is one whose request
// head or body takes longer than this to arrive.
constexpr auto IDLE_KEEP_ALIVE = std::chrono::seconds(75);
// After an answer that leaves a body unread, what the client still sends is read and dropped for
// at most this long before the connection closes: closing with unread input would reset the
// connection, and the client could lose the answer.
constexpr auto LINGER = std::chrono::seconds(2);
// The accept loop's pause after a failure for want of resources, doubling up to the longest.
constexpr auto ACCEPT_BACKOFF_FIRST = std::chrono::milliseconds(50);
constexpr auto ACCEPT_BACKOFF_LONGEST = std::chrono::milliseconds(1000);
// A shortage that comes back within this time of the recovery is the same episode: while
// descriptors are scarce, accepting succeeds and fails by turns, and one warning says it all.
constexpr auto ACCEPT_EPISODE_GAP = std::chrono::seconds(10);

// Accept failures that come from the process or the system running short of something: the
// pending connection stays queued, so an immediate retry would fail again at once.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The status a request that could not be read is answered with; none when there is nobody to
// answer (the client left, reset the connection or went idle).
std::optional<http::status> refusal_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec.category() != boost::system::error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
    case http::error::buffer_overflow:
      return http::status::bad_request;
    default:
      return std::nullopt;
  }
}

// The server's own answer to a request it could not read (or refuses to read on); it closes.
Response refusal(const Request& req, http::status status, const std::string& why) {
  Response res = text_response(req, status, std::to_string(static_cast<unsigned>(status)) + ": " +
                                                std::string(http::obsolete_reason(status)) + "\n\n" + why);
  res.keep_alive(false);
  return res;
}

std::string parse_failure_text(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return "The request head is larger than " + std::to_string(MAX_REQUEST_HEAD_BYTES) + " bytes";
  }
  return "The request could not be read: " + ec.message();
}

// True when the request carries a body, known from its head alone.
bool carries_body(const http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) return false;
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

// Reads and drops what the client still sends, for a short while, then gives up the connection.
Task<void> linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(LINGER);
  char sink[8192];
  for (;;) {
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}


// The body of a streamed route, read through a buffer-body parser made from the session's parser
// once the head is known: each read lands in the handler's own buffer, so the server holds no
// more of the body than its read buffer.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(http::request_parser<http::string_body>&& head, beast::tcp_stream& stream, beast::flat_buffer& buffer,
               std::uint64_t limit)
      : parser_(std::move(head)), stream_(stream), buffer_(buffer), limit_(limit) {
    parser_.body_limit(limit);
  }

  Task<std::size_t> read_some(char* out, std::size_t size) override {
    while (!parser_.is_done() && size > 0) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      boost::system::error_code ec;
      stream_.expires_after(IDLE_KEEP_ALIVE);
      co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      stream_.expires_never();
      const std::size_t n = size - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) throw BodyTooLarge(limit_);
      if (ec && refusal_status(ec)) throw BodyMalformed(parse_failure_text(ec));
      if (ec) throw BodyReadFailed("The request body could not be read: " + ec.message());
      if (n > 0) co_return n;
    }
    co_return 0;
  }
  bool done() const override { return parser_.is_done(); }

 private:
  http::request_parser<http::buffer_body> parser_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  std::uint64_t limit_;
};

// The body of a streamed route that came without one.
class EmptyBody final : public BodyStream {
 public:
  Task<std::size_t> read_some(char*, std::size_t) override { co_return 0; }
  bool done() const override { return true; }
};

std::string path_of(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  return std::string(target.substr(0, q));
}

Response internal_error(const Request& req) {
  Response res = text_response(req, http::status::internal_server_error,
                               "500 Internal Server Error\n\nServer got itself in trouble");
  res.keep_alive(false);
  return res;
}

// True when descriptor `fd` lies within the reserve below the process's current soft limit
// (read at each call: it can be changed from outside while the server runs).
bool in_descriptor_reserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const std::uint64_t soft = limit.rlim_cur;
  return soft <= DESCRIPTOR_RESERVE || static_cast<std::uint64_t>(fd) >= soft - DESCRIPTOR_RESERVE;
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4() == asio::ip::address_v4::loopback();
  const auto v6 = a.to_v6();
  if (v6 == asio::ip::address_v6::loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

Task<void> HttpServer::run(std::function<App&()> assemble, std::string host, unsigned short port,
                           std::function<void(const std::string&)> on_notice) {
  App& app = assemble();
  for (const auto& hook : app.startup_hooks()) co_await hook(app);

  auto acceptor = std::make_shared<tcp::acceptor>(loop_);
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor->open(endpoint.protocol());
  // Asio opens its sockets without close-on-exec: a program this server starts must not hold
  // its port.
  ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  bound_port_ = acceptor->local_endpoint().port();
  listen_host_ = host;
  if (on_notice) {
    on_notice("Running on http://" + host + ":" + std::to_string(bound_port_) +
              " (waiting for SIGINT or SIGTERM to stop)");
  }
  asio::co_spawn(loop_, accept_loop(*acceptor, app), [acceptor](std::exception_ptr) {});

  co_await stop_requested_.wait();
  boost::system::error_code ec;
  acceptor->close(ec);
  for (const auto& hook : app.shutdown_hooks()) co_await hook(app);
  // Whatever still runs on a connection (streams, WebSockets, idle keep-alives) ends now.
  close_connections([](const asio::ip::address&) { return true; });
}

std::size_t HttpServer::close_connections(const PeerFilter& from) {
  std::vector<std::shared_ptr<beast::tcp_stream>> chosen;
  for (const auto& c : connections_) {
    boost::system::error_code ec;
    const auto peer = c->socket().remote_endpoint(ec);
    if (!ec && from(peer.address())) chosen.push_back(c);
  }
  for (const auto& c : chosen) {
    boost::system::error_code ec;
    c->socket().shutdown(tcp::socket::shutdown_both, ec);
    c->socket().close(ec);
  }
  std::size_t closed = chosen.size();
  for (const auto& close : owners_) closed += close(from);
  return closed;
}

Task<void> HttpServer::accept_loop(tcp::acceptor& acceptor, App& app) {
  auto backoff = ACCEPT_BACKOFF_FIRST;
  bool short_of_resources = false;  // failing now
  std::optional<std::chrono::steady_clock::time_point> recovered_at;  // the episode's recovery
  bool reserve_warned = false;  // refusing for the reserve since the last remote connection kept
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec && out_of_resources(ec)) {
      const auto now = std::chrono::steady_clock::now();
      const bool same_episode = recovered_at && now - *recovered_at < ACCEPT_EPISODE_GAP;
      if (!short_of_resources && !same_episode) {
        log()->warn("Cannot accept connections: {}; waiting for resources to free up", ec.message());
        recovered_at.reset();
      }
      short_of_resources = true;
      // The stop request ends the pause at once; the acceptor is closed by then.
      co_await stop_requested_.wait_for(backoff);
      backoff = std::min(backoff * 2, ACCEPT_BACKOFF_LONGEST);
      continue;
    }
    if (ec) continue;  // a connection that failed while it was accepted
    if (short_of_resources) {
      if (!recovered_at) log()->info("Accepting connections again");
      recovered_at = std::chrono::steady_clock::now();
      short_of_resources = false;
    }
    backoff = ACCEPT_BACKOFF_FIRST;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Descriptors (a file descriptor number is the lowest one free) that only the device's own
    // clients may take: another machine's connection that got one is closed unread.
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const bool remote = !peer_ec && !is_loopback_peer(peer.address());
    if (remote && in_descriptor_reserve(socket.native_handle())) {
      if (!reserve_warned) {
        log()->warn("Descriptors are running short: connections from other machines are refused while the last {} "
                    "are kept for this device's own clients",
                    DESCRIPTOR_RESERVE);
        reserve_warned = true;
      }
      socket.close(peer_ec);
      continue;
    }
    if (remote) reserve_warned = false;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(loop_, session(stream, app), asio::detached);
  }
}

Task<void> HttpServer::session(std::shared_ptr<beast::tcp_stream> stream, App& app) {
  connections_.insert(stream);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  const auto peer = stream->socket().remote_endpoint(ec).address();
  bool unread_input = false;  // the connection ends with input not read: linger before closing
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(MAX_REQUEST_HEAD_BYTES);
      parser.body_limit(boost::none);  // the route's own limit applies once the route is known
      stream->expires_after(IDLE_KEEP_ALIVE);
      co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      stream->expires_never();
      if (ec) {
        if (const auto status = refusal_status(ec)) {
          Response res = refusal(Request{http::verb::get, "/", 11}, *status, parse_failure_text(ec));
          co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
          unread_input = true;
        }
        break;  // end of stream, a reset, an idle time-out or a malformed request
      }

      Request& req = parser.get();
      RequestContext rc{req, *stream, stream, peer, path_of(req), {}, app};
      rc.body = app.body_rule(req.method(), rc.path);
      rc.has_body = carries_body(parser);
      std::optional<Response> res;
      std::unique_ptr<StreamedBody> streamed;  // a streamed route's body, read by its handler
      bool body_left = false;  // a body that was not read: the connection cannot go on
      if (req.chunked() && req.count(http::field::content_length) > 0) {
        // Two lengths that disagree are how requests get smuggled past a proxy: refuse both.
        res = refusal(req, http::status::bad_request, "The request has both a Content-Length and chunked coding");
        body_left = true;
      } else if (auto refused = app.admit(rc)) {
        res = std::move(refused);
        body_left = rc.has_body;
      } else if (!rc.has_body && rc.body.streamed) {
        static EmptyBody empty;
        rc.body_stream = &empty;
      } else if (rc.has_body && rc.body.limit == 0) {
        body_left = true;  // answered as if no body had come
      } else if (rc.has_body && rc.body.streamed) {
        if (parser.content_length().value_or(0) > rc.body.limit) {
          res = refusal(req, http::status::payload_too_large, BodyTooLarge(rc.body.limit).what());
          body_left = true;
        } else {
          // The new parser takes the head over; the request the handler sees keeps a copy of it.
          Request head = req;
          streamed = std::make_unique<StreamedBody>(std::move(parser), *stream, buffer, rc.body.limit);
          req = std::move(head);
          rc.body_stream = streamed.get();
        }
      } else if (rc.has_body) {
        if (parser.content_length().value_or(0) > rc.body.limit) {
          ec = http::error::body_limit;
        } else {
          parser.body_limit(rc.body.limit);
          stream->expires_after(IDLE_KEEP_ALIVE);
          co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          stream->expires_never();
        }
        if (ec == http::error::body_limit) {
          res = refusal(req, http::status::payload_too_large,
                        "Request body too large: at most " + std::to_string(rc.body.limit) + " bytes are accepted");
          body_left = true;
        } else if (const auto status = ec ? refusal_status(ec) : std::nullopt) {
          res = refusal(req, *status, parse_failure_text(ec));
          body_left = true;
        } else if (ec) {
          break;
        }
      }

      if (!res) {
        bool failed = false;
        bool read_failed = false;
        try {
          res = co_await app.dispatch(rc);
        } catch (const BodyTooLarge& e) {
          res = refusal(req, http::status::payload_too_large, e.what());
        } catch (const BodyMalformed& e) {
          res = refusal(req, http::status::bad_request, e.what());
        } catch (const JsonLimitError& e) {
          // A body nested too deep or with a number out of range: the client's fault, whatever
          // the route that read it.
          res = error_response(req, http::status::bad_request, e.what());
        } catch (const BodyReadFailed& e) {
          read_failed = true;
          log()->debug("Request {} {} ended while its body was read: {}", std::string(req.method_string()), rc.path,
                       e.what());
        } catch (const std::exception& e) {
          failed = true;
          log()->error("Error handling request {} {}: {}", std::string(req.method_string()), rc.path, e.what());
        }
        if (read_failed) break;
        if (failed) res = internal_error(req);
        if (rc.detached) break;
        if (streamed && !streamed->done()) body_left = true;
      }
      unread_input = body_left;
      if (!res) {
        if (!req.keep_alive() || body_left) break;
        continue;
      }
      if (body_left) res->keep_alive(false);
      app.run_response_hooks(req, res->base());
      if (req.method() == http::verb::head) {
        http::response_serializer<http::string_body> sr{*res};
        co_await http::async_write_header(*stream, sr, asio::use_awaitable);
      } else {
        co_await http::async_write(*stream, *res, asio::use_awaitable);
      }
      if (!res->keep_alive()) break;
    }
    if (unread_input) co_await linger(*stream);
  } catch (const std::exception&) {
    // A connection that fails while it is answered is simply gone.
  }
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  connections_.erase(stream);
}

}  // namespace velmora::server
