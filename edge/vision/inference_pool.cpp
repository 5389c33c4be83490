#include "vision/inference_pool.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pthreadpool.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "vision/model_cpu.h"

namespace {

constexpr int MAX_DIMS = 6;

// The loop nest of one call: up to six dimensions, each walked in steps of its tile (1 for an
// untiled dimension), the last dimension fastest, as the library's loops nest them.
struct Grid {
  int dims = 0;
  std::array<std::size_t, MAX_DIMS> range{};
  std::array<std::size_t, MAX_DIMS> tile{};
  std::array<std::size_t, MAX_DIMS> steps{};  // tiles along each dimension

  std::size_t tiles() const {
    std::size_t n = 1;
    for (int d = 0; d < dims; ++d) n *= steps[d];
    return n;
  }
};

// Calls the task for one tile: `at` the first index of the tile on each dimension, `size` its
// extent on each (the last tile of a dimension may be short).
using Invoke = void (*)(const void* call, const std::size_t* at, const std::size_t* size);

Grid make_grid(std::initializer_list<std::size_t> ranges, std::initializer_list<std::size_t> tiles) {
  Grid g;
  g.dims = static_cast<int>(ranges.size());
  int d = 0;
  for (std::size_t r : ranges) g.range[d++] = r;
  // The tiles belong to the last dimensions.
  const int first_tiled = g.dims - static_cast<int>(tiles.size());
  for (d = 0; d < g.dims; ++d) g.tile[d] = 1;
  d = first_tiled;
  for (std::size_t t : tiles) g.tile[d++] = std::max<std::size_t>(t, 1);
  for (d = 0; d < g.dims; ++d) g.steps[d] = (g.range[d] + g.tile[d] - 1) / g.tile[d];
  return g;
}

// Runs tiles [begin, end) of the grid in order: the first one's position is worked out by
// division, the rest by stepping the last dimension like an odometer.
void run_tiles(const Grid& g, Invoke invoke, const void* call, std::size_t begin, std::size_t end) {
  if (begin >= end) return;
  std::array<std::size_t, MAX_DIMS> step{};
  std::size_t rest = begin;
  for (int d = g.dims - 1; d >= 0; --d) {
    step[d] = rest % g.steps[d];
    rest /= g.steps[d];
  }
  std::array<std::size_t, MAX_DIMS> at{}, size{};
  for (int d = 0; d < g.dims; ++d) {
    at[d] = step[d] * g.tile[d];
    size[d] = std::min(g.tile[d], g.range[d] - at[d]);
  }
  for (std::size_t n = begin; n < end; ++n) {
    invoke(call, at.data(), size.data());
    for (int d = g.dims - 1; d >= 0; --d) {
      if (++step[d] < g.steps[d]) {
        at[d] += g.tile[d];
        size[d] = std::min(g.tile[d], g.range[d] - at[d]);
        break;
      }
      step[d] = 0;
      at[d] = 0;
      size[d] = std::min(g.tile[d], g.range[d]);
    }
  }
}

// Denormals flushed to zero (and read as zero) on this thread while a call asks so; the
// thread's own setting comes back afterwards.
class DenormalsOff {
 public:
  explicit DenormalsOff(std::uint32_t flags) {
#if defined(__x86_64__) || defined(__i386__)
    if ((flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) != 0) {
      saved_ = _mm_getcsr();
      _mm_setcsr(saved_ | 0x8040u);  // flush-to-zero and denormals-are-zero
      active_ = true;
    }
#else
    (void)flags;
#endif
  }
  ~DenormalsOff() {
#if defined(__x86_64__) || defined(__i386__)
    if (active_) _mm_setcsr(saved_);
#endif
  }
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

