#include "shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shellctl/devtools_client.h"

namespace velmora::shell {
namespace {

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::uint64_t tick_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void Shell::stop_frames() {
  if (frames_) frames_->stop();  // the worker is the sender's only other user
}

asio::awaitable<void> Shell::start_screencast() {
  // Started once the first page has loaded: during a navigation that changes the renderer the
  // engine refuses it. It then runs for the life of the page, across later navigations.
  screencast_on_ = true;
  try {
    Json cast{{"format", "png"}, {"maxWidth", opt_.width}, {"maxHeight", opt_.height}, {"everyNthFrame", 1}};
    co_await page("Page.startScreencast", std::move(cast));
  } catch (const std::exception& e) {
    screencast_on_ = false;  // tried again at the next load end
    if (std::getenv("VELMORA_SHELL_DEBUG")) std::fprintf(stderr, "Page.startScreencast failed: %s\n", e.what());
  }
}

void Shell::on_screencast_frame(const Json& params) {
  const int cast_session = params.value("sessionId", 0);
  const double ts = params.contains("metadata") ? params["metadata"].value("timestamp", 0.0) : 0.0;
  FrameJob job;
  job.png_base64 = params.value("data", "");
  job.timestamp_us = ts > 0 ? static_cast<std::int64_t>(ts * 1e6) : wall_us();
  if (frames_) frames_->submit(std::move(job));
  // The engine sends the next frame only after this one is acknowledged: the acknowledgement
  // waits out the rest of the frame interval, which holds the rate at --fps at most.
  const auto interval = std::chrono::microseconds(opt_.fps > 0 ? 1000000 / opt_.fps : 0);
  const auto now = std::chrono::steady_clock::now();
  const auto due = std::max(now, last_ack_ + interval);
  last_ack_ = due;
  if (!ack_timer_) ack_timer_ = std::make_unique<asio::steady_timer>(io_);
  ack_timer_->expires_at(due);
  ack_timer_->async_wait([this, cast_session](const boost::system::error_code& ec) {
    if (!ec && browser_ && !closing_) page_detached("Page.screencastFrameAck", Json{{"sessionId", cast_session}});
  });
}

asio::awaitable<void> Shell::shot_capture() {
  // The shot's paint: the engine paints the view afresh for it, also on a still page. A shot
  // asked for while that paint is under way replaces the one waiting, which is never answered.
  // A screencast frame is no shot's paint: it may have been painted before the command came.
  shot_capturing_ = true;
  try {
    Json params{{"format", "png"}};
    const Json r = co_await page("Page.captureScreenshot", std::move(params));
    if (pending_shot_) {
      ShotJob job{r.value("data", ""), std::move(*pending_shot_)};
      pending_shot_.reset();
      if (frames_) frames_->submit(std::move(job));
    }
  } catch (const std::exception&) {
    if (pending_shot_) {
      write_reply(pending_shot_->id, false, "AddBitmap failed");
      pending_shot_.reset();
    }
  }
  shot_capturing_ = false;
}

void Shell::count_frame() {
  // Every frame here came through CPU memory (decoded from the engine's screencast).
  if (const auto r = stats_.count(true, tick_ms())) write_event("stats", Json{{"fps", r->fps}, {"path", r->path}});
}

}  // namespace velmora::shell
