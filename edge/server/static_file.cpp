// A file as the answer, the way a static file server gives it (RFC 9110): a last-modified time and
// a strong entity tag, the conditional requests answered 304 or 412, one byte range answered 206
// (416 when it lies outside the file), and the bytes sent piece by piece, each piece read on the
// worker pool, so that neither a large file (an intro video) nor a slow disk holds the loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/asio/write.hpp>

#include "core/errors.h"
#include "core/text.h"
#include "server/connection_bounds.h"
#include "server/web_app.h"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

// How much of the file one read on the pool takes and one write sends.
constexpr std::size_t PIECE_BYTES = 256 * 1024;

class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); none when it is none.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  const std::string s = py_strip(text);
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// One entity tag of a list: its opaque part (quotes included) and whether it is weak.
struct EntityTag {
  std::string opaque;
  bool weak = false;
};

// The tags of an If-Match / If-None-Match value; "*" gives one tag "*". Malformed members are
// skipped (they match nothing).
std::vector<EntityTag> entity_tags(std::string_view value) {
  std::vector<EntityTag> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') {
      out.push_back({"*", false});
      ++i;
      continue;
    }
    EntityTag tag;
    if (value.compare(i, 2, "W/") == 0) {
      tag.weak = true;
      i += 2;
    }
    if (i < value.size() && value[i] == '"') {
      const std::size_t close = value.find('"', i + 1);
      if (close == std::string_view::npos) break;
      tag.opaque = std::string(value.substr(i, close - i + 1));
      out.push_back(tag);
      i = close + 1;
    } else {
      i = value.find(',', i);  // not a tag: skip to the next member
      if (i == std::string_view::npos) break;
    }
  }
  return out;
}

// Whether a list names the file's (strong) tag: strongly for If-Match, weakly for If-None-Match.
bool tag_listed(std::string_view header, const std::string& etag, bool strong) {
  for (const EntityTag& t : entity_tags(header)) {
    if (t.opaque == "*") return true;
    if (t.opaque == etag && (!strong || !t.weak)) return true;
  }
  return false;
}

// A single byte range of a file of `size` bytes: [first, last], or "unsatisfiable".
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};

std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(s));
}

