#pragma once
// The live channel to the pages: the WebSocket /ws. Each connection is greeted with one "status"
// message, may ask for the diagnostics block with {"type": "subscribe", "diagnostics": ...}, and
// from then on receives every message the server broadcasts, in the envelope
// {type, ts, [extra keys], payload}.
//
// The channel has a thread and an event loop of its own ("live"): the pointer messages are the
// product, and they must never wait behind the HTTP work of the server's loop. That loop checks
// the upgrade and hands the connection over; the live thread completes the handshake, greets the
// page, reads its messages and writes to it. Messages come in from any thread.
//
// A page that stops reading must never hold up the others: each connection has its own send
// queue, owned by the one coroutine that writes to it. `broadcast` serialises once and appends
// to every queue; a pointer message takes the place of one that still waits (only the newest
// position matters) and goes ahead of the other waiting messages. The writers of any other
// message are woken a group at a time, so that a pointer message coming in meanwhile reaches
// every page after at most one group's sends. A connection whose oldest unsent message is older
// than the age limit, whose queue overflows or whose send fails is closed (its page then
// reconnects) and leaves both sets. A message is sent once the kernel has sent it on, not once
// it lies in the socket's send buffer: the socket keeps at most WS_MAX_UNSENT_BYTES unsent, so a
// page that stops reading is dropped within the age limit of the moment its receive window
// closed, however large the kernel would let the send buffer grow. A connection closed for any of
// these bounds is reset, so that what it did not take is dropped at once.
//
// Pages are bounded in number (`connection_bounds`): one from another machine past its share is
// refused with a 503 at once; one from this device past the pages' bound takes the place of the
// newest page of this device, which is reset (the device's own windows, open longest, keep
// theirs, and the operator's new page always gets in).
//
// Threads: the sets, the queues and the connections live on the live thread; `broadcast`,
// `sender`, `close_connections` and the counts are safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/json.h"
#include "server/connection_bounds.h"
#include "server/web_app.h"

namespace velmora::settings {
class EdgeConfig;
}

