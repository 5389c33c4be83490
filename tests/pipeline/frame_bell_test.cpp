// The main loop's wake-up for a new frame: a ring that came after the count the waiter saw ends
// its wait at once, even one that came before the wait began; with no ring the wait lasts its
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pipeline/frame_bell.h"

namespace velmora::pipeline {
namespace {

using std::chrono::steady_clock;

TEST(FrameBell, ARingAfterTheSeenCountEndsTheWait) {
  FrameBell bell;
  const std::uint64_t seen = bell.rung();
  // Rung before the wait: not missed.
  bell.ring();
  auto t0 = steady_clock::now();
  bell.wait_past(seen, 30.0);
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(10));
  // Rung from another thread while waiting.
  const std::uint64_t now_seen = bell.rung();
  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bell.ring();
  });
  t0 = steady_clock::now();
  bell.wait_past(now_seen, 30.0);
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(10));
  ringer.join();
  EXPECT_EQ(bell.rung(), now_seen + 1);
}

TEST(FrameBell, WithNoRingTheWaitLastsItsTime) {
  FrameBell bell;
  const auto t0 = steady_clock::now();
  bell.wait_past(bell.rung(), 0.03);
  EXPECT_GE(steady_clock::now() - t0, std::chrono::milliseconds(29));
}

}  // namespace
}  // namespace velmora::pipeline
