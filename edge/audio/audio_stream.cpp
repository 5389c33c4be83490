#include "audio/audio_stream.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.h"
#include "core/async_primitives.h"

namespace velmora::audio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A double in the form the pages' header reader expects: the shortest digits that read back
// to the same value, fixed notation from 1e-4 up to below 1e16 (with ".0" on whole values),
// exponent notation with a signed exponent of at least two digits outside that.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (const char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const std::string_view exp_text = s.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() < whole) digits.append(whole - digits.size(), '0');
      out.append(digits, 0, whole);
      out += '.';
      out += digits.size() > whole ? digits.substr(whole) : "0";
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += exp_buf;
}

void append_u16_escape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// A JSON string in ASCII only: non-ASCII characters as \uXXXX (surrogate pairs above U+FFFF),
// bytes that are not valid UTF-8 as U+FFFD.
void append_ascii_string(std::string& out, const std::string& text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            append_u16_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (c >= 0xF5) extra = -1;
    std::uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
    bool ok = extra > 0 && end - p > extra;
    for (int i = 1; ok && i <= extra; ++i) {
      if ((p[i] & 0xC0u) != 0x80u) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i] & 0x3Fu);
      }
    }
    if (ok && ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      append_u16_escape(out, 0xFFFD);
      ++p;
      continue;
    }
    p += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16_escape(out, 0xD800 + (cp >> 10));
      append_u16_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16_escape(out, cp);
    }
  }
  out += '"';
}

// One connection of the stream. The server never acts on what a client sends, but a reader
// runs anyway: it answers the client's closing handshake and notices a client that has left
// while no reading is being sent (a capture without readings sends nothing for ever).
struct StreamConnection {
  explicit StreamConnection(std::shared_ptr<beast::tcp_stream> s) : owner(std::move(s)), ws(*owner) {}
  std::shared_ptr<beast::tcp_stream> owner;
  websocket::stream<beast::tcp_stream&> ws;
  bool closed = false;

