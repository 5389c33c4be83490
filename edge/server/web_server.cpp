#include "server/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/logging.h"
#include "core/printed.h"
#include "server/connection_bounds.h"
#include "server/server_logging.h"

namespace velmora::server {

namespace {

// A folder or file that a route made through the standard library on a disk that takes no
// writes at all (read-only, full): named as a refused write of our own files is. Other errors of
// the file system (a missing file, a read's failure) stay the route's failure.
std::optional<DiskWriteError> refused_write(const std::exception& e) {
  const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
  if (!fs_error) return std::nullopt;
  const auto& category = fs_error->code().category();
  if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
  const int error = fs_error->code().value();
  if (error != EROFS && error != ENOSPC && error != EDQUOT) return std::nullopt;
  return DiskWriteError(fs_error->what(), error);
}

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
// ... and for at most this many bytes, twice the largest body any route takes: a client that
// finishes the body it announced is still heard out, one that sends more is let go at once.
constexpr std::uint64_t LINGER_BYTES = 2 * MAX_REQUEST_BODY_BYTES;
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

// Why the end of the request's body cannot be known for sure from its head, or none. Of the
// transfer codings only chunked is decoded, and only as the one coding of a body (RFC 9112 6.1,
// 6.3): a list whose last coding is not chunked leaves the body without an end, a coding we do
// not decode would be taken for the body's bytes, and a length beside a coding (or a coding in
// HTTP/1.0) means two readings of one body. Whichever reading we took, the rest of the body could
// be read as a request of its own: such a request is refused and its connection closed.
std::optional<std::string> framing_fault(const Request& req, bool chunked) {
  const auto fields = req.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  std::vector<std::string_view> codings;
  for (auto f = fields.first; f != fields.second; ++f) {
    const std::string_view value(f->value().data(), f->value().size());
    std::size_t at = 0;
    while (at <= value.size()) {
      const std::size_t end = std::min(value.find(',', at), value.size());
      std::string_view coding = value.substr(at, end - at);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);  // empty list elements count for nothing
      at = end + 1;
    }
  }
  if (codings.size() != 1 || !beast::iequals(codings.front(), "chunked") || !chunked) {
    return "The request's Transfer-Encoding is not chunked alone: a body in any other transfer coding (or in "
           "chunked twice, or in none) is not accepted";
  }
  if (req.version() < 11) return "An HTTP/1.0 request cannot carry a body in chunked coding";
  if (req.count(http::field::content_length) > 0) return "The request has both a Content-Length and chunked coding";
  return std::nullopt;
}

// What is wrong with a request's head that its parser lets through, or none. More than one Host
// line (RFC 9112 3.2) or Origin line leaves in doubt which one the gate should judge. A target in
// absolute form ("http://host:port/path", RFC 9112 3.2.2) is served as its path: its authority
// replaces the Host line, so that the gate judges the authority as it would a Host.
std::optional<std::string> head_fault_of(Request& req) {
  if (req.count(http::field::host) > 1) return "The request has more than one Host line";
  if (req.count(http::field::origin) > 1) return "The request has more than one Origin line";
  const std::string_view target(req.target().data(), req.target().size());
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  const std::string_view rest = target.substr(scheme.size());
  const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string authority(rest.substr(0, end));
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return "The request target " + quoted_literal(std::string(target)) +
           " names no host, or names one with user information";
  }
  std::string path(rest.substr(end));
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  req.set(http::field::host, authority);
  req.target(path);
  return std::nullopt;
}

// True when the client waits for a 100 (Continue) before it sends the body (RFC 9110 10.1.1);
// an HTTP/1.0 client never gets one.
bool expects_continue(const Request& req) {
  if (req.version() < 11) return false;
  for (const auto& f : req) {
    if (f.name() != http::field::expect) continue;
    for (const auto& e : http::token_list{f.value()}) {
      if (beast::iequals(e, "100-continue")) return true;
    }
  }
  return false;
}

