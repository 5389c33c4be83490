/*
 * Performs HTTP lookups and resumable file downloads over libcurl, with a new handle for each
 * request, so calls on one client share only its fixed options. Lookups go through perform(),
 * which gathers headers and a capped body in memory and turns the outcome into an HttpResponse or
 * an exception. download() instead ties its callbacks to one DownloadState: the body callback
 * opens and fills the file, while the progress callback watches for a stop request, the size and
 * the rate. A callback ends a transfer through its return value and leaves a flag saying why, so
 * those flags must be read before libcurl's own result code.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace velmora::platform {
namespace {

// Runs libcurl's process-wide setup once, even when several threads make their first request
// together. new_handle() calls it before creating a handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks gives an empty string; without this test the substr below would start
  // at npos and throw.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string shorten(const std::string& s, std::size_t n = 200) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

// Collects the headers of the last answer (a redirect's headers are dropped when the next
// status line arrives).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    (*headers)[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // A different count would make libcurl abort the transfer, so lines that hold no header are
  // reported as consumed too.
  return size * n;
}

// A lookup's answer body, refused once it would pass its limit.
struct BodySink {
  std::string body;
  std::int64_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  // Tested before appending, so the body in memory stays within the limit; a body of exactly the
  // limit is accepted.
  if (static_cast<std::int64_t>(sink->body.size() + len) > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, len);
  return len;
}

std::string too_large_text(const char* what, const std::string& url, std::int64_t limit) {
  return std::string(what) + " from " + url + " is larger than the limit of " + std::to_string(limit) +
         " bytes; refused";
}

CurlPtr new_handle(const HttpClientOptions& o, const std::string& url) {
  global_init();
  CurlPtr c(curl_easy_init());
  if (!c) throw HttpError("HTTP client could not start a request (out of memory?)", 0);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not be sound in a program with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, o.max_redirects);
  // Only the web's own schemes, also after a redirect: a server must not be able to send the
  // client to a local file or another protocol.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirect targets only, so a client can start on http and still be held to https
  // from the first redirect on.
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, o.redirect_protocols.c_str());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, o.user_agent.c_str());
  return c;
}

// Connecting gets no allowance of its own: both limits have the same value, and the second covers
// the entire request.
void set_lookup_timeouts(CURL* c, const HttpClientOptions& o) {
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.lookup_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.lookup_timeout.count()));
}

[[noreturn]] void throw_transfer(CURLcode rc, const char* errbuf, const std::string& url, bool cancelled) {
  // The error buffer holds the more detailed text but may stay empty, in which case the general
  // text for the code is used.
  const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError("Download cancelled: " + url, 0, false, true);
  throw HttpError("HTTP request to " + url + " failed: " + why, 0, rc == CURLE_OPERATION_TIMEDOUT);
}

// Redirects are already followed by now, so a 3xx that arrives here, such as a 304, counts as a
// failure like a 4xx or 5xx.
void check_status(long status, const std::string& url, const std::string& body) {
  if (status < 200 || status > 299)
    throw HttpError("HTTP " + std::to_string(status) + " from " + url +
                        (body.empty() ? std::string() : ": " + shorten(body)),
                    status);
}

// Runs a prepared handle and blocks until it ends. With `any_status` the caller gets the answer
// whatever its status; transfer failures and oversized bodies still throw.
HttpResponse perform(CURL* c, const HttpClientOptions& o, const std::string& url, bool any_status = false) {
  HttpResponse r;
  BodySink sink;
  sink.limit = o.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  // Must come before the test of `rc`: when on_body() refuses data, libcurl reports a plain write
  // error, which would hide the real reason.
  if (sink.too_large) throw HttpTooLarge(too_large_text("The answer", url, sink.limit), sink.limit);
  if (rc != CURLE_OK) throw_transfer(rc, errbuf, url, false);
  r.body = std::move(sink.body);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  // The pointer belongs to the handle, so the text is copied before the handle is freed.
  if (eff) r.effective_url = eff;
  if (!any_status) check_status(r.status, url, r.body);
  return r;
}

Json parse_json(const HttpResponse& r, const std::string& url) {
  try {
    return Json::parse(r.body);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError("Answer from " + url + " is not JSON: " + e.what());
  }
}

// The total of a "Content-Range: bytes */N" or "bytes a-b/N" header.
std::optional<std::int64_t> content_range_total(const std::map<std::string, std::string>& headers) {
  const auto it = headers.find("content-range");
  if (it == headers.end()) return std::nullopt;
  const auto slash = it->second.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  try {
    return std::stoll(it->second.substr(slash + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::size_t ERROR_BODY_BYTES = 4096;

// The state of one download while libcurl runs it.
struct DownloadState {
  CURL* curl = nullptr;
  std::filesystem::path target;
  // Size of the file on disk before the transfer; `kept` is how much of it the server's answer
  // lets stand.
  std::int64_t existing = 0;
  std::FILE* file = nullptr;
  // Set by the first body bytes, of an error answer too. Still false after the transfer, it means
  // that no body came.
  bool opened = false;
  long status = 0;
  std::int64_t kept = 0;  // bytes of the part kept (0 once a full answer replaces it)
  std::int64_t written = 0;
  std::string error_body;  // the first bytes of an answer that is not the file
  bool error_cut = false;  // ... and the rest was not read
  std::string write_error;
  std::map<std::string, std::string> headers;
  const HttpClient::ProgressFn* progress = nullptr;
  std::stop_token stop;
  bool cancelled = false;
  std::int64_t max_bytes = 0;  // the largest file allowed, the kept part included
  bool too_large = false;
  // Rate watch: each window must bring at least `window_need` bytes.
  std::chrono::milliseconds window{0};
  std::int64_t window_need = 1;
  std::chrono::steady_clock::time_point window_start;
  curl_off_t window_bytes = 0;
  bool too_slow = false;

  // download() closes the file and clears the pointer itself after the transfer; this covers
  // leaving before that point.
  ~DownloadState() {
    if (file) std::fclose(file);
  }
};

// Whether the answer announces a file over the limit (together with the part it adds to).
bool announced_too_large(DownloadState* s) {
  curl_off_t announced = -1;
  curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  // A 206 announces only the remaining bytes, so the part on disk is added: 3 GiB present and 2
  // GiB announced exceed a limit of 4 GiB. The status is asked from libcurl because `s->status` is
  // not yet set when the progress callback calls this. An unknown length stays -1 and passes;
  // on_download_body() then enforces the limit.
  const std::int64_t kept = status == 206 ? s->existing : 0;
  if ((status == 200 || status == 206) && announced > 0 && kept + static_cast<std::int64_t>(announced) > s->max_bytes) {
    s->too_large = true;
  }
  return s->too_large;
}

// Receives the body piece by piece. The file is opened only at the first piece, when the status is
// known, so an error answer neither creates the file nor alters an existing part. Returning 0 for
// a piece that holds data makes libcurl end the transfer with a write error.
std::size_t on_download_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  const std::size_t len = size * n;
  if (!s->opened) {
    s->opened = true;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
    if (s->status == 206 || s->status == 200) {
      // 206: the rest of the part; 200: the server ignored the range and sends the whole file.
      s->kept = s->status == 206 ? s->existing : 0;
      if (announced_too_large(s)) return 0;  // before the part is touched
      // Appending continues the part after a 206; "wb" empties the file first, so a full answer
      // does not end up behind old bytes.
      s->file = std::fopen(s->target.c_str(), s->status == 206 ? "ab" : "wb");
      if (!s->file) {
        s->write_error = std::error_code(errno, std::generic_category()).message();
        return 0;
      }
    }
  }
  if (!s->file) {
    // An error answer's first bytes tell what went wrong; the rest is not read.
    s->error_body.append(data, std::min<std::size_t>(len, ERROR_BODY_BYTES - s->error_body.size()));
    if (s->error_body.size() < ERROR_BODY_BYTES) return len;
    // Tells download() that the write error libcurl will now report was intended, so that the HTTP
    // status is reported instead.
    s->error_cut = true;
    return 0;
  }
  // Needed besides the announced length, which may be absent. It is tested before writing, so the
  // file does not grow past the limit.
  if (s->kept + s->written + static_cast<std::int64_t>(len) > s->max_bytes) {
    s->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, s->file) != len) {
    s->write_error = std::error_code(errno, std::generic_category()).message();
    return 0;
  }
  s->written += static_cast<std::int64_t>(len);
  return len;
}

// A non-zero return makes libcurl abort the transfer. The stop request is looked at first, so a
// cancelled download is reported as cancelled and not as stalled.
int on_download_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* s = static_cast<DownloadState*>(user);
  if (s->stop.stop_requested()) {
    s->cancelled = true;
    return 1;
  }
  // A length announced over the limit ends the transfer even when no byte of the body follows.
  if (!s->opened && dltotal > 0 && announced_too_large(s)) return 1;
  // The rate over whole windows from the start, the wait for the first answer included: a
  // server that accepts and says nothing, stops, or sends a byte now and then is dropped after
  // one window. libcurl calls here at least once a second while a transfer waits.
  const auto now = std::chrono::steady_clock::now();
  if (now - s->window_start >= s->window) {
    // `dlnow` counts from the start of the transfer, so a window's share is a difference. With
    // 122880 bytes needed, going from 300000 to 400000 brings 100000 and ends the download.
    if (dlnow - s->window_bytes < s->window_need) {
      s->too_slow = true;
      return 1;
    }
    s->window_start = now;
    s->window_bytes = dlnow;
  }
  // Nothing is reported until the file is open, so the bytes of an error answer do not show up as
  // progress.
  if (s->progress && *s->progress && s->opened && s->file) {
    DownloadProgress p;
    // libcurl counts this transfer alone. With 100 bytes kept, 50 received and 400 expected, the
    // report is 150 of 500.
    p.downloaded = s->kept + static_cast<std::int64_t>(dlnow);
    if (dltotal > 0) p.total = s->kept + static_cast<std::int64_t>(dltotal);
    (*s->progress)(p);
  }
  return 0;
}

}  // namespace