 private:
  unsigned saved_ = 0;
  bool active_ = false;
};

// One operator's call, shared between its caller and the workers that help it. Lives on the
// caller's stack; the caller leaves only when every tile is done and no worker holds it.
struct Job {
  const Grid* grid;
  Invoke invoke;
  const void* call;
  std::uint32_t flags;
  std::size_t total;
  std::size_t chunk;                 // tiles claimed at a time
  std::atomic<std::size_t> next{0};  // the first tile not yet claimed
  std::atomic<std::size_t> done{0};  // tiles finished
  int helpers = 0;                   // workers holding the job (under the pool's lock)

  // Claims and runs chunks until none is left.
  void work() {
    DenormalsOff fpu(flags);
    while (true) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= total) return;
      const std::size_t end = std::min(begin + chunk, total);
      run_tiles(*grid, invoke, call, begin, end);
      done.fetch_add(end - begin, std::memory_order_acq_rel);
    }
  }
};

// One pause of a spin-wait.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A caller waiting for the last tiles of its own operator spins this many pauses before it
// sleeps; those tiles are short.
constexpr int CALLER_SPIN = 1000;
// Operators of fewer tiles run on the caller alone: most of these models' operators take tens
// of microseconds, about what it takes to wake a sleeping worker, which then finds the work
// done. Measured on the pipeline benchmark (body, two hands and face at four threads per
// model, against one): every operator to the workers, 1.5x the one-thread CPU or more; from
// 64 tiles up, about 1.5x; from 256 up, about 1.27x, at the same latency.
constexpr std::size_t MIN_TILES_FOR_WORKERS = 256;

}  // namespace

// The pool type the library's calls take (opaque to their callers); this file's own.
struct pthreadpool {
  explicit pthreadpool(std::size_t threads) : threads_count(threads) {
    workers.reserve(threads - 1);
    try {
      for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([this] { worker_loop(); });
    } catch (...) {
      end_workers();  // the ones that did start
      throw;
    }
  }
  ~pthreadpool() { end_workers(); }

  void end_workers() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  void worker_loop() {
    pthread_setname_np(pthread_self(), "inference-pool");
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      work_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      Job* job = jobs.front();
      ++job->helpers;
      lock.unlock();
      // Woken one at a time: a worker that finds chunks enough for one more wakes the next, so
      // an operator the caller finishes alone wakes nobody else.
      if (job->total > job->next.load(std::memory_order_relaxed) + 2 * job->chunk) work_cv.notify_one();
      {
        const velmora::vision::ModelCpuScope counted;  // the caller's scope counts only its own thread
        job->work();
      }
      lock.lock();
      // Every tile of the job is claimed now: the next worker to come looks at the next job.
      if (!jobs.empty() && jobs.front() == job) jobs.pop_front();
      --job->helpers;
      if (job->helpers == 0) done_cv.notify_all();
    }
  }

  // Runs every tile of the grid, on this thread and on the workers that are free.
  void run(const Grid& grid, Invoke invoke, const void* call, std::uint32_t flags) {
    const std::size_t total = grid.tiles();
    if (total == 0) return;
    const std::size_t chunk = std::max<std::size_t>(1, total / (threads_count * 4));
    Job job{&grid, invoke, call, flags, total, chunk};
    // Small operators run on the caller alone: waking a worker costs more than it saves.
    if (total < MIN_TILES_FOR_WORKERS || workers.empty()) {
      job.work();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.push_back(&job);
    }
    work_cv.notify_one();
    job.work();
    // The tiles still running elsewhere are short: a brief spin, then sleep.
    for (int i = 0; i < CALLER_SPIN && job.done.load(std::memory_order_acquire) < total; ++i) spin_pause();
    std::unique_lock<std::mutex> lock(mu);
    if (const auto it = std::find(jobs.begin(), jobs.end(), &job); it != jobs.end()) jobs.erase(it);
    done_cv.wait(lock, [&] { return job.helpers == 0 && job.done.load(std::memory_order_acquire) == total; });
  }

  const std::size_t threads_count;
  std::mutex mu;
  std::condition_variable work_cv;  // a job was posted, or the pool stops
  std::condition_variable done_cv;  // a worker let go of a job
  std::deque<Job*> jobs;            // jobs with tiles perhaps not yet claimed, oldest first
  bool stopping = false;
  std::vector<std::thread> workers;
};

