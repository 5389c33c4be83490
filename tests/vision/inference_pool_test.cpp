// The process's inference pool behind XNNPACK's thread-pool calls: every call form visits each
// tile exactly once with the right extents, on a pool shared by several calling threads and on
// the calling thread alone; denormals are flushed while the tiles run when asked and the
// caller's setting comes back; idle workers sleep. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <pthreadpool.h>
#include <time.h>
#include <xmmintrin.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vision/inference_pool.h"

namespace velmora::vision {
namespace {

// Counts how often each point of a box of up to six dimensions was covered by a tile.
struct Coverage {
  std::vector<std::size_t> range;
  std::vector<std::atomic<int>> count;
  std::atomic<bool> bad_extent{false};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_elsewhere{false};  // a tile ran on a thread other than the caller's

  explicit Coverage(std::vector<std::size_t> r) : range(std::move(r)), count(volume(range)) {}
  static std::size_t volume(const std::vector<std::size_t>& r) {
    std::size_t v = 1;
    for (std::size_t x : r) v *= x;
    return v;
  }
  // A tile starting at `at` with `size` on each dimension (1 where untiled); `tile` is the
  // tile the call asked for (0 where untiled), against which the extent is checked.
  void mark(const std::vector<std::size_t>& at, const std::vector<std::size_t>& size,
            const std::vector<std::size_t>& tile) {
    for (std::size_t d = 0; d < range.size(); ++d) {
      const std::size_t want = tile[d] == 0 ? 1 : std::min(tile[d], range[d] - at[d]);
      if (at[d] >= range[d] || size[d] != want || (tile[d] != 0 && at[d] % tile[d] != 0)) bad_extent = true;
    }
    if (bad_extent) return;
    if (std::this_thread::get_id() != caller) ran_elsewhere = true;
    std::vector<std::size_t> p = at;
    while (true) {
      std::size_t flat = 0;
      for (std::size_t d = 0; d < range.size(); ++d) flat = flat * range[d] + p[d];
      count[flat].fetch_add(1, std::memory_order_relaxed);
      std::size_t d = range.size();
      while (d-- > 0) {
        if (++p[d] < at[d] + size[d]) break;
        p[d] = at[d];
      }
      if (d == static_cast<std::size_t>(-1)) return;
    }
  }
  bool each_once() const {
    for (const auto& c : count) {
      if (c.load() != 1) return false;
    }
    return true;
  }
};

// Each form has a few hundred tiles: enough for the pool to hand them to its workers.
struct Form {
  const char* name;
  std::vector<std::size_t> range;
  std::vector<std::size_t> tile;  // 0: untiled dimension
  std::function<void(pthreadpool_t, Coverage*)> call;
};

Coverage* cov(void* c) { return static_cast<Coverage*>(c); }

std::vector<Form> forms() {
  const std::uint32_t f = PTHREADPOOL_FLAG_DISABLE_DENORMALS;
  return {
      {"1d", {1500}, {0}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_1d(p, [](void* k, size_t i) { cov(k)->mark({i}, {1}, {0}); }, c, 1500, f);
       }},
      {"1d_tile_1d", {3001}, {7}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_1d_tile_1d(
             p, [](void* k, size_t i, size_t n) { cov(k)->mark({i}, {n}, {7}); }, c, 3001, 7, f);
       }},
      {"2d", {37, 29}, {0, 0}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_2d(p, [](void* k, size_t i, size_t j) { cov(k)->mark({i, j}, {1, 1}, {0, 0}); }, c,
                                    37, 29, f);
       }},
      {"2d_tile_1d", {40, 53}, {0, 5}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_2d_tile_1d(
             p, [](void* k, size_t i, size_t j, size_t nj) { cov(k)->mark({i, j}, {1, nj}, {0, 5}); }, c, 40, 53, 5, f);
       }},
      {"2d_tile_2d", {201, 67}, {4, 9}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_2d_tile_2d(
             p, [](void* k, size_t i, size_t j, size_t ni, size_t nj) { cov(k)->mark({i, j}, {ni, nj}, {4, 9}); }, c,
             201, 67, 4, 9, f);
       }},
      {"3d", {5, 11, 13}, {0, 0, 0}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_3d(
             p, [](void* k, size_t i, size_t j, size_t l) { cov(k)->mark({i, j, l}, {1, 1, 1}, {0, 0, 0}); }, c, 5, 11,
             13, f);
       }},
      {"3d_tile_2d", {6, 35, 41}, {0, 3, 8}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_3d_tile_2d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t nj, size_t nl) {
               cov(k)->mark({i, j, l}, {1, nj, nl}, {0, 3, 8});
             },
             c, 6, 35, 41, 3, 8, f);
       }},
      {"4d", {3, 4, 5, 7}, {0, 0, 0, 0}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_4d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t m) { cov(k)->mark({i, j, l, m}, {1, 1, 1, 1}, {0, 0, 0, 0}); },
             c, 3, 4, 5, 7, f);
       }},
      {"4d_tile_2d", {3, 5, 22, 31}, {0, 0, 4, 6}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_4d_tile_2d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t m, size_t nl, size_t nm) {
               cov(k)->mark({i, j, l, m}, {1, 1, nl, nm}, {0, 0, 4, 6});
             },
             c, 3, 5, 22, 31, 4, 6, f);
       }},
      {"5d", {2, 3, 4, 5, 6}, {0, 0, 0, 0, 0}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_5d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t m, size_t n) {
               cov(k)->mark({i, j, l, m, n}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0});
             },
             c, 2, 3, 4, 5, 6, f);
       }},
      {"5d_tile_2d", {2, 3, 2, 17, 19}, {0, 0, 0, 2, 5}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_5d_tile_2d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t m, size_t n, size_t nm, size_t nn) {
               cov(k)->mark({i, j, l, m, n}, {1, 1, 1, nm, nn}, {0, 0, 0, 2, 5});
             },
             c, 2, 3, 2, 17, 19, 2, 5, f);
       }},
      {"6d_tile_2d", {2, 2, 3, 2, 13, 11}, {0, 0, 0, 0, 3, 4}, [f](pthreadpool_t p, Coverage* c) {
         pthreadpool_parallelize_6d_tile_2d(
             p,
             [](void* k, size_t i, size_t j, size_t l, size_t m, size_t n, size_t o, size_t nn, size_t no) {
               cov(k)->mark({i, j, l, m, n, o}, {1, 1, 1, 1, nn, no}, {0, 0, 0, 0, 3, 4});
             },
             c, 2, 2, 3, 2, 13, 11, 3, 4, f);
       }},
  };
}

