#include "server/ws_hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.h"
#include "live/messages.h"
#include "server/server_logging.h"
#include "server/web_server.h"
#include "settings/config.h"

namespace velmora::server {
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// A socket descriptor on its way to the live thread: closed if it never gets there.
struct HandedSocket {
  int fd;
  explicit HandedSocket(int f) : fd(f) {}
  HandedSocket(const HandedSocket&) = delete;
  HandedSocket& operator=(const HandedSocket&) = delete;
  ~HandedSocket() {
    if (fd >= 0) ::close(fd);
  }
  int take() { return std::exchange(fd, -1); }
};

// A send counts as done once the kernel holds its bytes, and the kernel's send buffer grows to
// megabytes (tcp_wmem): a page that stopped reading would seem to take messages for a minute and
// more. Let the kernel keep at most WS_MAX_UNSENT_BYTES that it has not yet sent; bytes on their
// way still go as fast as the peer acknowledges them, so a page that reads loses nothing, while
// one that stopped reading (its receive window shut) blocks the next send at once, and the age
// limit of that send ends it.
void hold_little_unsent(tcp::socket& socket) {
  const int lowat = static_cast<int>(WS_MAX_UNSENT_BYTES);
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) {
    log()->warn("WebSocket: the kernel's unsent bytes cannot be limited ({}); a page that stops reading is noticed "
                "only once the send buffer is full",
                std::strerror(errno));
  }
}

}  // namespace

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One open /ws connection and its send queue, on the live thread. The queue belongs to the
// writer coroutine: `enqueue` only appends (or drops a stale pointer message still waiting),
// the writer alone takes messages out, and `close` only ends the connection and wakes the
// writer, which then empties the queue itself.
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  WebSocketClient(tcp::socket socket, asio::ip::address peer, const HubLimits& limits)
      : ws_(std::move(socket)), peer_(peer), limits_(limits), wake_(ws_.get_executor()),
        deadline_(ws_.get_executor()) {
    hold_little_unsent(ws_.next_layer().socket());
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  const asio::ip::address& peer() const { return peer_; }

  // Writes one message at once (the greeting, before the writer runs), within the age limit.
  Task<boost::system::error_code> send_now(const std::string& text) {
    arm_deadline(Clock::now());
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    deadline_.cancel();
    if (closed_ && !ec) ec = asio::error::operation_aborted;
    co_return ec;
  }

  void start_writer() {
    asio::co_spawn(ws_.get_executor(), [self = shared_from_this()]() { return self->write_loop(); }, asio::detached);
  }

  // Queues one text message; false (and the connection closed) when it cannot take more, its
  // oldest unsent message is too old, or it is closed already. A pointer message replaces the
  // pointer message that still waits, goes ahead of the other waiting messages (the newest
  // position is the one that matters, and it matters at once) and wakes the writer; any other
  // message wakes it only when `wake` (the hub wakes the writers of those a few at a time).
  bool enqueue(const std::shared_ptr<const std::string>& text, bool pointer, Clock::time_point now, bool wake) {
    if (closed_) return false;
    const std::optional<Clock::time_point> oldest = sending_since_ ? sending_since_ : oldest_waiting();
    if (oldest && now - *oldest > limits_.max_message_age) {
      log_in_bursts(*log(), "page closed", spdlog::level::warn,
                    fmt::format("WebSocket client closed: it has not taken a message for {} ms",
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - *oldest).count()));
      close(true);
      return false;
    }
    // A waiting pointer message can only stand first (each goes in at the front).
    if (pointer && !queue_.empty() && queue_.front().pointer) {
      queued_bytes_ -= queue_.front().text->size();
      queue_.pop_front();
    }
    if (queue_.size() >= limits_.max_queued_messages || queued_bytes_ + text->size() > limits_.max_queued_bytes) {
      log_in_bursts(*log(), "page closed", spdlog::level::warn,
                    fmt::format("WebSocket client closed: it stopped taking messages ({} waiting)", queue_.size()));
      close(true);
      return false;
    }
    queued_bytes_ += text->size();
    if (pointer) {
      queue_.push_front(Queued{text, now, pointer});
    } else {
      queue_.push_back(Queued{text, now, pointer});
    }
    if (pointer || wake) this->wake();
    return true;
  }

  // Lets an idle writer take what waits.
  void wake() { wake_.cancel(); }

  // Ends the connection with a close frame that says why (`code`, `reason` of at most 123
  // bytes); the peer has WS_CLOSE_WAIT to answer it before the connection is closed. What the
  // page sends meanwhile is read and dropped.
  void refuse(websocket::close_code code, const std::string& reason) {
    if (closed_ || refusing_) return;
    refusing_ = true;
    log_in_bursts(*log(), "page refused", spdlog::level::info, "WebSocket client refused: " + reason);
    asio::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this(), why = websocket::close_reason(code, reason)]() -> Task<void> {
          asio::steady_timer wait(self->ws_.get_executor(), WS_CLOSE_WAIT);
          wait.async_wait([weak = std::weak_ptr<WebSocketClient>(self)](const boost::system::error_code& ec) {
            if (auto c = weak.lock(); c && !ec) c->close();
          });
          boost::system::error_code ec;
          co_await self->ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
          self->close();
        },
        asio::detached);
  }
  bool refusing() const { return refusing_; }

  // Ends the connection at once (no closing handshake: a stalled peer would never take it);
  // `reset`: a bound ends it, and what it has not sent is dropped at once.
  void close(bool reset = false) {
    if (closed_) return;
    closed_ = true;
    wake_.cancel();
    deadline_.cancel();
    boost::system::error_code ec;
    auto& socket = ws_.next_layer().socket();
    if (reset) {
      reset_connection(socket);
      return;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  bool closed() const { return closed_; }

 private:
  struct Queued {
    std::shared_ptr<const std::string> text;
    Clock::time_point at;  // when it was queued
    bool pointer;
  };

  // When the oldest waiting message was queued: the others wait in the order queued, behind the
  // one pointer message that may stand first.
  std::optional<Clock::time_point> oldest_waiting() const {
    if (queue_.empty()) return std::nullopt;
    if (queue_.size() > 1 && queue_.front().pointer) return std::min(queue_[0].at, queue_[1].at);
    return queue_.front().at;
  }

  Task<void> write_loop() {
    boost::system::error_code ec;
    while (!closed_) {
      if (queue_.empty()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Taken out before the send: nothing that happens meanwhile can touch it.
      const Queued next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.text->size();
      sending_since_ = next.at;
      arm_deadline(next.at);
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(*next.text), asio::redirect_error(asio::use_awaitable, ec));
      deadline_.cancel();
      sending_since_.reset();
      if (ec) close(true);
    }
    queue_.clear();
    queued_bytes_ = 0;
  }

  // A send that is still under way once its message is older than the limit ends the
  // connection (the page stopped reading and the socket buffers are full).
  void arm_deadline(Clock::time_point queued_at) {
    deadline_.expires_at(queued_at + limits_.max_message_age);
    deadline_.async_wait([weak = weak_from_this(), age = limits_.max_message_age](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->closed()) {
        log_in_bursts(*log(), "page closed", spdlog::level::warn,
                      fmt::format("WebSocket client closed: a send took longer than {} ms", age.count()));
        self->close(true);
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::ip::address peer_;
  const HubLimits limits_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::optional<Clock::time_point> sending_since_;  // the message being written, when it was queued
  asio::steady_timer wake_;                         // the idle writer waits on it
  asio::steady_timer deadline_;
  bool closed_ = false;
  bool refusing_ = false;  // a close frame that says why is on its way
};

// The log lines that pages' own messages cause, at most one per kind and interval. The first of
// a kind is written at once; the others that come within the interval of the last line written
// are only counted, and when that interval ends one line gives the last one's text with the count
// of those not written. Live thread only.
class InboundLog {
 public:
  enum Kind { UNPARSEABLE, SUBSCRIBED, UNSUBSCRIBED, KINDS };

  InboundLog(asio::io_context& live, std::chrono::milliseconds interval) : interval_(interval) {
    for (auto& k : kinds_) k.timer = std::make_unique<asio::steady_timer>(live);
  }

  void write(Kind kind, spdlog::level::level_enum level, std::string text) {
    State& k = kinds_[kind];
    const auto now = Clock::now();
    if (flushed_ || !k.written_at || now - *k.written_at >= interval_) {
      log()->log(level, text);
      k.written_at = now;
      return;
    }
    ++k.held;
    k.level = level;
    k.last = std::move(text);
    if (k.held > 1) return;  // the interval's end is awaited already
    k.timer->expires_at(*k.written_at + interval_);
    k.timer->async_wait([this, kind](const boost::system::error_code& ec) {
      if (!ec) summarise(kind);
    });
  }

  // Writes what is still counted (the hub is going) and leaves no timer waiting.
  void flush() {
    flushed_ = true;  // a message still read while the connections close is written as it comes
    for (int kind = 0; kind < KINDS; ++kind) {
      kinds_[kind].timer->cancel();
      summarise(static_cast<Kind>(kind));
    }
  }

 private:
  struct State {
    std::optional<Clock::time_point> written_at;  // the last line of this kind
    std::size_t held = 0;                          // messages since then, not written one by one
    spdlog::level::level_enum level = spdlog::level::info;
    std::string last;  // the text of the last of them
    std::unique_ptr<asio::steady_timer> timer;
  };

  void summarise(Kind kind) {
    State& k = kinds_[kind];
    if (k.held == 0) return;
    const double seconds = std::chrono::duration<double>(interval_).count();
    log()->log(k.level, "{}; {} more like it in the last {:g} s", k.last, k.held, seconds);
    k.written_at = Clock::now();
    k.held = 0;
  }

  const std::chrono::milliseconds interval_;
  std::array<State, KINDS> kinds_;
  bool flushed_ = false;
};

class PageTicket;

// Every page from the moment its connection is handed over until its handler has ended (or the
// handing over failed): its peer and, once on the live thread, its connection. Any thread.
class PageBook : public std::enable_shared_from_this<PageBook> {
 public:
  std::shared_ptr<PageTicket> add(const asio::ip::address& peer, bool remote) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = next_++;
    entries_.emplace(seq, Entry{peer, remote, {}, false});
    count_in(peer, remote, +1);
    return std::make_shared<PageTicket>(shared_from_this(), seq);
  }

  // Records the page's connection; false when the page was ended meanwhile.
  bool attach(std::uint64_t seq, const std::shared_ptr<WebSocketClient>& client) {
    std::lock_guard lock(mutex_);
    const auto at = entries_.find(seq);
    if (at == entries_.end() || at->second.ended) return false;
    at->second.client = client;
    return true;
  }

  OpenCount count(const asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    OpenCount open{total_, remote_, 0};
    if (const auto at = by_peer_.find(peer); at != by_peer_.end()) open.from_peer = at->second;
    return open;
  }

  // Ends the newest page of this device that is not ended yet: it no longer counts, and its
  // connection (none while it is still on its way to the live thread, which then closes it) is
  // to be closed. False when there is none.
  bool end_newest_loopback(std::weak_ptr<WebSocketClient>& client) {
    std::lock_guard lock(mutex_);
    for (auto at = entries_.rbegin(); at != entries_.rend(); ++at) {
      Entry& e = at->second;
      if (e.remote || e.ended) continue;
      e.ended = true;
      count_in(e.peer, e.remote, -1);
      client = e.client;
      return true;
    }
    return false;
  }

  std::vector<std::weak_ptr<WebSocketClient>> matching(const PeerFilter& from) const {
    std::lock_guard lock(mutex_);
    std::vector<std::weak_ptr<WebSocketClient>> chosen;
    for (const auto& [seq, e] : entries_) {
      if (from(e.peer)) chosen.push_back(e.client);
    }
    return chosen;
  }

 private:
  friend class PageTicket;
  struct Entry {
    asio::ip::address peer;
    bool remote;
    std::weak_ptr<WebSocketClient> client;
    bool ended;  // made room for a newer page: closed, and no longer counted
  };

  void remove(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    const auto at = entries_.find(seq);
    if (at == entries_.end()) return;
    if (!at->second.ended) count_in(at->second.peer, at->second.remote, -1);
    entries_.erase(at);
  }

  void count_in(const asio::ip::address& peer, bool remote, int by) {
    if (by > 0) {
      ++total_;
      if (remote) ++remote_;
      ++by_peer_[peer];
      return;
    }
    --total_;
    if (remote) --remote_;
    if (const auto at = by_peer_.find(peer); at != by_peer_.end() && --at->second == 0) by_peer_.erase(at);
  }

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // in the order they came
  std::uint64_t next_ = 0;
  std::size_t total_ = 0;   // pages not ended
  std::size_t remote_ = 0;  // of them, from other machines
  std::map<asio::ip::address, std::size_t> by_peer_;
};

// Holds one page's place in the book; gives it up when destroyed.
class PageTicket {
 public:
  PageTicket(std::shared_ptr<PageBook> book, std::uint64_t seq) : book_(std::move(book)), seq_(seq) {}
  PageTicket(const PageTicket&) = delete;
  PageTicket& operator=(const PageTicket&) = delete;
  ~PageTicket() { book_->remove(seq_); }
  std::uint64_t seq() const { return seq_; }

 private:
  std::shared_ptr<PageBook> book_;
  std::uint64_t seq_;
};

WebSocketHub::WebSocketHub(const settings::EdgeConfig* cfg, HubLimits limits)
    : work_(live_.get_executor()), door_(std::make_shared<LoopDoor>(live_)), cfg_(cfg), limits_(limits),
      inbound_log_(std::make_unique<InboundLog>(live_, limits.inbound_log_interval)),
      book_(std::make_shared<PageBook>()) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "live");
    for (;;) {
      try {
        live_.run();
        return;
      } catch (const std::exception& e) {
        log()->error("Live channel: {}", e.what());
      }
    }
  });
}

