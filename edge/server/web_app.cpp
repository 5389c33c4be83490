#include "server/web_app.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url.hpp>

#include "core/errors.h"
#include "server/body_spool.h"

namespace velmora::server {
namespace fs = std::filesystem;
namespace urls = boost::urls;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= pattern.size()) {
    const std::size_t slash = pattern.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    out.emplace_back(pattern.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A segment that may name a file inside a served folder: never "." or "..", never a slash or
// a NUL that decoding brought in (encoded "%2e%2e", "%2f", "%00" end up here as plain text).
bool safe_segment(const std::string& s) {
  return s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> decode_path_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& raw : split_pattern(path)) {
    // Strict: a bad or cut-off escape makes the whole path invalid.
    const auto encoded = urls::make_pct_string_view(raw);
    if (!encoded) return std::nullopt;
    out.push_back(encoded->decode());
  }
  return out;
}

std::string lenient_pct_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the text not yet decoded
  for (std::size_t at = s.find('%');; at = s.find('%', at + 1)) {
    if (at != std::string_view::npos && urls::make_pct_string_view(s.substr(at, 3))) continue;
    // s[run, at) holds only valid escapes: Boost.URL decodes it, and the '%' that starts no
    // valid escape is copied as sent.
    urls::make_pct_string_view(s.substr(run, at - run))
        ->decode(urls::encoding_opts(plus_as_space, false, false), urls::string_token::append_to(out));
    if (at == std::string_view::npos) return out;
    out.push_back('%');
    run = at + 1;
  }
}

std::string pct_encode_unreserved(std::string_view s) { return urls::encode(s, urls::unreserved_chars); }