// The Range header's one range; none when the header is not one valid byte range (then the whole
// file is answered, as a server may ignore what it does not serve: several ranges, other units).
std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size) {
  const std::string h = py_strip(header);
  if (ascii_lower(h.substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string spec = py_strip(std::string_view(h).substr(6));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a = py_strip(std::string_view(spec).substr(0, dash));
  const std::string b = py_strip(std::string_view(spec).substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last b bytes
    const auto n = digits(b);
    if (!n) return std::nullopt;
    if (*n == 0) return ByteRange{0, 0, false};
    // RFC 9110 14.1.1: a non-zero suffix is satisfiable even on an empty file, which no
    // Content-Range can describe; the whole (empty) file is the answer.
    if (size == 0) return std::nullopt;
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  const auto first = digits(a);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = digits(b);
    if (!last || *last < *first) return std::nullopt;
  }
  if (*first >= size) return ByteRange{0, 0, false};
  r.first = *first;
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

// If-Range lets the range through only while the file is the one the client names.
bool range_still_applies(std::string_view if_range, const std::string& etag, std::time_t modified) {
  const std::string v = py_strip(if_range);
  if (v.empty()) return true;
  if (v[0] == '"' || v.rfind("W/", 0) == 0) return v == etag;  // a weak tag never matches here
  const auto date = parse_http_date(v);
  return date && *date == modified;
}

// A 304 carries no body at all (not even a length); the others a short text.
Response bare(const Request& req, http::status status) {
  if (status != http::status::not_modified) {
    return text_response(req, status,
                         std::to_string(static_cast<unsigned>(status)) + ": " + std::string(http::obsolete_reason(status)));
  }
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace

Task<std::optional<Response>> send_file(RequestContext& rc, const fs::path& file) {
  const Request& req = rc.req;
  OpenFile f(file);
  struct stat st {};
  if (f.fd() < 0 || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return text_response(req, http::status::not_found, "404: Not Found");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t modified = st.st_mtim.tv_sec;
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(size));
  const std::string etag = tag;
  const std::string last_modified = http_date(modified);
  const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
  const auto header = [&req](http::field f) -> std::optional<std::string_view> {
    const auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  const auto stamped = [&](Response res) {
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, last_modified);
    return res;
  };

  // The preconditions, in the order RFC 9110 (13.2.2) evaluates them.
  if (const auto if_match = header(http::field::if_match)) {
    if (!tag_listed(*if_match, etag, true)) co_return stamped(bare(req, http::status::precondition_failed));
  } else if (const auto since = header(http::field::if_unmodified_since)) {
    const auto date = parse_http_date(*since);
    if (date && modified > *date) co_return stamped(bare(req, http::status::precondition_failed));
  }
  if (const auto if_none = header(http::field::if_none_match)) {
    if (tag_listed(*if_none, etag, false)) {
      co_return stamped(bare(req, get_or_head ? http::status::not_modified : http::status::precondition_failed));
    }
  } else if (const auto since = header(http::field::if_modified_since); since && get_or_head) {
    const auto date = parse_http_date(*since);
    if (date && modified <= *date) co_return stamped(bare(req, http::status::not_modified));
  }

  // One byte range, for GET only, while If-Range (when sent) still names this file.
  std::optional<ByteRange> range;
  if (req.method() == http::verb::get) {
    if (const auto r = header(http::field::range)) {
      const auto if_range = header(http::field::if_range);
      if (!if_range || range_still_applies(*if_range, etag, modified)) range = byte_range(*r, size);
    }
  }
  if (range && !range->satisfiable) {
    Response res = stamped(bare(req, http::status::range_not_satisfiable));
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_return res;
  }
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t length = range ? range->last - range->first + 1 : size;

  http::response<http::empty_body> head{range ? http::status::partial_content : http::status::ok, req.version()};
  head.set(http::field::content_type, content_type_for(file));
  head.set(http::field::accept_ranges, "bytes");
  head.set(http::field::etag, etag);
  head.set(http::field::last_modified, last_modified);
  if (range) {
    head.set(http::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                             std::to_string(range->last) + "/" + std::to_string(size));
  }
  head.content_length(length);
  head.keep_alive(req.keep_alive());
  rc.prepare(head.base());
  http::response_serializer<http::empty_body> sr{head};
  // A client that stops taking the file is let go by the send bound with a reset: what it did not
  // take is dropped at once instead of staying with the kernel.
  reset_on_close(rc.stream.socket());
  rc.stream.expires_after(SEND_TIMEOUT);
  co_await http::async_write_header(rc.stream, sr, asio::use_awaitable);
  rc.stream.expires_never();
  if (req.method() == http::verb::head) {
    reset_on_close(rc.stream.socket(), false);
    co_return std::nullopt;
  }

  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, std::max<std::uint64_t>(length, 1))));
  asio::thread_pool* pool = rc.app.file_pool();
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - sent));
    const int fd = f.fd();
    const auto offset = static_cast<off_t>(first + sent);
    char* into = buf.data();
    const auto read_piece = [fd, into, want, offset]() -> std::size_t {
      ssize_t n;
      do {
        n = ::pread(fd, into, want, offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw OsError(std::string("could not read the file being sent: ") + std::strerror(errno));
      return static_cast<std::size_t>(n);
    };
    const std::size_t got = pool ? co_await run_blocking(*pool, read_piece) : read_piece();
    // A file that shrank while it was sent cannot fill the length already announced.
    if (got == 0) throw OsError("the file " + file.string() + " ended before its announced length");
    rc.stream.expires_after(SEND_TIMEOUT);
    co_await asio::async_write(rc.stream, asio::buffer(buf.data(), got), asio::use_awaitable);
    rc.stream.expires_never();
    sent += got;
  }
  reset_on_close(rc.stream.socket(), false);
  co_return std::nullopt;
}

}  // namespace velmora::server