WebSocketHub::~WebSocketHub() {
  // What was posted before the door closed runs first, then every connection is closed; the
  // loop ends once their coroutines have ended.
  door_->close();
  asio::post(live_, [this] {
    stopping_ = true;
    inbound_log_->flush();
    for (const auto& weak : book_->matching([](const asio::ip::address&) { return true; })) {
      if (auto c = weak.lock()) c->close();
    }
  });
  work_.reset();
  thread_.join();
}

Task<std::optional<Response>> WebSocketHub::handle(RequestContext& rc) {
  if (auto refusal = websocket_upgrade_refusal(rc.req)) co_return refusal;
  const bool remote = !is_loopback_peer(rc.peer);
  const ConnectionBounds bounds = current_connection_bounds();
  if (const auto why = bound_refusal(book_->count(rc.peer), !remote, bounds.pages, bounds.remote_pages,
                                     bounds.pages_per_address)) {
    std::weak_ptr<WebSocketClient> newest;
    if (remote || !book_->end_newest_loopback(newest)) {
      log_in_bursts(*log(), "page past its bound", spdlog::level::warn,
                    fmt::format("Live pages are refused while their bound holds: a page from {} is past it ({})",
                                rc.peer.to_string(), *why));
      Response res = text_response(rc.req, http::status::service_unavailable,
                                   "503: Service Unavailable\n\nThe server holds as many live pages as it can keep (" +
                                       *why + "); try again later");
      res.keep_alive(false);
      co_return res;
    }
    log_in_bursts(*log(), "page replaced", spdlog::level::warn,
                  fmt::format("Live pages of this device are past their bound ({}): each new one takes the "
                              "place of the newest before it",
                              *why));
    door_->post([newest] {
      if (auto c = newest.lock()) c->close(true);
    });
  }
  auto ticket = book_->add(rc.peer, remote);
  rc.detached = true;
  // The response hooks are the server loop's; their headers travel with the connection.
  ResponseHeader extra;
  rc.prepare(extra);
  auto& socket = rc.stream.socket();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return std::nullopt;
  auto handed = std::make_shared<HandedSocket>(socket.release(ec));
  if (ec) co_return std::nullopt;
  door_->post([this, handed, ticket, protocol, peer = rc.peer, req = Request(rc.req),
               extra = std::move(extra)]() mutable {
    tcp::socket moved(live_);
    boost::system::error_code aec;
    moved.assign(protocol, handed->fd, aec);
    if (aec) return;
    handed->take();
    auto client = std::make_shared<WebSocketClient>(std::move(moved), peer, limits_);
    asio::co_spawn(live_, serve(client, std::move(ticket), std::move(req), std::move(extra)), [](std::exception_ptr e) {
      if (e) log_in_bursts(*log(), "page failed", spdlog::level::err, "WebSocket connection failed: " + error_text(e));
    });
  });
  co_return std::nullopt;
}