// Writes one message (all of it, or its head only) so that it keeps moving: within every
// SEND_TIMEOUT the client must take SEND_PROGRESS_BYTES more of it, or the rest. A client that
// stops reading fails the write (timeout) instead of holding its connection and the kernel's
// buffers for good.
template <class Body>
Task<boost::system::error_code> send_message(beast::tcp_stream& stream, http::response<Body>& msg,
                                             bool head_only = false) {
  http::response_serializer<Body> sr{msg};
  sr.split(head_only);
  boost::system::error_code ec;
  std::size_t since = 0;  // bytes taken since the deadline was last set
  // The bound closes the socket when it strikes: what the client did not take is then dropped
  // with a reset instead of staying with the kernel until the client reads or goes.
  reset_on_close(stream.socket());
  stream.expires_after(SEND_TIMEOUT);
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    const std::size_t n = co_await http::async_write_some(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    since += n;
    if (since >= SEND_PROGRESS_BYTES) {
      stream.expires_after(SEND_TIMEOUT);
      since = 0;
    }
  }
  stream.expires_never();
  if (!ec) reset_on_close(stream.socket(), false);
  co_return ec;
}

// Tells a client that waits for it to send its body now.
Task<boost::system::error_code> send_continue(beast::tcp_stream& stream, unsigned version) {
  http::response<http::empty_body> word{http::status::continue_, version};
  co_return co_await send_message(stream, word);
}

// True when the request carries a body, known from its head alone.
bool carries_body(const http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) return false;
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

// Reads one request head into `parser`: everything up to its empty line, which must come within
// MAX_REQUEST_HEAD_BYTES (else `ec` is header_limit), counted the same however the client split
// the head into writes. What follows the head stays in `buffer` for the body's reader.
Task<void> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                     http::request_parser<http::string_body>& parser, boost::system::error_code& ec) {
  constexpr std::string_view END = "\r\n\r\n";
  std::size_t searched = 0;  // the bytes known to hold no end of the head
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t end = have.find(END, searched);
    if (end != std::string_view::npos && end + END.size() <= MAX_REQUEST_HEAD_BYTES) {
      buffer.consume(parser.put(asio::buffer(have.data(), end + END.size()), ec));
      co_return;
    }
    if (end != std::string_view::npos || have.size() >= MAX_REQUEST_HEAD_BYTES) {
      ec = http::error::header_limit;
      co_return;
    }
    searched = have.size() < END.size() ? 0 : have.size() - (END.size() - 1);
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(MAX_REQUEST_HEAD_BYTES - have.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) ec = have.empty() && n == 0 ? http::error::end_of_stream : http::error::partial_message;
    if (ec) co_return;
  }
}

// Reads and drops what the client still sends, for a short while, then gives up the connection:
// at the client's end of its side the connection closes in order; at LINGER after the start, or
// once LINGER_BYTES have come, it is reset, which gives its buffers back at once. The one deadline
// is checked after every read: a read that finds data at once completes before the stream's timer
// can fire, and a client that keeps the socket full would otherwise re-arm the timer's race with
// every read and be held for good.
Task<void> linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + LINGER;
  reset_on_close(stream.socket());  // also when the stream's timer closes it
  stream.expires_at(deadline);
  std::uint64_t drained = 0;
  char sink[8192];
  for (;;) {
    drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      reset_on_close(stream.socket(), false);
      break;
    }
    if (ec || drained >= LINGER_BYTES || std::chrono::steady_clock::now() >= deadline) {
      stream.expires_never();
      reset_connection(stream.socket());
      co_return;
    }
  }
  stream.expires_never();
}