std::optional<std::string> RequestContext::query(std::string_view name) const {
  std::string_view target(req.target().data(), req.target().size());
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (lenient_pct_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : lenient_pct_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

void RequestContext::prepare(ResponseHeader& header) const { app.run_response_hooks(req, header); }

Response json_response(const Request& req, http::status status, const Json& body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = to_wire(body);
  res.prepare_payload();
  return res;
}

Response text_response(const Request& req, http::status status, std::string body, std::string content_type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response redirect_response(const Request& req, std::string location) {
  Response res{http::status::found, req.version()};
  res.set(http::field::location, location);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = "302: Found";
  res.prepare_payload();
  return res;
}

Response error_response(const Request& req, http::status status, const std::string& error) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = error;
  return json_response(req, status, body);
}

std::optional<Response> websocket_upgrade_refusal(const Request& req) {
  const auto refused = [&req](const std::string& why) {
    return text_response(req, http::status::bad_request, "400: Bad Request\n\n" + why);
  };
  if (!beast::websocket::is_upgrade(req)) return refused("Expected a WebSocket upgrade");
  const std::string_view key = req[http::field::sec_websocket_key];
  const auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (key.size() != 24 || key.substr(22) != "==" || !std::all_of(key.begin(), key.begin() + 22, base64)) {
    return refused("Sec-WebSocket-Key must be 16 bytes in base64");
  }
  return std::nullopt;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".webm", "video/webm"}, {".mp4", "video/mp4"}, {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".pdf", "application/pdf"},
      {".gltf", "model/gltf+json"}, {".glb", "model/gltf-binary"}, {".wasm", "application/wasm"}};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

AsyncMutex& App::large_document_turn(const asio::any_io_executor& ex) const {
  if (!large_document_turn_) large_document_turn_ = std::make_unique<AsyncMutex>(ex);
  return *large_document_turn_;
}

AsyncBudget& App::body_budget(const asio::any_io_executor& ex) const {
  if (!body_budget_) body_budget_ = std::make_unique<AsyncBudget>(ex, LARGE_BODIES_IN_FLIGHT_BYTES);
  return *body_budget_;
}

std::uint64_t BodyDiskLedger::room(const fs::path& folder, std::uint64_t need) const {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    throw OsError("Cannot read the free space of " + folder.string() + ": " + std::strerror(errno));
  }
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  const std::uint64_t size = static_cast<std::uint64_t>(st.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  const std::uint64_t keep = std::min(size / 100 * BODY_DISK_KEEP_FREE_PERCENT, BODY_DISK_KEEP_FREE_MAX_BYTES);
  const std::uint64_t taken = keep + outstanding_;
  if (free < taken || free - taken < need) {
    throw BodyNotStored("The device has no room left to receive the request body: it needs " + std::to_string(need) +
                        " bytes, and of the " + std::to_string(free) + " bytes free, " + std::to_string(keep) +
                        " are kept for saves and logs and " + std::to_string(outstanding_) +
                        " are held by other bodies being received");
  }
  return free - taken;
}

std::uint64_t BodyDiskLedger::reserve(const fs::path& folder, std::uint64_t need, std::uint64_t want) {
  const std::uint64_t granted = std::min(std::max(need, want), room(folder, need));
  outstanding_ += granted;
  return granted;
}

bool in_last_descriptors(int fd, std::uint64_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const std::uint64_t soft = limit.rlim_cur;
  return soft <= reserve || static_cast<std::uint64_t>(fd) >= soft - reserve;
}

void App::set_body_folder(fs::path folder) {
  fs::create_directories(folder);
  body_folder_ = std::move(folder);
}

const fs::path& App::body_folder() const {
  if (body_folder_.empty()) body_folder_ = fs::temp_directory_path();
  return body_folder_;
}

namespace {

// Returns once the client of `stream` has hung up (its side closed or reset): true. A client that
// has sent its next request already cannot be told from one that waits, and is waited for until
// the caller's wait ends (cancelled: false). The session reads nothing meanwhile.
Task<bool> client_leaves(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  char c;
  const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return true;
  asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return false;
}

// Reads the body of a whole-read route into `req.body()` (nothing without one) through a spool:
// a small body in memory, a larger one into its file as it comes, so that no client that is still
// sending holds memory or anyone's turn. Once the whole body is here, a spooled one takes its
// share of the memory of bodies in flight (`rc.body_share`; a client that hangs up meanwhile is
// let go) and is read in; one larger than SMALL_JSON_BODY_BYTES then waits for the large
// documents' turn (`rc.body_turn`). Throws what the body stream throws (BodyTooLarge,
// BodyTooSlow, BodyReadFailed) and BodyNotStored when the disk is full.
Task<void> read_whole_body(RequestContext& rc) {
  if (!rc.body_stream) co_return;
  BodySpool spool(rc.app.body_folder(), rc.app.file_pool(), &rc.app.body_disk());
  // A body whose length is known and does not fit in the disk's room left now is refused before
  // any of it is read; one that fits takes its room as it comes.
  if (const auto announced = announced_length(rc.req)) spool.expect(*announced);
  while (co_await spool.receive(*rc.body_stream) > 0) {
  }
  const auto ex = co_await asio::this_coro::executor;
  if (spool.spilled()) {
    // The share comes through the race with the client's leaving as a pointer: the race keeps
    // its results in optionals, and GCC takes a moved optional share for one read uninitialised.
    AsyncBudget& budget = rc.app.body_budget(ex);
    const std::uint64_t bytes = spool.size();
    const auto take = [&budget, bytes]() -> Task<std::unique_ptr<AsyncBudget::Share>> {
      co_return std::make_unique<AsyncBudget::Share>(co_await budget.take(bytes));
    };
    auto share = co_await (take() || client_leaves(rc.stream));
    if (share.index() == 1) throw BodyReadFailed("The client left while its request body waited for memory");
    rc.body_share.emplace(std::move(*std::get<0>(share)));
  }
  co_await spool.take_into(rc.req.body());
  if (rc.req.body().size() > SMALL_JSON_BODY_BYTES) {
    rc.body_turn.emplace(co_await rc.app.large_document_turn(ex).lock());
  }
}

}  // namespace

Task<Json> parse_json_beside(asio::thread_pool* pool, std::string_view text, std::string_view what,
                             std::source_location where) {
  if (text.size() <= ON_LOOP_JSON_BODY_BYTES || !pool) co_return parse_json(text, what);
  const std::string named(what);
  const auto parse = [text, &named] { return parse_json(text, named); };
  co_return co_await run_blocking(*pool, parse, where);
}

Task<Json> read_json_body(RequestContext& rc, std::string_view what) {
  co_return co_await parse_json_beside(rc.app.file_pool(), rc.req.body(), what);
}

Task<Json> read_json_body_or_empty(RequestContext& rc) {
  if (rc.req.body().empty()) co_return Json::object();
  co_return co_await read_json_body(rc, "the request body");
}

Task<std::optional<Json>> read_json_object(RequestContext& rc) {
  std::optional<Json> out;
  try {
    Json body = co_await read_json_body_or_empty(rc);
    if (body.is_object()) out = std::move(body);
  } catch (const std::exception&) {
    // not an object: none
  }
  co_return out;
}

void release_body(RequestContext& rc) {
  std::string().swap(rc.req.body());
  rc.body_turn.reset();
  rc.body_share.reset();
}

void App::add_route(http::verb method, std::string pattern, Handler handler, BodyRule body) {
  for (const auto& e : table_) {
    if (e.route && e.route->method == method && e.route->pattern == pattern) {
      throw ValueError("route registered twice: " + std::string(http::to_string(method)) + " " + pattern);
    }
  }
  Route r{method, pattern, split_pattern(pattern), std::move(handler), body};
  table_.push_back(Entry{std::move(r), std::nullopt});
}

void App::add_static(StaticFolder folder, bool must_exist) {
  if (must_exist && !fs::is_directory(folder.folder)) {
    throw FileNotFoundError("The folder " + folder.folder.string() + " served at " + folder.prefix +
                            " does not exist. Reinstalling will restore it.");
  }
  table_.push_back(Entry{std::nullopt, std::move(folder)});
}

std::vector<std::string> App::route_list() const {
  std::vector<std::string> out;
  for (const auto& e : table_) {
    if (e.route) out.push_back(std::string(http::to_string(e.route->method)) + " " + e.route->pattern);
    else out.push_back("static " + e.folder->prefix);
  }
  return out;
}

void App::run_response_hooks(const Request& req, ResponseHeader& header) const {
  for (const auto& h : response_hooks_) h(req, header);
}

bool App::match(const Route& r, const std::vector<std::string>& segments, std::map<std::string, std::string>& params) {
  if (r.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& pat = r.segments[i];
    const std::string& seg = segments[i];
    const auto open = pat.find('{');
    if (open == std::string::npos) {
      if (pat != seg) return false;
      continue;
    }
    const auto close = pat.find('}', open);
    const std::string prefix = pat.substr(0, open);
    const std::string suffix = pat.substr(close + 1);
    if (seg.size() <= prefix.size() + suffix.size()) return false;  // the part itself is never empty
    if (seg.compare(0, prefix.size(), prefix) != 0) return false;
    if (seg.compare(seg.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    found[pat.substr(open + 1, close - open - 1)] = seg.substr(prefix.size(), seg.size() - prefix.size() - suffix.size());
  }
  params = std::move(found);
  return true;
}

BodyRule App::body_rule(http::verb method, const std::string& path) const {
  const auto segments = decode_path_segments(path);
  if (!segments) return NO_BODY;
  if (method == http::verb::head) method = http::verb::get;
  for (const auto& e : table_) {
    std::map<std::string, std::string> params;
    if (e.route && e.route->method == method && match(*e.route, *segments, params)) return e.route->body;
    // A static folder takes no body, and a route registered after it for the same path is
    // never reached (dispatch answers from the folder first).
    const StaticFolder* f = e.folder ? &*e.folder : nullptr;
    if (f && method == http::verb::get && path.size() > f->prefix.size() &&
        path.compare(0, f->prefix.size(), f->prefix) == 0 && path[f->prefix.size()] == '/') {
      return NO_BODY;
    }
  }
  return NO_BODY;
}

std::optional<Response> App::admit(const RequestContext& rc) const {
  for (const auto& m : middlewares_) {
    if (auto refusal = m(rc)) return refusal;
  }
  return std::nullopt;
}

Task<std::optional<Response>> App::dispatch(RequestContext& rc) const {
  const auto segments = decode_path_segments(rc.path);
  if (!segments) co_return text_response(rc.req, http::status::bad_request, "400: Bad Request");
  const http::verb method = rc.req.method() == http::verb::head ? http::verb::get : rc.req.method();
  bool path_known = false;
  for (const auto& e : table_) {
    if (e.route) {
      std::map<std::string, std::string> params;
      if (!match(*e.route, *segments, params)) continue;
      path_known = true;
      if (e.route->method != method) continue;
      rc.params = std::move(params);
      // The body and the turn go when the handler ends, however it ends.
      struct Release {
        RequestContext& rc;
        ~Release() { release_body(rc); }
      } release{rc};
      if (e.route->body.whole) co_await read_whole_body(rc);
      co_return co_await e.route->handler(rc);
    }
    const StaticFolder& f = *e.folder;
    if (rc.path.size() > f.prefix.size() && rc.path.compare(0, f.prefix.size(), f.prefix) == 0 &&
        rc.path[f.prefix.size()] == '/') {
      if (method != http::verb::get) {
        path_known = true;
        continue;
      }
      co_return co_await serve_static(rc, f);
    }
  }
  if (path_known) co_return text_response(rc.req, http::status::method_not_allowed, "405: Method Not Allowed");
  co_return text_response(rc.req, http::status::not_found, "404: Not Found");
}

Task<std::optional<Response>> App::serve_static(RequestContext& rc, const StaticFolder& f) const {
  const auto not_found = [&] { return text_response(rc.req, http::status::not_found, "404: Not Found"); };
  // The rest of the path below the prefix, segment by segment, each checked after decoding.
  const auto all = decode_path_segments(rc.path);
  const std::size_t skip = split_pattern(f.prefix).size();
  fs::path file = f.folder;
  std::string shown = f.prefix;
  for (std::size_t i = skip; i < all->size(); ++i) {
    const std::string& seg = (*all)[i];
    if (!safe_segment(seg)) co_return not_found();
    if (seg.empty()) continue;
    file /= seg;
    shown += "/" + seg;
  }
  std::error_code ec;
  const fs::path root_real = fs::canonical(f.folder, ec);
  if (ec) co_return not_found();  // a customer folder that is absent right now
  const fs::path real = fs::canonical(file, ec);
  if (ec) co_return not_found();
  if (!f.follow_links && !is_within(real, root_real)) co_return not_found();
  if (fs::is_directory(real, ec)) {
    if (!f.listing) co_return text_response(rc.req, http::status::forbidden, "403: Forbidden");
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& de : fs::directory_iterator(real, ec)) {
      entries.emplace_back(de.path().filename().string(), de.is_directory());
    }
    std::sort(entries.begin(), entries.end());
    const std::string title = "Index of " + html_escape(shown + "/");
    std::string html = "<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<ul>\n";
    std::string base = rc.path;
    if (base.empty() || base.back() != '/') base += "/";
    for (const auto& [name, is_dir] : entries) {
      html += "<li><a href=\"" + html_escape(base + pct_encode_unreserved(name)) + (is_dir ? "/" : "") + "\">" +
              html_escape(name) + (is_dir ? "/" : "") + "</a></li>\n";
    }
    html += "</ul>\n</body>\n</html>\n";
    co_return text_response(rc.req, http::status::ok, std::move(html), "text/html; charset=utf-8");
  }
  if (!fs::is_regular_file(real, ec)) co_return not_found();
  co_return co_await send_file(rc, real);
}

}  // namespace velmora::server