Task<void> WebSocketHub::serve(std::shared_ptr<WebSocketClient> client, std::shared_ptr<PageTicket> ticket,
                               Request req, ResponseHeader extra) {
  if (stopping_) {
    client->close();
    co_return;
  }
  if (!book_->attach(ticket->seq(), client)) {
    client->close(true);  // it gave its place to a newer page on its way here
    co_return;
  }
  auto& ws = client->ws();
  ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
    for (const auto& field : extra) res.set(field.name_string(), field.value());
  }));
  ws.read_message_max(WS_MAX_MESSAGE_BYTES);
  boost::system::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    // One of the clients before its greeting goes out: a page may act on the greeting the moment
    // it has it, and what is broadcast while this thread is still coming back from the send
    // waits in the queue, which the writer empties after the greeting.
    clients_.insert(client);
    counts_changed();
    ec = co_await client->send_now(to_wire(live::build_status(false, false, wall_ms())));
    if (ec) {
      clients_.erase(client);
      counts_changed();
    }
  }
  if (!ec) {
    log_in_bursts(*log(), "page connected", spdlog::level::info,
                  fmt::format("WebSocket client connected ({} total)", clients_.size()));
    client->start_writer();

    // The message being received: a page's message read in pieces, held (and charged to the
    // unfinished messages' memory) only while it is unfinished and does not fit one piece.
    std::string message;
    std::size_t charged = 0;
    std::array<char, WS_READ_PIECE_BYTES> piece;
    std::optional<PaceWindow> window;
    asio::steady_timer pace_timer(live_);
    const auto release = [&] {
      pace_timer.cancel();
      window.reset();
      release_unfinished(charged);
      charged = 0;
      std::string().swap(message);
    };
    for (;;) {
      const std::size_t n =
          co_await ws.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (client->refusing()) continue;  // its close is on its way: what still comes is dropped
      const bool done = ws.is_message_done();
      std::string_view text(piece.data(), n);
      if (!done || !message.empty()) {
        const auto now = Clock::now();
        if (!window) window.emplace(limits_.message_pace, now);
        if (message.size() + n > message.capacity()) {
          const std::size_t grown = std::min(WS_MAX_MESSAGE_BYTES, std::max(2 * message.capacity(), message.size() + n));
          if (!charge_unfinished(grown - std::min(grown, charged))) {
            release();
            client->refuse(websocket::close_code::try_again_later,
                           "The server holds too many unfinished messages; send it again later");
            continue;
          }
          message.reserve(grown);
          charged = std::max(charged, grown);
        }
        message.append(text);
        window->add(n, now);
        if (!done) {
          pace_timer.expires_at(window->deadline());
          pace_timer.async_wait([weak = std::weak_ptr<WebSocketClient>(client),
                                 share = window->share(), span = limits_.message_pace.grace](
                                    const boost::system::error_code& tec) {
            if (tec) return;
            if (auto c = weak.lock()) {
              c->refuse(websocket::close_code::policy_error,
                        fmt::format("The message came too slowly: under {} bytes in {} ms", share, span.count()));
            }
          });
          continue;
        }
        text = message;
      }
      const bool got_text = ws.got_text();
      Json msg;
      bool parsed = got_text;
      if (got_text) {
        try {
          // A long message is parsed on the pool: the live thread keeps running until the parse
          // is back, so the hub's end waits for it (the message it reads lives in this coroutine).
          const auto held = asio::make_work_guard(live_);
          msg = co_await parse_json_beside(parse_pool_, text);
        } catch (const std::exception&) {
          parsed = false;
        }
      }
      release();
      if (!got_text) continue;
      if (!parsed) {
        inbound_log_->write(InboundLog::UNPARSEABLE, spdlog::level::warn,
                            "WebSocket: unparseable client message ignored");
        continue;
      }
      if (!msg.is_object()) continue;
      auto type = msg.find("type");
      if (type == msg.end() || !type->is_string() || type->get<std::string>() != "subscribe") continue;
      auto diag = msg.find("diagnostics");
      if (diag != msg.end() && settings::json_truthy(*diag)) {
        diag_clients_.insert(client);
        counts_changed();
        inbound_log_->write(InboundLog::SUBSCRIBED, spdlog::level::info,
                            fmt::format("WebSocket client subscribed to diagnostics ({} subscriber(s))",
                                        diag_clients_.size()));
      } else {
        diag_clients_.erase(client);
        counts_changed();
        inbound_log_->write(InboundLog::UNSUBSCRIBED, spdlog::level::info,
                            fmt::format("WebSocket client unsubscribed from diagnostics ({} remaining)",
                                        diag_clients_.size()));
      }
    }
    release();
    clients_.erase(client);
    diag_clients_.erase(client);
    counts_changed();
    log_in_bursts(*log(), "page disconnected", spdlog::level::info,
                  fmt::format("WebSocket client disconnected ({} remaining, {} diagnostics)", clients_.size(),
                              diag_clients_.size()));
  }
  client->close();
}