namespace {

// Runs a call on the pool, or on the calling thread when there is none.
void dispatch(pthreadpool_t pool, const Grid& grid, Invoke invoke, const void* call, std::uint32_t flags) {
  if (pool == nullptr || pool->threads_count <= 1) {
    DenormalsOff fpu(flags);
    run_tiles(grid, invoke, call, 0, grid.tiles());
    return;
  }
  pool->run(grid, invoke, call, flags);
}

template <class Task>
struct Call {
  Task fn;
  void* context;
};

}  // namespace

extern "C" {

pthreadpool_t pthreadpool_create(size_t threads_count) {
  if (threads_count == 0) threads_count = std::max(1u, std::thread::hardware_concurrency());
  try {
    return new pthreadpool(threads_count);
  } catch (...) {
    return nullptr;
  }
}

size_t pthreadpool_get_threads_count(pthreadpool_t threadpool) {
  return threadpool == nullptr ? 1 : threadpool->threads_count;
}

void pthreadpool_destroy(pthreadpool_t threadpool) { delete threadpool; }

void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t fn, void* context, size_t range,
                                uint32_t flags) {
  const Call<pthreadpool_task_1d_t> call{fn, context};
  dispatch(pool, make_grid({range}, {}),
           [](const void* c, const std::size_t* at, const std::size_t*) {
             const auto& k = *static_cast<const Call<pthreadpool_task_1d_t>*>(c);
             k.fn(k.context, at[0]);
           },
           &call, flags);
}

void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t fn, void* context,
                                        size_t range, size_t tile, uint32_t flags) {
  const Call<pthreadpool_task_1d_tile_1d_t> call{fn, context};
  dispatch(pool, make_grid({range}, {tile}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_1d_tile_1d_t>*>(c);
             k.fn(k.context, at[0], size[0]);
           },
           &call, flags);
}

void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t fn, void* context, size_t range_i,
                                size_t range_j, uint32_t flags) {
  const Call<pthreadpool_task_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j}, {}),
           [](const void* c, const std::size_t* at, const std::size_t*) {
             const auto& k = *static_cast<const Call<pthreadpool_task_2d_t>*>(c);
             k.fn(k.context, at[0], at[1]);
           },
           &call, flags);
}

void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t tile_j, uint32_t flags) {
  const Call<pthreadpool_task_2d_tile_1d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j}, {tile_j}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_2d_tile_1d_t>*>(c);
             k.fn(k.context, at[0], at[1], size[1]);
           },
           &call, flags);
}

void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t tile_i, size_t tile_j,
                                        uint32_t flags) {
  const Call<pthreadpool_task_2d_tile_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j}, {tile_i, tile_j}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_2d_tile_2d_t>*>(c);
             k.fn(k.context, at[0], at[1], size[0], size[1]);
           },
           &call, flags);
}

void pthreadpool_parallelize_3d(pthreadpool_t pool, pthreadpool_task_3d_t fn, void* context, size_t range_i,
                                size_t range_j, size_t range_k, uint32_t flags) {
  const Call<pthreadpool_task_3d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k}, {}),
           [](const void* c, const std::size_t* at, const std::size_t*) {
             const auto& k = *static_cast<const Call<pthreadpool_task_3d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2]);
           },
           &call, flags);
}

void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t tile_j, size_t tile_k,
                                        uint32_t flags) {
  const Call<pthreadpool_task_3d_tile_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k}, {tile_j, tile_k}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_3d_tile_2d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], size[1], size[2]);
           },
           &call, flags);
}

void pthreadpool_parallelize_4d(pthreadpool_t pool, pthreadpool_task_4d_t fn, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, uint32_t flags) {
  const Call<pthreadpool_task_4d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k, range_l}, {}),
           [](const void* c, const std::size_t* at, const std::size_t*) {
             const auto& k = *static_cast<const Call<pthreadpool_task_4d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], at[3]);
           },
           &call, flags);
}

