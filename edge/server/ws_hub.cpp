#include "server/ws_hub.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/logging.h"
#include "live/messages.h"
#include "settings/config.h"

namespace velmora::server {
namespace websocket = beast::websocket;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

}  // namespace

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WebSocketClient::enqueue(std::shared_ptr<const std::string> text) {
  if (closed_) return false;
  if (queue_.size() >= WS_MAX_QUEUED_MESSAGES || queued_bytes_ + text->size() > WS_MAX_QUEUED_BYTES) {
    log()->warn("WebSocket client closed: it stopped taking messages ({} waiting)", queue_.size());
    close();
    return false;
  }
  queued_bytes_ += text->size();
  queue_.push_back(std::move(text));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), [self = shared_from_this()]() { return self->drain(); }, asio::detached);
  }
  return true;
}

Task<void> WebSocketClient::drain() {
  while (!queue_.empty() && !closed_) {
    auto text = queue_.front();
    boost::system::error_code ec;
    // A page that stopped reading stalls this send once the socket buffers are full: after
    // SEND_TIMEOUT its connection is closed, which ends the send.
    asio::steady_timer deadline(ws_.get_executor());
    deadline.expires_after(SEND_TIMEOUT);
    deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& tec) {
      if (tec) return;
      if (auto self = weak.lock(); self && !self->closed()) {
        log()->warn("WebSocket client closed: a send took longer than {} s", SEND_TIMEOUT.count() / 1000);
        self->close();
      }
    });
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec) {
      close();
      break;
    }
    queue_.pop_front();
    queued_bytes_ -= text->size();
  }
  writing_ = false;
}

void WebSocketClient::close() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  boost::system::error_code ec;
  auto& socket = owner_->socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Task<std::optional<Response>> WebSocketHub::handle(RequestContext& rc) {
  if (auto refusal = websocket_upgrade_refusal(rc.req)) co_return refusal;
  rc.detached = true;
  auto client = std::make_shared<WebSocketClient>(rc.stream_owner);
  auto& ws = client->ws();
  ws.set_option(websocket::stream_base::decorator([&rc](websocket::response_type& res) {
    rc.prepare(res.base());
  }));
  ws.read_message_max(1024 * 1024);
  co_await ws.async_accept(rc.req, asio::use_awaitable);

  const std::string greeting = to_wire(live::build_status(false, false, wall_ms()));
  ws.text(true);
  co_await ws.async_write(asio::buffer(greeting), asio::use_awaitable);

  clients_.insert(client);
  log()->info("WebSocket client connected ({} total)", clients_.size());

  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!ws.got_text()) continue;
    Json msg;
    try {
      msg = Json::parse(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception&) {
      log()->warn("WebSocket: unparseable client message ignored");
      continue;
    }
    if (!msg.is_object()) continue;
    auto type = msg.find("type");
    if (type == msg.end() || !type->is_string() || type->get<std::string>() != "subscribe") continue;
    auto diag = msg.find("diagnostics");
    if (diag != msg.end() && settings::json_truthy(*diag)) {
      diag_clients_.insert(client);
      set_diag_count();
      log()->info("WebSocket client subscribed to diagnostics ({} subscriber(s))", diag_clients_.size());
    } else {
      diag_clients_.erase(client);
      set_diag_count();
      log()->info("WebSocket client unsubscribed from diagnostics ({} remaining)", diag_clients_.size());
    }
  }
  clients_.erase(client);
  diag_clients_.erase(client);
  set_diag_count();
  client->close();
  log()->info("WebSocket client disconnected ({} remaining, {} diagnostics)", clients_.size(), diag_clients_.size());
  co_return std::nullopt;
}

void WebSocketHub::broadcast(const Json& message) {
  if (clients_.empty()) return;
  auto text = std::make_shared<const std::string>(to_wire(message));
  const std::vector<std::shared_ptr<WebSocketClient>> snapshot(clients_.begin(), clients_.end());
  for (const auto& c : snapshot) {
    if (!c->enqueue(text)) drop(c);
  }
}

void WebSocketHub::drop(const std::shared_ptr<WebSocketClient>& client) {
  client->close();
  clients_.erase(client);
  diag_clients_.erase(client);
  set_diag_count();
}

void WebSocketHub::close_all() {
  const std::vector<std::shared_ptr<WebSocketClient>> snapshot(clients_.begin(), clients_.end());
  for (const auto& c : snapshot) c->close();
}

}  // namespace velmora::server
