#include "server/web_server.h"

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

// A keep-alive connection that sends nothing for this long is closed.
constexpr auto IDLE_KEEP_ALIVE = std::chrono::seconds(75);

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

}  // namespace

Task<void> HttpServer::run(std::function<App&()> assemble, std::string host, unsigned short port,
                           std::function<void(const std::string&)> on_notice) {
  App& app = assemble();
  for (const auto& hook : app.startup_hooks()) co_await hook(app);

  auto acceptor = std::make_shared<tcp::acceptor>(loop_);
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  bound_port_ = acceptor->local_endpoint().port();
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
  const std::vector<std::shared_ptr<beast::tcp_stream>> open(connections_.begin(), connections_.end());
  for (const auto& c : open) {
    c->socket().shutdown(tcp::socket::shutdown_both, ec);
    c->socket().close(ec);
  }
}

Task<void> HttpServer::accept_loop(tcp::acceptor& acceptor, App& app) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // a connection that failed while it was accepted
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(loop_, session(stream, app), asio::detached);
  }
}

Task<void> HttpServer::session(std::shared_ptr<beast::tcp_stream> stream, App& app) {
  connections_.insert(stream);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  const auto peer = stream->socket().remote_endpoint(ec).address();
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_REQUEST_BODY_BYTES);
      stream->expires_after(IDLE_KEEP_ALIVE);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      stream->expires_never();
      if (ec == http::error::body_limit) {
        Request head = parser.release();
        Response res = text_response(head, http::status::payload_too_large,
                                     "Request body too large: at most " + std::to_string(MAX_REQUEST_BODY_BYTES) +
                                         " bytes are accepted");
        res.keep_alive(false);
        app.run_response_hooks(head, res.base());
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (ec) break;  // end of stream, a reset, an idle time-out or a malformed request

      Request req = parser.release();
      RequestContext rc{req, *stream, stream, peer, path_of(req), {}, app};
      std::optional<Response> res;
      bool failed = false;
      try {
        res = co_await app.dispatch(rc);
      } catch (const std::exception& e) {
        failed = true;
        log()->error("Error handling request {} {}: {}", std::string(req.method_string()), rc.path, e.what());
      }
      if (failed) res = internal_error(req);
      if (rc.detached) break;
      if (!res) {
        if (!req.keep_alive()) break;
        continue;
      }
      app.run_response_hooks(req, res->base());
      if (req.method() == http::verb::head) {
        http::response_serializer<http::string_body> sr{*res};
        co_await http::async_write_header(*stream, sr, asio::use_awaitable);
      } else {
        co_await http::async_write(*stream, *res, asio::use_awaitable);
      }
      if (!res->keep_alive()) break;
    }
  } catch (const std::exception&) {
    // A connection that fails while it is answered is simply gone.
  }
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  connections_.erase(stream);
}

}  // namespace velmora::server