bool allowed_url(const std::string& url) {
  const std::string l = lower(url);
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  if (l.rfind("http://", 0) != 0) return false;
  const std::string rest = l.substr(7);
  const std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return false;
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    // Keeps the brackets and drops a port, so "[::1]:8080" becomes "[::1]". Without a closing
    // bracket, npos + 1 wraps to 0 and the name becomes empty, which is refused.
    name = name.substr(0, name.find(']') + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (name == "localhost" || name == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string refused_address(const std::string& what, const std::string& url) {
  return what + " must be an https address (plain http only to this machine: localhost, 127.x.x.x or [::1]), not '" +
         url + "'";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers) const {
  CurlPtr c = new_handle(options_, url);
  set_lookup_timeouts(c.get(), options_);
  SlistPtr list;
  for (const auto& [k, v] : headers) {
    curl_slist* next = curl_slist_append(list.get(), (k + ": " + v).c_str());
    // Appending returns the head of the same list, so ownership is released first; reset() alone
    // would free the list it is about to hold.
    list.release();
    list.reset(next);
  }
  // libcurl does not copy the list, so `list` has to live until perform() returns.
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  return perform(c.get(), options_, url);
}

Json HttpClient::get_json(const std::string& url) const {
  return parse_json(get(url, {{"Accept", "application/json"}}), url);
}

namespace {

// A POST of `payload` as JSON, redirects keeping the method.
HttpResponse post_json_request(const HttpClientOptions& o, const std::string& url, const std::string& payload,
                               bool any_status) {
  CurlPtr c = new_handle(o, url);
  set_lookup_timeouts(c.get(), o);
  SlistPtr list(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_slist* next = curl_slist_append(list.get(), "Accept: application/json");
  list.release();
  list.reset(next);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  // libcurl keeps only the pointer, so `payload` must outlive the transfer. The callers' temporary
  // from dump() does, as it lives to the end of their full expression.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // Keep POST after a 301/302/303 redirect instead of turning it into a GET.
  curl_easy_setopt(c.get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  return perform(c.get(), o, url, any_status);
}

}  // namespace

Json HttpClient::post_json(const std::string& url, const Json& body) const {
  return parse_json(post_json_request(options_, url, body.dump(), false), url);
}

HttpResponse HttpClient::post_json_answer(const std::string& url, const Json& body) const {
  return post_json_request(options_, url, body.dump(), true);
}

std::optional<std::int64_t> HttpClient::content_length(const std::string& url) const {
  CurlPtr c = new_handle(options_, url);
  set_lookup_timeouts(c.get(), options_);
  // Turns the request into a HEAD: the headers arrive as for a GET, but no body follows.
  curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  const HttpResponse r = perform(c.get(), options_, url);
  const auto it = r.headers.find("content-length");
  if (it == r.headers.end()) return std::nullopt;
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DownloadResult HttpClient::download(const std::string& url, const std::filesystem::path& target,
                                    const ProgressFn& progress, std::stop_token stop) const {
  CurlPtr c = new_handle(options_, url);
  DownloadState s;
  s.curl = c.get();
  s.target = target;
  s.progress = &progress;
  s.stop = stop;
  std::error_code ec;
  if (std::filesystem::is_regular_file(target, ec)) s.existing = static_cast<std::int64_t>(std::filesystem::file_size(target, ec));
  // A failed size query returns the largest unsigned value, which the cast turns into -1.
  // Resetting to 0 makes the download start from the beginning.
  if (ec) s.existing = 0;

  const long connect_ms = static_cast<long>(options_.download_timeout.count());
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // Without a deadline no total limit is set, so a large file may take as long as its rate stays
  // high enough.
  if (options_.download_deadline.count() > 0)
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options_.download_deadline.count()));
  s.max_bytes = options_.max_download_bytes;
  s.window = options_.download_timeout;
  // The rate is per second and the window in milliseconds: 1024 * 120000 / 1000 = 122880 bytes. At
  // least 1 is required, so that a rate of 0 still catches a silent server.
  s.window_need = std::max<std::int64_t>(1, options_.min_download_rate * options_.download_timeout.count() / 1000);
  s.window_start = std::chrono::steady_clock::now();
  // Offsets count from 0, so with 1000 bytes on disk "1000-" asks for everything after them.
  if (s.existing > 0) curl_easy_setopt(c.get(), CURLOPT_RANGE, (std::to_string(s.existing) + "-").c_str());

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &s.headers);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
  // libcurl leaves the progress callback uncalled by default; without this line neither a stop
  // request nor the rate watch would work.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_download_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &s);

  const CURLcode rc = curl_easy_perform(c.get());
  if (s.file) {
    // fwrite may only have filled a buffer, so a full disk can show up as late as here. An earlier
    // write error is kept, being closer to the cause.
    const bool flushed = std::fflush(s.file) == 0;
    std::fclose(s.file);
    s.file = nullptr;
    if (!flushed && s.write_error.empty()) s.write_error = "flush failed";
  }
  // These three causes come before `rc`, since libcurl sees only a callback that gave up;
  // throw_transfer() would report a slow or oversized download aborted in the progress callback as
  // cancelled.
  if (!s.write_error.empty()) throw OsError("Cannot write download to " + target.string() + ": " + s.write_error);
  if (s.too_large) throw HttpTooLarge(too_large_text("The download", url, s.max_bytes), s.max_bytes);
  if (s.too_slow)
    throw HttpError("HTTP download from " + url + " stalled: less than " + std::to_string(s.window_need) +
                        " bytes received in " + std::to_string(options_.download_timeout.count()) + " ms",
                    0, true);
  if (rc != CURLE_OK && !s.error_cut) throw_transfer(rc, errbuf, url, s.cancelled);
  // Without a body on_download_body() did not run, so the status has not been read yet.
  if (!s.opened) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &s.status);

  DownloadResult result;
  result.status = s.status;
  if (s.status == 416 && s.existing > 0 && content_range_total(s.headers) == s.existing) {
    // The part on disk is already the whole file.
    result.bytes = s.existing;
    result.resumed_from = s.existing;
    if (progress) progress(DownloadProgress{result.bytes, result.bytes});
    return result;
  }
  check_status(s.status, url, s.error_body);
  if (!s.opened) {
    // A 2xx answer with an empty body: the file is empty (or, on 206, the part was complete).
    if (s.status == 200) {
      // Opening for writing creates the file or empties an old part, so the disk matches the empty
      // answer.
      std::FILE* f = std::fopen(target.c_str(), "wb");
      if (!f) throw OsError("Cannot write download to " + target.string());
      std::fclose(f);
    }
    s.kept = s.status == 206 ? s.existing : 0;
  }
  result.resumed_from = s.kept;
  result.bytes = s.kept + s.written;
  if (progress) progress(DownloadProgress{result.bytes, result.bytes});
  return result;
}

}  // namespace velmora::platform