OpenCount WebSocketHub::pages_open(const asio::ip::address& peer) const { return book_->count(peer); }

void WebSocketHub::broadcast(Json message) {
  door_->post([this, message = std::move(message)]() { deliver(message); });
}

std::function<void(Json)> WebSocketHub::sender() {
  return [door = door_, hub = this](Json message) {
    door->post([hub, message = std::move(message)]() { hub->deliver(message); });
  };
}

void WebSocketHub::deliver(const Json& message) {
  if (clients_.empty()) return;
  auto text = std::make_shared<const std::string>(to_wire(message));
  const auto type = message.find("type");
  const bool pointer = type != message.end() && *type == WS_POINTER_TYPE;
  const auto now = Clock::now();
  auto snapshot = std::make_shared<const std::vector<std::shared_ptr<WebSocketClient>>>(clients_.begin(), clients_.end());
  for (const auto& c : *snapshot) {
    if (!c->enqueue(text, pointer, now, false)) drop(c);
  }
  if (!pointer) wake_writers(std::move(snapshot), 0);
}

void WebSocketHub::wake_writers(std::shared_ptr<const std::vector<std::shared_ptr<WebSocketClient>>> clients,
                                std::size_t from) {
  // A group's writers run their sends before the next group is woken, so a pointer message that
  // comes in meanwhile waits for one group's sends, not for every page's send of this one (a
  // body_state to 200 pages keeps this thread busy for milliseconds).
  const std::size_t to = std::min(from + WS_WAKE_GROUP, clients->size());
  for (std::size_t i = from; i < to; ++i) (*clients)[i]->wake();
  if (to < clients->size()) {
    asio::post(live_, [this, clients = std::move(clients), to]() mutable { wake_writers(std::move(clients), to); });
  }
}