void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t tile_k,
                                        size_t tile_l, uint32_t flags) {
  const Call<pthreadpool_task_4d_tile_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k, range_l}, {tile_k, tile_l}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_4d_tile_2d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], at[3], size[2], size[3]);
           },
           &call, flags);
}

void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t fn, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, size_t range_m, uint32_t flags) {
  const Call<pthreadpool_task_5d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k, range_l, range_m}, {}),
           [](const void* c, const std::size_t* at, const std::size_t*) {
             const auto& k = *static_cast<const Call<pthreadpool_task_5d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], at[3], at[4]);
           },
           &call, flags);
}

void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                        size_t tile_l, size_t tile_m, uint32_t flags) {
  const Call<pthreadpool_task_5d_tile_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k, range_l, range_m}, {tile_l, tile_m}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_5d_tile_2d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], at[3], at[4], size[3], size[4]);
           },
           &call, flags);
}

void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t fn, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                        size_t range_n, size_t tile_m, size_t tile_n, uint32_t flags) {
  const Call<pthreadpool_task_6d_tile_2d_t> call{fn, context};
  dispatch(pool, make_grid({range_i, range_j, range_k, range_l, range_m, range_n}, {tile_m, tile_n}),
           [](const void* c, const std::size_t* at, const std::size_t* size) {
             const auto& k = *static_cast<const Call<pthreadpool_task_6d_tile_2d_t>*>(c);
             k.fn(k.context, at[0], at[1], at[2], at[3], at[4], at[5], size[4], size[5]);
           },
           &call, flags);
}

}  // extern "C"

namespace velmora::vision {

bool inference_pool_in_use() {
  // The first definition the dynamic linker finds is the one XNNPACK's calls are bound to.
  static const bool ours = [] {
    // (The library's header adds C++ overloads of the same names; these are the C ones.)
    using Tile2d = void (*)(pthreadpool_t, pthreadpool_task_2d_tile_2d_t, void*, size_t, size_t, size_t, size_t,
                            uint32_t);
    using Flat1d = void (*)(pthreadpool_t, pthreadpool_task_1d_t, void*, size_t, uint32_t);
    const std::pair<const char*, void*> mine[] = {
        {"pthreadpool_parallelize_2d_tile_2d", reinterpret_cast<void*>(static_cast<Tile2d>(&pthreadpool_parallelize_2d_tile_2d))},
        {"pthreadpool_parallelize_1d", reinterpret_cast<void*>(static_cast<Flat1d>(&pthreadpool_parallelize_1d))},
        {"pthreadpool_get_threads_count", reinterpret_cast<void*>(&pthreadpool_get_threads_count)},
    };
    for (const auto& [name, address] : mine) {
      if (::dlsym(RTLD_DEFAULT, name) != address) return false;
    }
    return true;
  }();
  return ours;
}

std::shared_ptr<pthreadpool> shared_inference_pool(int threads) {
  static std::mutex mu;
  static std::weak_ptr<pthreadpool> shared;
  if (threads < 2) return nullptr;
  if (!inference_pool_in_use()) {
    static std::once_flag said;
    std::call_once(said, [threads] {
      get_logger("edge.vision")
          ->warn("{} inference threads were asked for, but XNNPACK's thread-pool calls do not reach this "
                 "program's pool; every model runs on its own thread alone",
                 threads);
    });
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (auto pool = shared.lock()) return pool;
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int size = std::min(threads, cores);
  if (size < 2) return nullptr;
  std::shared_ptr<pthreadpool> pool(pthreadpool_create(static_cast<std::size_t>(size)), pthreadpool_destroy);
  if (!pool) {
    get_logger("edge.vision")->warn("Cannot start {} inference threads; every model runs on its own thread alone", size);
    return nullptr;
  }
  shared = pool;
  return pool;
}

}  // namespace velmora::vision