  void shut() {
    closed = true;
    beast::error_code ec;
    auto& socket = owner->socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

Task<void> discard_reads(std::shared_ptr<StreamConnection> c) {
  // Read piece by piece into one small buffer: a page's message, however large, is never held.
  std::array<char, 4096> piece;
  beast::error_code ec;
  while (!c->closed) {
    co_await c->ws.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  c->closed = true;
}

// Sends one message; false when the client is gone (or did not take it within the limit, in
// which case its connection is closed).
template <class Buffers>
Task<bool> send(const std::shared_ptr<StreamConnection>& c, const Buffers& buffers, bool binary) {
  asio::steady_timer limit(c->ws.get_executor(), STREAM_SEND_LIMIT);
  std::weak_ptr<StreamConnection> weak = c;
  limit.async_wait([weak](const beast::error_code& ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->shut();
  });
  c->ws.binary(binary);
  beast::error_code ec;
  co_await c->ws.async_write(buffers, asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  if (ec) c->closed = true;
  co_return !ec;
}

// Counts this listener out exactly once, however the conversation ends.
class Subscription {
 public:
  explicit Subscription(AudioInput& capture) : capture_(capture) { capture_.subscribe(); }
  ~Subscription() { capture_.unsubscribe(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  AudioInput& capture_;
};

// A connection's wait for the next reading, on the event loop: a timer that the capture's thread
// cuts short, through a post to the loop, when it publishes a reading. No thread waits for a
// reading that may never come, however many pages listen to a capture that delivers nothing.
class FrameWait {
 public:
  FrameWait(AudioInput& capture, asio::any_io_executor ex)
      : capture_(capture), shared_(std::make_shared<Shared>(std::move(ex))) {
    Shared* raw = shared_.get();
    std::weak_ptr<Shared> weak = shared_;
    // Runs on the capture's thread. `raw` stays valid while listening: the destructor stops
    // listening before it lets go of the shared part. The timer is touched only on the loop.
    id_ = capture_.listen([raw, weak] {
      const std::uint64_t round = raw->armed.exchange(0);
      if (round == 0) return;
      asio::post(raw->ex, [weak, round] {
        const auto s = weak.lock();
        if (s && s->round == round) s->timer.cancel();
      });
    });
  }
  ~FrameWait() { capture_.unlisten(id_); }
  FrameWait(const FrameWait&) = delete;
  FrameWait& operator=(const FrameWait&) = delete;

  // The newest reading once it is newer than `since`: at once when one is held, else after one
  // wait of up to `timeout` that the next publication ends early; none when that wait brought
  // nothing newer.
  Task<std::optional<AudioFrame>> next(std::uint64_t since, std::chrono::steady_clock::duration timeout) {
    if (auto frame = capture_.newest_frame(since)) co_return frame;
    const std::shared_ptr<Shared> s = shared_;
    const std::uint64_t round = ++s->round;
    s->armed.store(round);
    // A reading published between the first look and the arming is seen here.
    if (auto frame = capture_.newest_frame(since)) {
      s->armed.store(0);
      co_return frame;
    }
    s->timer.expires_after(timeout);
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    s->armed.store(0);
    co_return capture_.newest_frame(since);
  }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}
    const asio::any_io_executor ex;
    asio::steady_timer timer;
    std::atomic<std::uint64_t> armed{0};  // the round waiting for a publication, 0 when none
    std::uint64_t round = 0;              // loop only: a late wake of an earlier round is ignored
  };
  AudioInput& capture_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_ = 0;
};

Task<std::optional<server::Response>> stream_session(server::RequestContext& rc, settings::EdgeConfig& cfg,
                                                     AudioInput& capture) {
  if (auto refusal = server::websocket_upgrade_refusal(rc.req)) co_return refusal;
  rc.detached = true;
  auto conn = std::make_shared<StreamConnection>(rc.stream_owner);
  conn->ws.set_option(websocket::stream_base::decorator([&rc](websocket::response_type& res) { rc.prepare(res.base()); }));
  co_await conn->ws.async_accept(rc.req, asio::use_awaitable);

  try {
    const bool enabled = settings::json_truthy(json_at(*cfg.raw(), "audio_input_enabled", cfg.config_path()));
    if (!enabled) {
      const std::string off = stream_error_message("Audio input is off.");
      if (co_await send(conn, asio::buffer(off), false)) {
        beast::error_code ec;
        co_await conn->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      }
      conn->shut();
      co_return std::nullopt;
    }

    Subscription subscription(capture);
    FrameWait frames(capture, conn->ws.get_executor());
    asio::co_spawn(conn->ws.get_executor(), discard_reads(conn), asio::detached);
    std::uint64_t seq = 0;
    while (!conn->closed) {
      const std::optional<AudioFrame> frame = co_await frames.next(seq, STREAM_WAIT);
      if (conn->closed) break;
      if (!frame) {
        const std::optional<std::string> error = capture.state().error;
        if (error && !error->empty()) {
          const std::string text = stream_error_message(*error);
          if (!co_await send(conn, asio::buffer(text), false)) break;
        }
        continue;
      }
      seq = frame->seq;
      const AudioReading& reading = *frame->reading;
      const std::string header = stream_header(reading.scalars);
      const auto n = static_cast<std::uint32_t>(header.size());
      const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
      // The reading is never changed once published, so its buffers go out as they are.
      const std::array<asio::const_buffer, 5> message = {asio::buffer(length), asio::buffer(header),
                                                         asio::buffer(reading.mono), asio::buffer(reading.left),
                                                         asio::buffer(reading.right)};
      if (!co_await send(conn, message, true)) break;
    }
  } catch (...) {
    conn->shut();
    throw;
  }
  conn->shut();
  co_return std::nullopt;
}

}  // namespace

std::string stream_header(const AudioScalars& s) {
  std::string out = "{";
  const std::pair<const char*, double> numbers[] = {{"bass", s.bass}, {"bass_att", s.bass_att}, {"mid", s.mid},
                                                    {"mid_att", s.mid_att}, {"treb", s.treb}, {"treb_att", s.treb_att},
                                                    {"level", s.level}, {"peak", s.peak}};
  for (const auto& [key, value] : numbers) {
    out += '"';
    out += key;
    out += "\": ";
    append_number(out, value);
    out += ", ";
  }
  out += "\"beat\": ";
  out += s.beat ? "true" : "false";
  out += ", \"bpm\": ";
  out += s.bpm ? std::to_string(*s.bpm) : "null";
  out += '}';
  return out;
}

std::string stream_error_message(const std::string& text) {
  std::string out = "{\"error\": ";
  append_ascii_string(out, text);
  out += '}';
  return out;
}

server::Handler audio_stream_handler(settings::EdgeConfig& cfg, AudioInput& capture) {
  return [&cfg, &capture](server::RequestContext& rc) { return stream_session(rc, cfg, capture); };
}

}  // namespace velmora::audio