TEST(InferencePool, TheLibrarysCallsReachThisPool) {
  ASSERT_TRUE(inference_pool_in_use());
  EXPECT_EQ(shared_inference_pool(1), nullptr);
  const auto pool = shared_inference_pool(3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pthreadpool_get_threads_count(pool.get()), std::min<std::size_t>(3, std::thread::hardware_concurrency()));
  // One pool for the process, whatever size the later runtimes ask for.
  EXPECT_EQ(shared_inference_pool(8), pool);
  EXPECT_EQ(pthreadpool_get_threads_count(nullptr), 1u);
}

TEST(InferencePool, EveryCallFormCoversEachTileOnceFromSeveralThreadsAtOnce) {
  const auto pool = shared_inference_pool(3);
  ASSERT_NE(pool, nullptr);
  bool workers_helped = false;
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    // On the calling thread alone.
    Coverage alone(form.range);
    form.call(nullptr, &alone);
    EXPECT_FALSE(alone.bad_extent);
    EXPECT_TRUE(alone.each_once());
    EXPECT_FALSE(alone.ran_elsewhere);
    // Four callers sharing the pool, several rounds each.
    constexpr int CALLERS = 4, ROUNDS = 5;
    std::vector<std::unique_ptr<Coverage>> runs;
    for (int i = 0; i < CALLERS * ROUNDS; ++i) runs.push_back(std::make_unique<Coverage>(form.range));
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t) {
      callers.emplace_back([&, t] {
        for (int r = 0; r < ROUNDS; ++r) {
          Coverage* run = runs[t * ROUNDS + r].get();
          run->caller = std::this_thread::get_id();
          form.call(pool.get(), run);
        }
      });
    }
    for (auto& c : callers) c.join();
    for (const auto& run : runs) {
      EXPECT_FALSE(run->bad_extent);
      EXPECT_TRUE(run->each_once());
      workers_helped = workers_helped || run->ran_elsewhere;
    }
  }
  // Over some thousands of tiles on a pool of three, the workers took a share.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_TRUE(workers_helped);
  }
}

TEST(InferencePool, DenormalsAreFlushedWhileTheTilesRunAndTheCallersSettingComesBack) {
  const auto pool = shared_inference_pool(3);
  ASSERT_NE(pool, nullptr);
  constexpr unsigned FLUSH = 0x8040u;
  struct Seen {
    std::atomic<int> flushed{0}, not_flushed{0};
  };
  auto task = [](void* s, size_t, size_t) {
    auto& seen = *static_cast<Seen*>(s);
    ((_mm_getcsr() & FLUSH) == FLUSH ? seen.flushed : seen.not_flushed).fetch_add(1);
  };
  const unsigned before = _mm_getcsr();
  for (pthreadpool_t p : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
    Seen asked, not_asked;
    pthreadpool_parallelize_2d(p, task, &asked, 20, 20, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
    pthreadpool_parallelize_2d(p, task, &not_asked, 20, 20, 0);
    EXPECT_EQ(asked.flushed.load(), 400);
    EXPECT_EQ(not_asked.not_flushed.load(), 400);
    EXPECT_EQ(_mm_getcsr(), before);
  }
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(InferencePool, IdleWorkersSleep) {
  const auto pool = shared_inference_pool(4);
  ASSERT_NE(pool, nullptr);
  if (pthreadpool_get_threads_count(pool.get()) < 2) GTEST_SKIP() << "a machine of one core has no workers";
  Coverage c({5000});
  pthreadpool_parallelize_1d(pool.get(), [](void* k, size_t i) { cov(k)->mark({i}, {1}, {0}); }, &c, 5000, 0);
  ASSERT_TRUE(c.each_once());
  // Workers that spun after the call would use the 300 ms below, each of them, in full.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.05);
}

}  // namespace
}  // namespace velmora::vision
