#pragma once
// The HTTP/1.1 server under the application: one acceptor, one `HttpSession` coroutine per
// connection, all on the one event loop. It reads each request's head, lets the middlewares
// refuse it, reads the body only when the route takes one (up to the route's limit, a larger one
// answered 413; a client that waits for it gets 100 Continue just before the body is read, and
// the final answer at once when the head refuses the request), lets the application answer it,
// and keeps the connection for the next request while both sides want that. A request it
// cannot parse is answered 400 (431 for a head above MAX_REQUEST_HEAD_BYTES, or a body's trailer
// above the same bound; a chunk line above it is a 400) and its connection closed; so is one
// whose body's end is in doubt (a transfer coding other than chunked alone, or a Content-Length
// beside it), so that no part of a body is ever read as a request, and one with more than one
// Host or Origin line. A request target in absolute form ("http://host:port/path") is served as
// its path, its authority taken for the Host. A body must keep the server's pace (`BodyPace`),
// else 408; a body read whole that finds no room it may take on the disk is answered 507, one
// that finds no descriptor for its file 503. A request the middlewares refuse ends its
// connection. Every answer must keep moving (SEND_TIMEOUT, SEND_PROGRESS_BYTES), else its
// connection is closed: a client that pipelines and never reads holds one answer and the
// kernel's few unsent bytes (HTTP_MAX_UNSENT_BYTES) for SEND_TIMEOUT at most. WebSocket and
// picture-stream handlers take their connection over. A connection that a bound ends (the send
// bound, the end of a linger, a refusal at accept) is reset, so that the kernel gives back at once
// what it holds for it; an answer that went out whole ends its connection in order.
//
// After an answer that leaves input unread, the server reads and drops what the client still
// sends until the client ends its side, for at most LINGER from the answer and at most
// LINGER_BYTES, whichever comes first, however fast the client sends.
//
// Open connections are bounded (`connection_bounds`, from the limit of open descriptors): a new
// one past its bound (in all, from other machines together, from one other machine) is answered
// a short 503 at once and reset, with one log line per burst; the device's own new connection
// that finds all taken closes instead the device's connection that has waited longest for a
// request (an idle keep-alive), and is refused only when none waits.
//
// When accepting fails for want of resources (no file descriptors left, no memory), the accept
// loop waits before it tries again (50 ms, doubling up to 1 s) and logs one warning per episode,
// so that the event loop keeps serving the open connections instead of spinning. Before that
// point, the last DESCRIPTOR_RESERVE descriptors are kept for the device itself: a connection
// from another machine that would take one of them is closed at once, so the device's own pages
// and windows (loopback) are served while slow clients wait out their time-out.
//
// Run order (`run`): the pending assembly, the start hooks, listening, the start notice, serving
// until `stop`, then: no more listening, the stop hooks, every open connection closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/connection_bounds.h"
#include "server/web_app.h"

namespace velmora::server {

using tcp = asio::ip::tcp;

// Descriptors below the process's limit that only loopback connections (and the program's own
// files, pipes and models) may take.
inline constexpr std::uint64_t DESCRIPTOR_RESERVE = 128;

// A peer on this machine's loopback: 127.0.0.1, ::1 or ::ffff:127.0.0.1 (not 127.0.0.2).
bool is_loopback_peer(const asio::ip::address& peer);

// Runs `loop` until it has no more work (`run_loop`) or for at most `limit` (`run_loop_for`,
// which answers whether the loop ran out of work or was stopped). An exception that escapes a
// handler of the loop (a library that throws inside an operation of one connection) is logged
// and the loop goes on: one connection's fault never ends the server.
void run_loop(asio::io_context& loop);
bool run_loop_for(asio::io_context& loop, std::chrono::steady_clock::duration limit);

// Raises this process's soft limit of open descriptors to its hard limit (which the service
// unit sets); the soft limit afterwards.
std::uint64_t raise_descriptor_limit();

class HttpServer {
 public:
  explicit HttpServer(asio::io_context& loop) : loop_(loop), stop_requested_(loop.get_executor()) {}

