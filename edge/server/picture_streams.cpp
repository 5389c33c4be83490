/*
 * Keeps the newest encoded image of a picture and sends it to open connections as an endless
 * multipart response. A producer's set wakes the streams waiting in get; each stream remembers the
 * time of the image it sent last and asks for a newer one. Streams that are slower than the
 * producer therefore skip images instead of queueing them. The connection count is raised once the
 * headers are out and has to be lowered on the way out, because it tells the producer whether
 * anyone is watching.
 */
#include "server/picture_streams.h"

#include <chrono>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/pyround.h"
#include "server/connection_bounds.h"
#include "server/ws_hub.h"

namespace velmora::server {

void DiagnosticJPEG::set(ImageBytes jpeg, double ts) {
  jpeg_ = std::move(jpeg);
  ts_ = ts;
  event_.set();
}

Task<std::pair<ImageBytes, double>> DiagnosticJPEG::get(double last_ts, double timeout_s) {
  // The comparison is strict, so an image already sent is not sent again. A new stream passes 0.0
  // and gets a stored image with a positive time at once.
  if (jpeg_ && ts_ > last_ts) co_return std::make_pair(jpeg_, ts_);
  // Without this, the event left set by an earlier image would end the wait immediately.
  event_.clear();
  const bool fired = co_await event_.wait_for(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s)));
  if (!fired) co_return std::make_pair(ImageBytes{}, last_ts);
  // Times are not compared on this path: an image stored during the wait is returned even if its
  // time is earlier than last_ts.
  co_return std::make_pair(jpeg_, ts_);
}

// The count stops at 0. Were it to reach -1, the next add_connection would only bring it back to
// 0, and has_consumers would deny an open stream. A failed exchange reloads n, so the loop tests
// the current count again.
void DiagnosticJPEG::remove_connection() {
  int n = active_connections_.load(std::memory_order_relaxed);
  while (n > 0 && !active_connections_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

std::string compose_part(const std::vector<std::uint8_t>& image, const std::string& content_type,
                         std::optional<std::int64_t> timestamp_ms, std::optional<std::int64_t> sent_ms) {
  // "--frame" has to match the boundary named in the Content-Type header of stream_parts.
  std::string part = "--frame\r\nContent-Type: " + content_type + "\r\n";
  if (timestamp_ms) part += "X-Timestamp: " + std::to_string(*timestamp_ms) + "\r\n";
  if (sent_ms) part += "X-Sent: " + std::to_string(*sent_ms) + "\r\n";
  part += "Content-Length: " + std::to_string(image.size()) + "\r\n\r\n";
  part.append(reinterpret_cast<const char*>(image.data()), image.size());
  part += "\r\n";
  return part;
}

Task<std::optional<Response>> stream_parts(RequestContext& rc, DiagnosticJPEG& source, std::string content_type,
                                           bool stamped, bool sent, std::chrono::milliseconds send_timeout) {
  http::response<http::empty_body> res{http::status::ok, rc.req.version()};
  res.reason("OK");
  res.set(http::field::content_type, "multipart/x-mixed-replace; boundary=frame");
  res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
  res.set(http::field::connection, "keep-alive");
  res.chunked(true);
  rc.prepare(res.base());
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> sr{res};
  if (rc.req.method() == http::verb::head) {
    // The headers a GET would get, and no body: the connection goes on with the next request.
    rc.stream.expires_after(send_timeout);
    co_await http::async_write_header(rc.stream, sr, asio::use_awaitable);
    rc.stream.expires_never();
    co_return std::nullopt;
  }
  rc.detached = true;
  // The stream ends by its send bound or the client leaving: either way what is unsent is dropped
  // at once with a reset.
  reset_on_close(rc.stream.socket());
  rc.stream.expires_after(send_timeout);
  co_await http::async_write_header(rc.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  rc.stream.expires_never();
  // The connection is not counted yet, so there is nothing to take back.
  if (ec) co_return std::nullopt;

  source.add_connection();
  double last_ts = 0.0;
  auto ex = co_await asio::this_coro::executor;
  // A client that leaves while no frame comes would otherwise be noticed only at the next
  // write: watch the connection, and close it when the client closes its side.
  asio::co_spawn(
      ex,
      [owner = rc.stream_owner]() -> Task<void> {
        char sink[512];
        boost::system::error_code rec;
        for (;;) {
          // Whatever the client sends is thrown away; the read is there to end with an error when
          // the connection does. The close that follows makes the sending loop's is_open test or
          // its next write fail.
          co_await owner->socket().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, rec));
          if (rec) break;
        }
        owner->socket().close(rec);
      },
      asio::detached);
  asio::steady_timer pause(ex);
  try {
    for (;;) {
      // The 2 second limit lets a stream without new images come round to the is_open test below.
      auto [data, ts] = co_await source.get(last_ts, 2.0);
      if (!data) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!rc.stream.socket().is_open()) break;
        continue;
      }
      last_ts = ts;
      std::optional<std::int64_t> stamp, sent_at;
      // Seconds to whole milliseconds: 1.5 becomes 1500.
      if (stamped) stamp = py_round_int(ts * 1000.0);
      if (sent) sent_at = wall_ms();
      const std::string part = compose_part(*data, content_type, stamp, sent_at);
      // The bound is set anew for each part and lifted after it, so time spent waiting for an
      // image does not count against the client.
      rc.stream.expires_after(send_timeout);
      co_await asio::async_write(rc.stream, http::make_chunk(asio::buffer(part)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      rc.stream.expires_never();
      if (ec) break;
      co_await asio::post(ex, asio::use_awaitable);  // let the loop serve others between parts
    }
  } catch (...) {
    source.remove_connection();
    throw;
  }
  source.remove_connection();
  // The closing chunk ends the chunked body and is only worth writing while the socket is open.
  if (!rc.stream.socket().is_open()) co_return std::nullopt;
  rc.stream.expires_after(send_timeout);
  co_await asio::async_write(rc.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  rc.stream.expires_never();
  co_return std::nullopt;
}

}  // namespace velmora::server
