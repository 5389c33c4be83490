#pragma once
// The program's one HTTP client, on libcurl: JSON lookups (GET and POST), HEAD requests for a
// file's size, and streamed downloads to a file that resume where an earlier attempt stopped.
// Redirects are followed everywhere. Time limits bound every request: a lookup (a small JSON
// document, a HEAD) must connect and finish within `lookup_timeout`; a download must connect
// within `download_timeout`, keep a minimum rate over every window of that length and, when
// given, end by its deadline. Every body is capped by its kind (`max_answer_bytes`,
// `max_download_bytes`) while it arrives. Used by the update check, the GPU stack download and
// the model downloads; every call blocks, so callers run it on a worker thread, never the loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::platform {

// A request that did not give a usable answer. `status` is the HTTP status when the server
// answered with one outside 2xx, 0 when the transfer itself failed (no connection, a time-out,
// a cut-off body); `timed_out` and `cancelled` say why a transfer stopped early.
class HttpError : public OsError {
 public:
  HttpError(const std::string& message, long status, bool timed_out = false, bool cancelled = false)
      : OsError(message), status_(status), timed_out_(timed_out), cancelled_(cancelled) {}
  long status() const { return status_; }
  bool timed_out() const { return timed_out_; }
  bool cancelled() const { return cancelled_; }

 private:
  long status_;
  bool timed_out_;
  bool cancelled_;
};

// An answer larger than the limit its kind allows, stopped while it arrived (a lookup's body is
// dropped; a download's file holds no more than the limit). Not a network failure: the server
// sent something no caller can use.
class HttpTooLarge : public ValueError {
 public:
  HttpTooLarge(const std::string& message, std::int64_t limit) : ValueError(message), limit_(limit) {}
  std::int64_t limit() const { return limit_; }

 private:
  std::int64_t limit_;
};

struct HttpClientOptions {
  // Connection plus the whole answer of a lookup (JSON documents, HEAD requests).
  std::chrono::milliseconds lookup_timeout{30'000};
  // The largest answer body a lookup accepts; the default fits a JSON document or a listing
  // page of a few MB.
  std::int64_t max_answer_bytes = 8LL << 20;
  // Connection of a download, and the window over which its rate is measured: in every such
  // window at least `min_download_rate` bytes a second must arrive on average (at least one
  // byte when the rate is 0), so a server that stalls or sends a byte now and then is dropped
  // after one window (checked about once a second).
  std::chrono::milliseconds download_timeout{120'000};
  std::int64_t min_download_rate = 1024;
  // The longest a whole download may take, connection included (0: only the rate bounds it).
  std::chrono::milliseconds download_deadline{0};
  // The largest file a download may make (an earlier attempt's part included): a bigger one is
  // refused from its announced length before anything is written, or stopped at the limit.
  std::int64_t max_download_bytes = 4LL << 30;
  long max_redirects = 10;
  // The schemes a redirect may lead to ("https" keeps a client that must stay on TLS there).
  std::string redirect_protocols = "http,https";
  std::string user_agent = "Velmora";
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  // Header names in lower case; of a redirected request, the final answer's headers only.
  std::map<std::string, std::string> headers;
  std::string effective_url;  // where the redirects ended
};

// Where a download stands: bytes of the file on disk so far (an earlier attempt's part
// included) and the file's full size when the server told it.
struct DownloadProgress {
  std::int64_t downloaded = 0;
  std::optional<std::int64_t> total;
};

struct DownloadResult {
  std::int64_t bytes = 0;         // size of the finished file
  std::int64_t resumed_from = 0;  // bytes kept from an earlier attempt (0: downloaded whole)
  long status = 0;                // 200, 206, or 416 when the file was already complete
};

// True for an address the program may fetch from or post to: https, or plain http to a
// loopback host (127.0.0.0/8, localhost, [::1]) for servers on this machine.
bool allowed_url(const std::string& url);
// The words for an address allowed_url refuses, `what` naming where it came from (a setting,
// an offer's field), so that every refusal of one gives the operator the same reason.
std::string refused_address(const std::string& what, const std::string& url);

class HttpClient {
 public:
  using ProgressFn = std::function<void(const DownloadProgress&)>;

  explicit HttpClient(HttpClientOptions options = {});

  // GET with the lookup time-out; throws HttpError on a transfer failure or a status outside
  // 2xx (the answer's body is in the message, shortened), HttpTooLarge for a body over
  // `max_answer_bytes` (every lookup below alike).
  HttpResponse get(const std::string& url, const HttpHeaders& headers = {}) const;
  // GET / POST of JSON; throws HttpError as get() does and ValueError when the answer is not JSON.
  Json get_json(const std::string& url) const;
  Json post_json(const std::string& url, const Json& body) const;
  // POST of JSON that gives the answer whatever its status (for services that explain a
  // refusal in the body); throws HttpError only when the transfer itself fails.
  HttpResponse post_json_answer(const std::string& url, const Json& body) const;
  // HEAD with the lookup time-out: the answer's Content-Length, none when it gave none.
  std::optional<std::int64_t> content_length(const std::string& url) const;

  // Streams `url` into `target`. When `target` already holds bytes (an earlier attempt), asks
  // for the rest only (a Range request) and appends; a server that ignores the range sends the
  // whole file, which then replaces the part. `progress` is called as bytes arrive (from the
  // calling thread). A stop request on `stop` ends the transfer with HttpError(cancelled);
  // whatever arrived stays in `target` for a later resume. Throws HttpError on a failure (the
  // part stays as well; a time-out, a rate below the minimum and the deadline are timed_out),
  // HttpTooLarge for a file over `max_download_bytes`, OsError when `target` cannot be written.
  DownloadResult download(const std::string& url, const std::filesystem::path& target,
                          const ProgressFn& progress = {}, std::stop_token stop = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace velmora::platform