namespace velmora::server {

// A connection whose oldest unsent message is older than this is closed: its page stopped
// reading (or reads far slower than the messages come), and what it would get is stale.
inline constexpr std::chrono::milliseconds WS_MAX_MESSAGE_AGE{5'000};
// The most bytes a connection's socket keeps that the kernel has not yet sent: a message counts
// as taken once the kernel sends it, not once it is in a send buffer that can hold megabytes.
inline constexpr std::size_t WS_MAX_UNSENT_BYTES = 16 * 1024;
// Limits of one connection's send queue; beyond either the connection is closed.
inline constexpr std::size_t WS_MAX_QUEUED_MESSAGES = 256;
inline constexpr std::size_t WS_MAX_QUEUED_BYTES = 16 * 1024 * 1024;
// The message type that a newer one of its kind makes stale.
inline constexpr const char* WS_POINTER_TYPE = "pointer_fast";
// How many writers of a message other than a pointer message are woken at a time.
inline constexpr std::size_t WS_WAKE_GROUP = 16;
// The log lines that pages' messages cause (unparseable, subscribed, unsubscribed) are written
// at most once per kind and interval; the rest of an interval's are counted in one line at its
// end, so that a page sending thousands of messages a second cannot push the log's history out
// of its rotation.
inline constexpr std::chrono::milliseconds WS_INBOUND_LOG_INTERVAL{60'000};

// The largest message a page may send (a larger one is refused with close code 1009).
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 1024 * 1024;
// What every page's unfinished message (one that has begun to come and not ended) may take of
// memory together: a message that would grow past it is refused with close code 1013 and a
// reason; a message that fits is read in pieces of WS_READ_PIECE_BYTES, and one that comes in a
// single piece takes none of it. A message must keep the bodies' pace (`HubLimits::message_pace`),
// else its connection ends with close code 1008 and a reason; the peer then has WS_CLOSE_WAIT to
// answer the close before its connection is closed.
inline constexpr std::size_t WS_UNFINISHED_MESSAGES_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t WS_READ_PIECE_BYTES = 4096;
inline constexpr std::chrono::milliseconds WS_CLOSE_WAIT{2'000};

struct HubLimits {
  std::chrono::milliseconds max_message_age = WS_MAX_MESSAGE_AGE;
  std::size_t max_queued_messages = WS_MAX_QUEUED_MESSAGES;
  std::size_t max_queued_bytes = WS_MAX_QUEUED_BYTES;
  std::chrono::milliseconds inbound_log_interval = WS_INBOUND_LOG_INTERVAL;
  std::size_t max_unfinished_bytes = WS_UNFINISHED_MESSAGES_BYTES;
  BodyPace message_pace{};
};

class WebSocketClient;
class InboundLog;
class PageBook;
class PageTicket;

class WebSocketHub {
 public:
  // Starts the live thread.
  explicit WebSocketHub(const settings::EdgeConfig* cfg = nullptr, HubLimits limits = {});
  // Closes every connection and joins the live thread.
  ~WebSocketHub();
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // The handler of GET /ws, on the server's loop: refuses a request that is no WebSocket
  // upgrade, else hands the connection to the live thread and returns at once.
  Task<std::optional<Response>> handle(RequestContext& rc);

  // Sends `message` to every connected page: serialised once on the live thread (NaN and
  // infinities as null) and queued on every connection; returns at once. Nothing happens with
  // no page connected. Connections that cannot take it are closed and dropped. Any thread;
  // messages of one thread are sent in the order given, except that a pointer message goes
  // ahead of those still waiting.
  void broadcast(Json message);
  // `broadcast` for threads that may outlive the hub (the pipeline's): after the hub has gone,
  // a call does nothing.
  std::function<void(Json)> sender();

  // True while any connection has asked for the diagnostics block. Any thread.
  bool wants_diagnostics() const { return diag_count_.load(std::memory_order_relaxed) > 0; }
  // The number of greeted pages (the status routes' `clients`). Any thread.
  std::size_t client_count() const { return client_count_.load(std::memory_order_relaxed); }
  // The memory the pages' unfinished messages take now. Any thread.
  std::size_t unfinished_bytes() const { return unfinished_published_.load(std::memory_order_relaxed); }

  // The pages open now (in all, from other machines, from `peer`), counted from the moment their
  // connection is handed over; a page ended to make room for a newer one no longer counts. Any
  // thread.
  OpenCount pages_open(const boost::asio::ip::address& peer) const;

  // Closes every connection (also one still in its handshake) whose peer `from` accepts; how
  // many. The closing itself happens on the live thread, right after. Any thread.
  std::size_t close_connections(const PeerFilter& from);
  // Closes every connection (server stop).
  void close_all() { close_connections([](const boost::asio::ip::address&) { return true; }); }

  // Where pages' messages longer than ON_LOOP_JSON_BODY_BYTES (the HTTP bodies' bound) are
  // parsed, off the live thread (the server's worker pool), so that no page's message holds up
  // the other pages' for the tens of milliseconds a megabyte of keys takes; without one they are
  // parsed on it. Set before the first page connects; the pool must outlive every parse it is
  // given (the server joins its pool before the hub goes).
  void set_parse_pool(boost::asio::thread_pool* pool) { parse_pool_ = pool; }

 private:
  Task<void> serve(std::shared_ptr<WebSocketClient> client, std::shared_ptr<PageTicket> ticket, Request req,
                   ResponseHeader extra);
  void deliver(const Json& message);
  void wake_writers(std::shared_ptr<const std::vector<std::shared_ptr<WebSocketClient>>> clients, std::size_t from);
  void drop(const std::shared_ptr<WebSocketClient>& client);
  void counts_changed();
  // Takes `bytes` more of the unfinished messages' memory, or false when that would pass the limit.
  bool charge_unfinished(std::size_t bytes);
  void release_unfinished(std::size_t bytes);

  // First member: destroyed last, after everything bound to it.
  boost::asio::io_context live_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<LoopDoor> door_;
  const settings::EdgeConfig* cfg_;  // kept for the route groups; the hub itself reads nothing
  HubLimits limits_;
  std::unique_ptr<InboundLog> inbound_log_;  // live thread only
  boost::asio::thread_pool* parse_pool_ = nullptr;

  // Live thread only.
  std::set<std::shared_ptr<WebSocketClient>> clients_;
  std::set<std::shared_ptr<WebSocketClient>> diag_clients_;
  bool stopping_ = false;  // the hub is going: a connection handed over now is closed at once

  std::size_t unfinished_bytes_ = 0;  // live thread only; published below
  std::atomic<std::size_t> unfinished_published_{0};
  std::atomic<std::size_t> client_count_{0};
  std::atomic<std::size_t> diag_count_{0};
  // Every handed-over connection with its peer, for the bounds on pages and for
  // `close_connections` from other threads.
  std::shared_ptr<PageBook> book_;

  std::thread thread_;  // last member: started once everything above exists
};

// Milliseconds since the Unix epoch, wall clock, truncated.
std::int64_t wall_ms();

}  // namespace velmora::server
