#pragma once
// The web application: the route table, the static folder routes, the response hooks, the
// middlewares, the named state entries shared with other route groups, and the start and stop
// hooks. `HttpServer` (web_server.h) serves it; `create_app` (app.h) fills it in a fixed order.
// Everything here is used on the event loop thread only.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.h"
#include "core/async_primitives.h"

namespace velmora::server {

namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ResponseHeader = http::response_header<>;

// Request bodies reach up to 64 MiB: a body that a route reads whole is refused with 413 once it
// reaches MAX_REQUEST_BODY_BYTES.
inline constexpr std::uint64_t MAX_REQUEST_BODY_BYTES = 67'108'864;
// A body read whole arrives into a small piece of memory and, past it, into a file of its own
// (`BodySpool`, body_spool.h), whatever its framing: a client, however slowly it sends, holds its
// connection and that file, never a share of memory nor another client's turn. Once the whole
// body is there, a spooled one waits for its share of LARGE_BODIES_IN_FLIGHT_BYTES (in arrival
// order, `App::body_budget`), is read into `req.body()` and keeps the share until its handler
// ends; one larger than SMALL_JSON_BODY_BYTES then waits for the large documents' turn
// (`App::large_document_turn`), so that one large document at a time is parsed and written. A
// client that hangs up while its body waits for its share is let go at once.
inline constexpr std::uint64_t SMALL_JSON_BODY_BYTES = 1'048'576;
// The largest JSON body parsed on the loop itself: parsing costs up to about 50 ms a megabyte (a
// body of many short keys), so one of this size holds the loop well under a millisecond; a larger
// one is parsed on the file pool while the loop serves the others.
inline constexpr std::uint64_t ON_LOOP_JSON_BODY_BYTES = 16'384;
inline constexpr std::uint64_t LARGE_BODIES_IN_FLIGHT_BYTES = 2 * MAX_REQUEST_BODY_BYTES;
// The largest request head (request line and header fields); a larger one is answered 431.
inline constexpr std::uint32_t MAX_REQUEST_HEAD_BYTES = 16'384;
// How long one send to a client that stopped reading may take before its connection is closed
// (the live channel's messages and the picture streams' parts). An answer of the HTTP session is
// sent under the same bound: every SEND_TIMEOUT it must have taken SEND_PROGRESS_BYTES more (or
// its rest), else the connection is closed. As the session reads the next request only once
// its answer is sent, a client that pipelines and never reads has one answer waiting in the
// server and at most HTTP_MAX_UNSENT_BYTES unsent in the kernel, and is let go SEND_TIMEOUT
// after its receive window closed.
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{10'000};
inline constexpr std::size_t SEND_PROGRESS_BYTES = 16 * 1024;
inline constexpr std::size_t HTTP_MAX_UNSENT_BYTES = 128 * 1024;

// How fast a request body (or a WebSocket message) must come: in every span of `grace` from its
// first byte asked for, at least `grace` x `min_bytes_per_second` bytes (or its end). A body that
// falls behind (or stops) is answered 408 and its connection closed, so that a client trickling
// a body holds nothing but its own connection; bytes sent long ago are no credit for now.
struct BodyPace {
  std::chrono::milliseconds grace{10'000};
  std::uint64_t min_bytes_per_second = 16'384;
};

// A transfer measured against a BodyPace, span by span: a span ends (and the next begins) as
// soon as it has brought its share; `deadline` is when the current span must have.
class PaceWindow {
 public:
  using Clock = std::chrono::steady_clock;
  PaceWindow(BodyPace pace, Clock::time_point start) : pace_(pace), span_start_(start) {}
  void add(std::uint64_t bytes, Clock::time_point now) {
    in_span_ += bytes;
    if (in_span_ >= share()) {
      span_start_ = now;
      in_span_ = 0;
    }
  }
  Clock::time_point deadline() const { return span_start_ + pace_.grace; }
  // The bytes one span must bring, and those it has brought so far.
  std::uint64_t share() const {
    return std::max<std::uint64_t>(1, pace_.min_bytes_per_second * static_cast<std::uint64_t>(pace_.grace.count()) / 1000);
  }
  std::uint64_t in_span() const { return in_span_; }
  const BodyPace& pace() const { return pace_; }

 private:
  BodyPace pace_;
  Clock::time_point span_start_;
  std::uint64_t in_span_ = 0;
};

// What the bodies read whole may take of the disk of their folder: never the last
// BODY_DISK_KEEP_FREE_PERCENT of it, and at most BODY_DISK_KEEP_FREE_MAX_BYTES are kept free, so
// that the operator's saves and the log always have room. A body whose announced length does not
// fit in the room left now is refused (507) before it is read; any body once it grows into it.
inline constexpr std::uint64_t BODY_DISK_KEEP_FREE_PERCENT = 10;
inline constexpr std::uint64_t BODY_DISK_KEEP_FREE_MAX_BYTES = 256ull * 1024 * 1024;
// The last descriptors below the process's limit that a body's file never takes: they stay for
// the connections of the device's own requests (status, small saves) while slow bodies wait.
inline constexpr std::uint64_t BODY_FILE_DESCRIPTOR_RESERVE = 32;

// What a route reads of a request body. A route without one (and a request no route takes)
// reads none: a body sent to it is left unread, the answer says "Connection: close" and the
// connection ends after it, so that no memory is spent on bodies nobody wants.
// A streamed route reads its body itself, piece by piece, through `RequestContext::body_stream`
// (an upload written to disk as it arrives), so the limit bounds the bytes it may read, not the
// memory it takes. A route that reads its body whole gets it in `req.body()` before its handler
// runs, read by the application through the same stream (`whole`), under the large documents'
// turn when it is large.
struct BodyRule {
  std::uint64_t limit = 0;  // the largest body read; 0: the route takes no body
  bool json = false;        // a body must come as application/json (an empty one passes)
  bool streamed = false;    // the server hands the body over unread (`body_stream`)
  bool whole = false;       // the application reads it whole into `req.body()` for the handler
  bool text_refusals = false;  // the route refuses in plain text, not as {ok: false, error}
};
inline constexpr BodyRule NO_BODY{};
// The JSON routes (settings writes, customer documents, result files): a body is refused once it
// reaches MAX_REQUEST_BODY_BYTES.
inline constexpr BodyRule JSON_BODY{MAX_REQUEST_BODY_BYTES - 1, true, true, true};
// The same for a route whose refusals are plain texts: a body the server refuses is answered so too.
inline constexpr BodyRule JSON_BODY_TEXT_REFUSALS{MAX_REQUEST_BODY_BYTES - 1, true, true, true, true};
// The same for a body of any type (a form).
inline constexpr BodyRule LARGE_BODY{MAX_REQUEST_BODY_BYTES - 1, false, true, true};
inline constexpr BodyRule streamed_body(std::uint64_t limit) { return BodyRule{limit, false, true, false}; }

// A streamed body went past its route's limit; the server answers 413 and closes.
class BodyTooLarge : public Error {
 public:
  explicit BodyTooLarge(std::uint64_t limit)
      : Error("Request body too large: at most " + std::to_string(limit) + " bytes are accepted"), limit_(limit) {}
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

// A streamed body could not be read to its end: the client left or went idle. The connection
// ends without an answer.
class BodyReadFailed : public OsError {
 public:
  using OsError::OsError;
};

// A streamed body that is not well-formed HTTP (a bad chunk): the server answers 400 and closes.
class BodyMalformed : public Error {
 public:
  using Error::Error;
};

// A body's trailer fields outgrew the bound of a request head: the server answers 431 and closes.
class BodyTrailerTooLarge : public BodyMalformed {
 public:
  using BodyMalformed::BodyMalformed;
};

// A body that came slower than the server's minimum pace (or stopped coming): the server
// answers 408 and closes. A handler that catches BodyReadFailed to clean up sees it as that.
class BodyTooSlow : public BodyReadFailed {
 public:
  using BodyReadFailed::BodyReadFailed;
};

// A body read whole could not be kept for want of room on the disk (or in the user's quota):
// the server answers 507 and closes, and nothing of the body stays behind.
class BodyNotStored : public OsError {
 public:
  using OsError::OsError;
};

// A body read whole could not get a file for want of descriptors (or because the last ones are
// kept for the device's own requests): the server answers 503 and closes.
class BodyNoDescriptor : public OsError {
 public:
  using OsError::OsError;
};

// The room the bodies being received hold on the disk of their folder, ahead of writing it: the
// bodies read whole and the files a streamed route writes (an upload) alike. A body reserves what
// it is about to write before its file takes it (`BodyDiskReservation`), and what is reserved and
// not yet written counts as taken. Loop thread only.
class BodyDiskLedger {
 public:
  // Reserves at least `need` and at most `want` bytes on the disk of `folder`, as many as leave
  // the kept room (BODY_DISK_KEEP_FREE_*) free: how many. Throws BodyNotStored when even `need`
  // would take some of the kept room.
  std::uint64_t reserve(const std::filesystem::path& folder, std::uint64_t need, std::uint64_t want);
  // Throws BodyNotStored as `reserve` would when `bytes` do not fit on the disk of `folder` now;
  // reserves nothing.
  void check(const std::filesystem::path& folder, std::uint64_t bytes) const { room(folder, bytes); }
  // Gives back reserved bytes (written now, or never to be written).
  void release(std::uint64_t bytes) { outstanding_ -= std::min(bytes, outstanding_); }
  std::uint64_t outstanding() const { return outstanding_; }

 private:
  // The bytes that may still be reserved on the disk of `folder`; throws BodyNotStored when they
  // are fewer than `need`.
  std::uint64_t room(const std::filesystem::path& folder, std::uint64_t need) const;

  std::uint64_t outstanding_ = 0;
};

// True when descriptor `fd` lies within the last `reserve` below the process's current soft
// limit (read at each call: it can be changed from outside while the server runs).
bool in_last_descriptors(int fd, std::uint64_t reserve);

// The body of a streamed route as its handler reads it. A handler that answers before the end
// leaves the rest unread, and the connection closes after the answer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads the next bytes of the body into `out` (waits for at least one): how many were read,
  // 0 once the body has ended. Throws BodyTooLarge past the route's limit, BodyMalformed for a
  // body that is not well-formed and BodyReadFailed when the client fails.
  virtual Task<std::size_t> read_some(char* out, std::size_t size) = 0;
  // The whole body has been read.
  virtual bool done() const = 0;
};

class App;

// One request as a handler sees it. A handler answers a response, or writes its answer itself
// and answers none: a file (`send_file`), or a connection it takes over for good (a WebSocket or
// a picture stream), in which case it sets `detached` and the session ends after the handler.
// `stream_owner` keeps the connection alive for work that outlives the handler (a WebSocket's
// writer); the server closes every connection at stop.
struct RequestContext {
  Request& req;
  beast::tcp_stream& stream;
  std::shared_ptr<beast::tcp_stream> stream_owner;
  boost::asio::ip::address peer;
  std::string path;                              // decoded path, without the query
  std::map<std::string, std::string> params;     // the {name} parts of the matched route
  const App& app;
  bool detached = false;                         // the handler owns the connection now
  BodyRule body{};                               // what the matched route reads of a body
  bool has_body = false;                         // the request carries a body (read or not)
  BodyStream* body_stream = nullptr;             // a streamed route's body (an empty one without a body)
  // The large documents' turn, held from the read of a large body read whole until the handler
  // ends (or calls `release_body`).
  std::optional<AsyncMutex::Guard> body_turn{};
  // The share of the memory of bodies in flight, held from the read of a whole body out of its
  // file until the handler ends (or calls `release_body`).
  std::optional<AsyncBudget::Share> body_share{};

  // The first value of a query parameter, or none.
  std::optional<std::string> query(std::string_view name) const;
  // Runs the application's response hooks on headers about to be sent.
  void prepare(ResponseHeader& header) const;
};

// `text` parsed as JSON (`what` names it in a failure): up to ON_LOOP_JSON_BODY_BYTES in place, a
// longer one on `pool` when there is one, so that the thread that asks never waits on a long
// parse. `text` must outlive the wait. On the pool the caller's place in the code (`where`) is the
// kind of work whose share the parse takes.
Task<Json> parse_json_beside(boost::asio::thread_pool* pool, std::string_view text, std::string_view what = {},
                             std::source_location where = std::source_location::current());
// The body of a JSON route (read whole before the handler runs) parsed by `parse_json_beside` on
// the application's file pool, so the loop never waits on its parse. `what` names it in a parse
// failure (ValueError; an empty body is one too).
Task<Json> read_json_body(RequestContext& rc, std::string_view what);
// The same, with an empty body read as an empty object (only for a route where an empty body
// has a meaning of its own, the launch route's "no page" refusal).
Task<Json> read_json_body_or_empty(RequestContext& rc);
// The body of a JSON route as an object, parsed as read_json_body parses it (an empty body is an
// empty object), or none when it is not one.
Task<std::optional<Json>> read_json_object(RequestContext& rc);

// Lets go of a body read whole, for a handler that is done with it and goes on waiting (a file
// dialog): its text and the large documents' turn.
void release_body(RequestContext& rc);

using Handler = std::function<Task<std::optional<Response>>(RequestContext&)>;
// Which connections a closing call takes: true for one whose peer address it names.
using PeerFilter = std::function<bool(const boost::asio::ip::address& peer)>;
// Stands in front of every request: answers a refusal, or none to let the request through.
using Middleware = std::function<std::optional<Response>(const RequestContext&)>;
using ResponseHook = std::function<void(const Request&, ResponseHeader&)>;
using LifecycleHook = std::function<Task<void>(App&)>;

// Answers of the JSON API and plain texts.
Response json_response(const Request& req, http::status status, const Json& body);
Response text_response(const Request& req, http::status status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
Response redirect_response(const Request& req, std::string location);
// {ok: false, error} with the given status.
Response error_response(const Request& req, http::status status, const std::string& error);

// The refusal (400) of a request that opens no WebSocket as RFC 6455 says one opens: not an
// upgrade, or a Sec-WebSocket-Key that is not 16 bytes in base64 (24 characters, the last two
// "="). None for a sound one; the handshake checks the rest (method, version).
std::optional<Response> websocket_upgrade_refusal(const Request& req);

struct StaticFolder {
  std::string prefix;             // "/ui": serves "/ui/..." from `folder`
  std::filesystem::path folder;
  bool listing = false;           // a folder request answers an index (else 403)
  bool follow_links = false;      // links may lead outside the folder (else 404 for those)
};

class App {
 public:
  // Registers one route. `pattern` segments are literal, "{name}" or "{name}.ext" (one
  // segment each); `body` says what it reads of a request body. Registering a method and
  // pattern twice is a programming error and throws.
  void add_route(http::verb method, std::string pattern, Handler handler, BodyRule body = NO_BODY);
  // A static folder route. `must_exist`: the folder must exist now (install folders).
  void add_static(StaticFolder folder, bool must_exist);

  void add_response_hook(ResponseHook hook) { response_hooks_.push_back(std::move(hook)); }
  void add_middleware(Middleware m) { middlewares_.push_back(std::move(m)); }
  void add_startup_hook(LifecycleHook h) { on_startup_.push_back(std::move(h)); }
  // Where `send_file` reads the files it sends (none: on the loop, in small pieces).
  void set_file_pool(boost::asio::thread_pool* pool) { file_pool_ = pool; }
  boost::asio::thread_pool* file_pool() const { return file_pool_; }
  // The one turn of the large bodies read whole, made on first use.
  AsyncMutex& large_document_turn(const boost::asio::any_io_executor& ex) const;
  // The budget of bodies read into memory from their files (LARGE_BODIES_IN_FLIGHT_BYTES).
  AsyncBudget& body_budget(const boost::asio::any_io_executor& ex) const;
  // The disk room held by the bodies read whole.
  BodyDiskLedger& body_disk() const { return body_disk_; }
  // The folder of the files that bodies read whole arrive into (made when missing; the system's
  // temporary folder until one is set).
  void set_body_folder(std::filesystem::path folder);
  const std::filesystem::path& body_folder() const;
  void add_shutdown_hook(LifecycleHook h) { on_shutdown_.push_back(std::move(h)); }

  // The body rule of the route that takes `method` on `path` (none: NO_BODY). Known from the
  // request head, before any body is read.
  BodyRule body_rule(http::verb method, const std::string& path) const;
  // Runs the middlewares on a request whose head has been read (its body not yet): the first
  // refusal, or none to let the request through.
  std::optional<Response> admit(const RequestContext& rc) const;
  // Answers one admitted request (no route: 404; a path without its method: 405). Answers
  // none when the handler took the connection over.
  Task<std::optional<Response>> dispatch(RequestContext& rc) const;
  void run_response_hooks(const Request& req, ResponseHeader& header) const;

  const std::vector<LifecycleHook>& startup_hooks() const { return on_startup_; }
  const std::vector<LifecycleHook>& shutdown_hooks() const { return on_shutdown_; }

  // The registered routes in order, as "METHOD /pattern" (static routes as "static /prefix").
  std::vector<std::string> route_list() const;

 private:
  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    BodyRule body;
  };
  struct Entry {  // one row of the table: a route or a static folder, in registration order
    std::optional<Route> route;
    std::optional<StaticFolder> folder;
  };

  static bool match(const Route& r, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>& params);
  Task<std::optional<Response>> serve_static(RequestContext& rc, const StaticFolder& f) const;

  std::vector<Entry> table_;
  std::vector<ResponseHook> response_hooks_;
  std::vector<Middleware> middlewares_;
  std::vector<LifecycleHook> on_startup_;
  std::vector<LifecycleHook> on_shutdown_;
  boost::asio::thread_pool* file_pool_ = nullptr;
  mutable std::unique_ptr<AsyncMutex> large_document_turn_;  // the loop's only: no lock needed
  mutable std::unique_ptr<AsyncBudget> body_budget_;         // the same
  mutable std::filesystem::path body_folder_;                // made on first use when unset
  mutable BodyDiskLedger body_disk_;                         // the loop's only
};

// Answers with a file as a static file server does: content type from its extension,
// Last-Modified and a strong ETag; If-Match / If-Unmodified-Since that fail answer 412,
// If-None-Match / If-Modified-Since that hold answer 304; one byte range of a GET answers 206 (416
// when it starts past the end; several ranges get the whole file); 404 when it cannot be opened.
// The bytes go out piece by piece, each read on the application's file pool (inline without
// one), so a large file never holds the loop. The session goes on with the next request after.
Task<std::optional<Response>> send_file(RequestContext& rc, const std::filesystem::path& file);

// The content type of a file name by its extension ("application/octet-stream" when unknown).
std::string content_type_for(const std::filesystem::path& file);

// Splits a request target's path into decoded segments; none when the path is not valid
// percent-encoding. "/a//b/" gives {"a", "", "b", ""}.
std::optional<std::vector<std::string>> decode_path_segments(std::string_view path);

// Query text decoded leniently, as browsers and most servers do: "+" is a space (unless
// `plus_as_space` is false, as in a URI's path), a valid %XX escape (either hex case) is its
// byte, and anything else (a bad or cut-off escape such as "%zz", "%4" or a last "%", "|",
// quotes) stays as it was sent, so a route can still answer about the value instead of treating
// it as absent.
std::string lenient_pct_decode(std::string_view s, bool plus_as_space = true);

// Percent-encodes every byte except RFC 3986's unreserved characters (letters, digits, "-", ".",
// "_", "~"), with upper-case hex: "a b/é" gives "a%20b%2F%C3%A9".
std::string pct_encode_unreserved(std::string_view s);

}  // namespace velmora::server
