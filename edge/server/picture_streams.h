#pragma once
// Latest-frame buffers and the multipart picture streams. Each picture (Camera Setup view,
// content camera, body mask, bench diagnostic overlay) has one `DiagnosticJPEG` holding only the
// newest encoded image and its capture time; every open stream of that picture sends from it.
// An open stream is what turns the picture's producer on: the pipeline asks `has_consumers`
// before it makes a picture, and the last close turns it off again.
//
// Threads: `set`, `get` and the streams run on the event loop; `has_consumers` is read by the
// pipeline's threads (an atomic count).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/printed.h"
#include "server/web_app.h"

namespace velmora::server {

// Encoded image bytes, shared by every stream that sends them, never changed once stored.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class DiagnosticJPEG {
 public:
  explicit DiagnosticJPEG(asio::any_io_executor loop) : event_(std::move(loop)) {}

  bool has_consumers() const { return active_connections_.load(std::memory_order_relaxed) > 0; }
  int active_connections() const { return active_connections_.load(std::memory_order_relaxed); }

  // Stores the newest image (`ts`: capture time in seconds since the epoch) and wakes every
  // stream waiting for it.
  void set(ImageBytes jpeg, double ts);

  // The stored image when it is newer than `last_ts`; else waits up to `timeout_s` for the next
  // `set` and answers what is stored then; (none, last_ts) when nothing came.
  Task<std::pair<ImageBytes, double>> get(double last_ts, double timeout_s = 2.0);

  void add_connection() { active_connections_.fetch_add(1, std::memory_order_relaxed); }
  void remove_connection();

 private:
  ImageBytes jpeg_;
  double ts_ = 0.0;
  AsyncEvent event_;
  std::atomic<int> active_connections_{0};
};

// The mask form the mask streams ask for; one value for the whole server.
class MaskMode {
 public:
  std::string get() const { return raw_.load(std::memory_order_relaxed) ? "raw" : "clean"; }
  void set(const std::string& mode) { raw_.store(mode == "raw", std::memory_order_relaxed); }

 private:
  std::atomic<bool> raw_{false};
};

// Serves one picture stream on the request's connection until the client leaves or the server
// stops: multipart/x-mixed-replace parts of the newest frame, each sent once. `stamped` adds
// X-Timestamp (capture time), `sent` adds X-Sent (the moment the part is composed). A client
// that takes no part for `send_timeout` (it stopped reading) loses its connection, so that it
// holds neither a descriptor nor the picture's producer. HEAD answers the headers only.
// `content_type` is taken by value: the stream outlives the expression that starts it.
Task<std::optional<Response>> stream_parts(RequestContext& rc, DiagnosticJPEG& source, std::string content_type,
                                           bool stamped = false, bool sent = false,
                                           std::chrono::milliseconds send_timeout = SEND_TIMEOUT);

// One part as it goes on the wire (for `stream_parts` and its tests).
std::string compose_part(const std::vector<std::uint8_t>& image, const std::string& content_type,
                         std::optional<std::int64_t> timestamp_ms, std::optional<std::int64_t> sent_ms);

// A value from a request in an error text ('raw', "it's", 'a\n'), cut when long: core/printed.h.
using velmora::quoted_literal;

}  // namespace velmora::server