  // Runs the whole life of the server as a task of the loop. `assemble` builds the application
  // (it runs on the loop, before anything listens); `on_notice` receives the start notice.
  // An error of the assembly, a start hook, the listener or a stop hook ends the task with it.
  Task<void> run(std::function<App&()> assemble, std::string host, unsigned short port,
                 std::function<void(const std::string&)> on_notice);

  // Asks the running server to stop (the stop hooks then run). Idempotent; loop thread only.
  void stop() { stop_requested_.set(); }

  // The pace every request body must keep (tests shorten it).
  void set_body_pace(BodyPace pace) { pace_ = pace; }

  // The port the listener is bound to (useful with port 0 in tests); 0 before listening.
  unsigned short bound_port() const { return bound_port_; }
  // The address the listener is bound to ("127.0.0.1", "0.0.0.0"); empty before listening.
  const std::string& listen_host() const { return listen_host_; }

  // Every open connection: closed at stop so that their tasks end. Sessions and the handlers
  // that take a connection over register here.
  std::set<std::shared_ptr<beast::tcp_stream>>& connections() { return *connections_; }

  // Closes every open connection whose peer address `from` accepts: its WebSocket, picture or
  // audio stream, or idle keep-alive, ends as it would at stop. The number closed.
  std::size_t close_connections(const PeerFilter& from);

  // Connections that a handler moved off the loop (the live channel's, served on a thread of
  // their own) and that `close` closes: by `close_connections` and at stop, like the server's.
  // `count`, when given, tells how many of them are open (in all, from other machines, from one
  // peer): they count toward the bounds on connections.
  using ConnectionOwner = std::function<std::size_t(const PeerFilter& from)>;
  using ConnectionCounter = std::function<OpenCount(const asio::ip::address& peer)>;
  void add_connection_owner(ConnectionOwner close, ConnectionCounter count = {}) {
    owners_.push_back(std::move(close));
    if (count) counters_.push_back(std::move(count));
  }

 private:
  Task<void> accept_loop(tcp::acceptor& acceptor, App& app);
  // `counted`: the peer the connection is counted for in `peers_`.
  Task<void> session(std::shared_ptr<beast::tcp_stream> stream, App& app, std::optional<asio::ip::address> counted);
  // Why a new connection of `peer` is past the bounds on connections (`connection_bounds`), or none.
  std::optional<std::string> over_bound(const asio::ip::address& peer, bool loopback) const;

  // The device's own sessions that wait for a request with none begun, the one waiting longest
  // first (loop thread only): when all connections are taken, the device's new connection takes
  // the place of the first.
  struct IdleSessions {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> waiting;
  };
  class IdleMark {
   public:
    IdleMark(const std::shared_ptr<IdleSessions>& idle, bool mark, const std::shared_ptr<beast::tcp_stream>& stream);
    ~IdleMark();
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;

   private:
    std::weak_ptr<IdleSessions> idle_;  // none when not marked (or the server has gone)
    std::uint64_t seq_ = 0;
  };
  // Closes the session that has waited longest for a request; false when none waits.
  bool close_oldest_idle();

  // The sessions' connections by peer, counted from their accept (loop thread only).
  struct PeerCounts {
    std::size_t total = 0;
    std::size_t remote = 0;
    std::map<asio::ip::address, std::size_t> by_peer;
    void add(const asio::ip::address& peer, bool remote);
    void remove(const asio::ip::address& peer, bool remote);
  };

  asio::io_context& loop_;
  AsyncEvent stop_requested_;
  BodyPace pace_{};
  unsigned short bound_port_ = 0;
  std::string listen_host_;
  // Shared with the sessions' registrations, which may end after the server (a session frame
  // destroyed with the loop).
  std::shared_ptr<std::set<std::shared_ptr<beast::tcp_stream>>> connections_ =
      std::make_shared<std::set<std::shared_ptr<beast::tcp_stream>>>();
  std::vector<ConnectionOwner> owners_;
  std::vector<ConnectionCounter> counters_;
  std::shared_ptr<PeerCounts> peers_ = std::make_shared<PeerCounts>();
  std::shared_ptr<IdleSessions> idle_ = std::make_shared<IdleSessions>();
};

}  // namespace velmora::server