void WebSocketHub::drop(const std::shared_ptr<WebSocketClient>& client) {
  client->close();
  clients_.erase(client);
  diag_clients_.erase(client);
  counts_changed();
}

bool WebSocketHub::charge_unfinished(std::size_t bytes) {
  if (unfinished_bytes_ + bytes > limits_.max_unfinished_bytes) return false;
  unfinished_bytes_ += bytes;
  unfinished_published_.store(unfinished_bytes_, std::memory_order_relaxed);
  return true;
}

void WebSocketHub::release_unfinished(std::size_t bytes) {
  unfinished_bytes_ -= std::min(bytes, unfinished_bytes_);
  unfinished_published_.store(unfinished_bytes_, std::memory_order_relaxed);
}

void WebSocketHub::counts_changed() {
  client_count_.store(clients_.size(), std::memory_order_relaxed);
  diag_count_.store(diag_clients_.size(), std::memory_order_relaxed);
}

std::size_t WebSocketHub::close_connections(const PeerFilter& from) {
  const std::vector<std::weak_ptr<WebSocketClient>> chosen = book_->matching(from);
  if (!chosen.empty()) {
    door_->post([chosen] {
      for (const auto& weak : chosen) {
        if (auto c = weak.lock()) c->close();
      }
    });
  }
  return chosen.size();
}

}  // namespace velmora::server