// True when what a chunked body left unparsed in the read buffer is its last chunk and trailer:
// a run of "0" as the chunk size (after the previous chunk's line break), then an extension or
// the line's end. Anything else there is a chunk line of its own.
bool at_last_chunk(const beast::flat_buffer& buffer) {
  std::string_view s(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (s.substr(0, 2) == "\r\n") s.remove_prefix(2);
  const std::size_t zeros = s.find_first_not_of('0');
  return zeros > 0 && zeros != std::string_view::npos && (s[zeros] == ';' || s[zeros] == '\r' || s[zeros] == ' ' ||
                                                          s[zeros] == '\t');
}

// The body of a streamed route, read through a buffer-body parser made from the session's parser
// once the head is known: each read lands in the handler's own buffer, so the server holds no
// more of the body than its read buffer. Every read waits only until the body's pace deadline.
class StreamedBody final : public BodyStream {
 public:
  // `send_continue`: the client waits for a 100 before it sends the body; it goes out with the
  // handler's first read, so that a handler that answers without reading never asks for the body.
  StreamedBody(http::request_parser<http::string_body>&& head, beast::tcp_stream& stream, beast::flat_buffer& buffer,
               std::uint64_t limit, bool send_continue, BodyPace pace)
      : parser_(std::move(head)), stream_(stream), buffer_(buffer), limit_(limit), continue_(send_continue),
        pace_(pace) {
    parser_.body_limit(limit);
  }

  Task<std::size_t> read_some(char* out, std::size_t size) override {
    using namespace asio::experimental::awaitable_operators;
    if (continue_ && !parser_.is_done() && size > 0) {
      continue_ = false;
      if (const auto ec = co_await send_continue(stream_, parser_.get().version())) {
        throw BodyReadFailed("The request body could not be asked for: " + ec.message());
      }
    }
    // The pace counts from the first time the body is asked for.
    if (!window_) window_.emplace(pace_, std::chrono::steady_clock::now());
    while (!parser_.is_done() && size > 0) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      const auto now = std::chrono::steady_clock::now();
      const auto paced = window_->deadline();
      const bool stall = now + IDLE_KEEP_ALIVE < paced;  // the idle limit comes first
      asio::steady_timer timer(stream_.get_executor(), stall ? now + IDLE_KEEP_ALIVE : paced);
      auto outcome = co_await (http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      const std::size_t n = size - body.size;
      body.data = nullptr;
      body.size = 0;
      if (outcome.index() == 1) {
        using seconds = std::chrono::duration<double>;
        if (stall) {
          throw BodyTooSlow(fmt::format("The request body stopped coming: nothing arrived for {:.0f} s",
                                        seconds(IDLE_KEEP_ALIVE).count()));
        }
        throw BodyTooSlow(fmt::format(
            "The request body came too slowly: {} bytes in the last {:.1f} s (of {} in all); a body must bring {} "
            "bytes in every {:.1f} s",
            window_->in_span(), seconds(pace_.grace).count(), received_, window_->share(),
            seconds(pace_.grace).count()));
      }
      auto [ec, parsed] = std::get<0>(outcome);
      received_ += parsed;
      window_->add(parsed, std::chrono::steady_clock::now());
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) throw BodyTooLarge(limit_);
      if (ec == http::error::buffer_overflow) {
        // The read buffer holds one request head at most: a chunk line or trailer that does not
        // fit is refused, as a head would be.
        const std::string bound = std::to_string(MAX_REQUEST_HEAD_BYTES) + " bytes";
        if (at_last_chunk(buffer_)) throw BodyTrailerTooLarge("The trailer of the request's body is larger than " + bound);
        throw BodyMalformed("A chunk line of the request's body is larger than " + bound);
      }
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
  bool continue_;  // the 100 is still to be sent
  BodyPace pace_;
  std::optional<PaceWindow> window_;  // from the first time the body was asked for
  std::uint64_t received_ = 0;  // bytes of the body (with its chunk lines) parsed so far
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

bool in_descriptor_reserve(int fd) { return in_last_descriptors(fd, DESCRIPTOR_RESERVE); }

// Lets the kernel keep at most HTTP_MAX_UNSENT_BYTES of an answer that it has not yet sent (its
// send buffer grows to megabytes otherwise): a client that stops reading stalls the answer's
// write at once, and its progress bound lets the connection go.
void hold_little_unsent(tcp::socket& socket) {
  const int lowat = static_cast<int>(HTTP_MAX_UNSENT_BYTES);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

// Answers a connection that is past its bound a short 503 (its socket's buffer is empty, so the
// answer goes at once or not at all) and resets it: it holds nothing a moment later.
void refuse_at_once(tcp::socket& socket) {
  static const std::string answer = [] {
    const std::string body =
        "503: Service Unavailable\n\nThe server holds as many connections as it can keep; try again later\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(answer), ec);
  reset_connection(socket);
}

// Runs `step` once; an exception that escapes a handler of the loop is logged and dropped.
template <class Step>
void run_logging_failures(Step step) {
  try {
    step();
  } catch (...) {
    log()->error("An operation of the event loop failed and was dropped: {}", error_text(std::current_exception()));
  }
}

}  // namespace

void run_loop(asio::io_context& loop) {
  bool ran_out = false;
  while (!ran_out) {
    run_logging_failures([&] {
      loop.run();
      ran_out = true;
    });
  }
}

bool run_loop_for(asio::io_context& loop, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!loop.stopped() && std::chrono::steady_clock::now() < until) {
    run_logging_failures([&] { loop.run_until(until); });
  }
  return loop.stopped();
}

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

void HttpServer::PeerCounts::add(const asio::ip::address& peer, bool remote) {
  ++total;
  if (remote) ++this->remote;
  ++by_peer[peer];
}

void HttpServer::PeerCounts::remove(const asio::ip::address& peer, bool remote) {
  total -= std::min<std::size_t>(total, 1);
  if (remote) this->remote -= std::min<std::size_t>(this->remote, 1);
  const auto at = by_peer.find(peer);
  if (at != by_peer.end() && --at->second == 0) by_peer.erase(at);
}

std::optional<std::string> HttpServer::over_bound(const asio::ip::address& peer, bool loopback) const {
  OpenCount open{peers_->total, peers_->remote, 0};
  if (const auto at = peers_->by_peer.find(peer); at != peers_->by_peer.end()) open.from_peer = at->second;
  for (const auto& count : counters_) {
    const OpenCount more = count(peer);
    open.total += more.total;
    open.remote += more.remote;
    open.from_peer += more.from_peer;
  }
  const ConnectionBounds bounds = current_connection_bounds();
  return bound_refusal(open, loopback, bounds.connections, bounds.remote_connections, bounds.connections_per_address);
}

HttpServer::IdleMark::IdleMark(const std::shared_ptr<IdleSessions>& idle, bool mark,
                               const std::shared_ptr<beast::tcp_stream>& stream) {
  if (!mark) return;
  idle_ = idle;
  seq_ = idle->next++;
  idle->waiting.emplace(seq_, stream);
}

HttpServer::IdleMark::~IdleMark() {
  if (const auto idle = idle_.lock()) idle->waiting.erase(seq_);
}

bool HttpServer::close_oldest_idle() {
  while (!idle_->waiting.empty()) {
    const auto oldest = idle_->waiting.begin();
    const auto stream = oldest->second.lock();
    idle_->waiting.erase(oldest);
    if (!stream || !stream->socket().is_open()) continue;
    boost::system::error_code ec;
    stream->socket().close(ec);  // nothing is on its way: it closes in order
    return true;
  }
  return false;
}

std::size_t HttpServer::close_connections(const PeerFilter& from) {
  std::vector<std::shared_ptr<beast::tcp_stream>> chosen;
  for (const auto& c : *connections_) {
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
      reset_connection(socket);
      continue;
    }
    if (remote) reserve_warned = false;
    if (!peer_ec) {
      const auto why = over_bound(peer.address(), !remote);
      if (why && (remote || !close_oldest_idle())) {
        refuse_at_once(socket);
        log_in_bursts(*log(), "connection refused", spdlog::level::warn,
                      fmt::format("Connections are refused at once while their bound holds: a connection from {} "
                                  "is past it ({})",
                                  peer.address().to_string(), *why));
        continue;
      }
      peers_->add(peer.address(), remote);
    }
    hold_little_unsent(socket);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(loop_, session(stream, app, peer_ec ? std::nullopt : std::optional(peer.address())),
                   asio::detached);
  }
}

Task<void> HttpServer::session(std::shared_ptr<beast::tcp_stream> stream, App& app,
                                std::optional<asio::ip::address> counted) {
  // The connection is given up however the session ends: also when its frame is destroyed
  // without resuming, as when an operation of it failed with an exception of the loop.
  struct Registration {
    std::weak_ptr<std::set<std::shared_ptr<beast::tcp_stream>>> set;
    std::shared_ptr<beast::tcp_stream> stream;
    std::weak_ptr<PeerCounts> peers;
    std::optional<asio::ip::address> counted;  // the peer it is counted for
    ~Registration() {
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (const auto open = set.lock()) open->erase(stream);
      if (const auto p = peers.lock(); p && counted) p->remove(*counted, !is_loopback_peer(*counted));
    }
  } registration{connections_, stream, peers_, counted};
  connections_->insert(stream);
  // The read buffer holds at most one request head: a chunk line or a body's trailer larger
  // than that is refused (and no field ever reaches the size at which the parser throws).
  beast::flat_buffer buffer{MAX_REQUEST_HEAD_BYTES};
  boost::system::error_code ec;
  const auto peer = stream->socket().remote_endpoint(ec).address();
  bool unread_input = false;  // the connection ends with input not read: linger before closing
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(MAX_REQUEST_HEAD_BYTES);
      parser.body_limit(boost::none);  // the route's own limit applies once the route is known
      stream->expires_after(IDLE_KEEP_ALIVE);
      {
        // Waiting for a request with none begun: the device's own new connection may take its
        // place once all are taken (a client retries a request on a fresh connection when an
        // idle one closes).
        const IdleMark idle(idle_, buffer.size() == 0 && counted && is_loopback_peer(*counted), stream);
        co_await read_head(*stream, buffer, parser, ec);
      }
      stream->expires_never();
      if (ec) {
        if (const auto status = refusal_status(ec)) {
          Response res = refusal(Request{http::verb::get, "/", 11}, *status, parse_failure_text(ec));
          ec = co_await send_message(*stream, res);
          unread_input = true;
        }
        break;  // end of stream, a reset, an idle time-out or a malformed request
      }

      Request& req = parser.get();
      const std::optional<std::string> head_fault = head_fault_of(req);
      RequestContext rc{req, *stream, stream, peer, path_of(req), {}, app};
      rc.body = app.body_rule(req.method(), rc.path);
      rc.has_body = carries_body(parser);
      std::optional<Response> res;
      std::unique_ptr<StreamedBody> streamed;  // a streamed route's body, read by its handler
      bool body_left = false;  // a body that was not read: the connection cannot go on
      const bool wants_continue = expects_continue(req);
      if (head_fault) {
        res = refusal(req, http::status::bad_request, *head_fault);
        body_left = true;
      } else if (const auto fault = framing_fault(req, parser.chunked())) {
        res = refusal(req, http::status::bad_request, *fault);
        body_left = true;
      } else if (auto refused = app.admit(rc)) {
        // A request the gate refuses ends its connection: a peer that is not let in (another
        // site, a remote client without a session) cannot keep one by pipelining requests.
        res = std::move(refused);
        res->keep_alive(false);
        body_left = true;
      } else if (!rc.has_body && rc.body.streamed) {
        static EmptyBody empty;
        rc.body_stream = &empty;
      } else if (rc.has_body && rc.body.limit == 0) {
        body_left = true;  // answered as if no body had come
      } else if (rc.has_body) {
        if (parser.content_length().value_or(0) > rc.body.limit) {
          res = refusal(req, http::status::payload_too_large, BodyTooLarge(rc.body.limit).what());
          body_left = true;
        } else {
          // The new parser takes the head over; the request the handler sees keeps a copy of it.
          Request head = req;
          streamed = std::make_unique<StreamedBody>(std::move(parser), *stream, buffer, rc.body.limit,
                                                    wants_continue, pace_);
          req = std::move(head);
          rc.body_stream = streamed.get();
        }
      }

      if (!res) {
        bool failed = false;
        bool read_failed = false;
        // The disk refused a write (full, read-only, failing): the answer says so, as the log
        // does, in the route's own form.
        const auto disk_refusal = [&](const DiskWriteError& e) {
          const auto status = e.full() ? http::status::insufficient_storage : http::status::internal_server_error;
          const std::string reason = e.reason() + " (" + e.what() + ")";
          log_in_bursts(*log(), "disk write failed", spdlog::level::err,
                        fmt::format("Request {} {} could not write: {}", std::string(req.method_string()), rc.path,
                                    e.what()));
          return rc.body.text_refusals ? text_response(req, status, reason) : error_response(req, status, reason);
        };
        try {
          res = co_await app.dispatch(rc);
        } catch (const BodyTooLarge& e) {
          res = refusal(req, http::status::payload_too_large, e.what());
        } catch (const BodyTrailerTooLarge& e) {
          res = refusal(req, http::status::request_header_fields_too_large, e.what());
        } catch (const BodyTooSlow& e) {
          res = refusal(req, http::status::request_timeout, e.what());
          log_in_bursts(*log(), "slow body", spdlog::level::info,
                        fmt::format("Request {} {} from {} refused: {}", std::string(req.method_string()), rc.path,
                                    peer.to_string(), e.what()));
        } catch (const BodyMalformed& e) {
          res = refusal(req, http::status::bad_request, e.what());
        } catch (const BodyNoDescriptor& e) {
          res = refusal(req, http::status::service_unavailable, e.what());
          log_in_bursts(*log(), "descriptor shortage", spdlog::level::warn,
                        std::string("Request bodies are refused for want of descriptors: ") + e.what());
        } catch (const BodyNotStored& e) {
          res = refusal(req, http::status::insufficient_storage, e.what());
          log_in_bursts(*log(), "body not stored", spdlog::level::warn,
                        fmt::format("Request {} {} from {} refused: {}", std::string(req.method_string()), rc.path,
                                    peer.to_string(), e.what()));
        } catch (const JsonLimitError& e) {
          // A body nested too deep or with a number out of range: the client's fault, whatever
          // the route that read it, answered in the route's own form.
          res = rc.body.text_refusals ? text_response(req, http::status::bad_request, e.what())
                                      : error_response(req, http::status::bad_request, e.what());
        } catch (const DiskWriteError& e) {
          res = disk_refusal(e);
        } catch (const BodyReadFailed& e) {
          read_failed = true;
          log()->debug("Request {} {} ended while its body was read: {}", std::string(req.method_string()), rc.path,
                       e.what());
        } catch (const std::exception& e) {
          if (const auto disk = refused_write(e)) {
            res = disk_refusal(*disk);
          } else {
            failed = true;
            // Mostly a client's body the route could not read (not JSON, ...): in bursts.
            log_in_bursts(*log(), "request failed", spdlog::level::err,
                          fmt::format("Error handling request {} {}: {}", std::string(req.method_string()), rc.path,
                                      e.what()));
          }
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
      if (co_await send_message(*stream, *res, req.method() == http::verb::head)) break;
      if (!res->keep_alive()) break;
    }
    if (unread_input) co_await linger(*stream);
  } catch (const std::exception& e) {
    // A connection that fails while it is answered is simply gone.
    log()->debug("A connection ended while it was answered: {}", e.what());
  }
}

}  // namespace velmora::server
