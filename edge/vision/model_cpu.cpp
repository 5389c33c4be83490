#include "vision/model_cpu.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace velmora::vision {
namespace {

std::atomic<std::int64_t> g_model_cpu_ns{0};

std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t thread_cpu_ns() { return cpu_ns(CLOCK_THREAD_CPUTIME_ID); }

// The CPU clocks of the worker threads alive now; a worker leaves with its time added to the
// total, under the same lock, so no reader sees its time twice or not at all.
std::mutex g_workers_mu;
std::vector<clockid_t> g_workers;

}  // namespace

std::int64_t model_cpu_ns() {
  std::lock_guard lock(g_workers_mu);
  std::int64_t total = g_model_cpu_ns.load(std::memory_order_relaxed);
  for (clockid_t clock : g_workers) total += cpu_ns(clock);
  return total;
}

ModelCpuScope::ModelCpuScope() : start_ns_(thread_cpu_ns()) {}

ModelCpuScope::~ModelCpuScope() {
  g_model_cpu_ns.fetch_add(thread_cpu_ns() - start_ns_, std::memory_order_relaxed);
}

ModelWorkerThread::ModelWorkerThread() {
  if (pthread_getcpuclockid(pthread_self(), &clock_) != 0) return;
  std::lock_guard lock(g_workers_mu);
  g_workers.push_back(clock_);
  listed_ = true;
}

ModelWorkerThread::~ModelWorkerThread() {
  std::lock_guard lock(g_workers_mu);
  g_model_cpu_ns.fetch_add(thread_cpu_ns(), std::memory_order_relaxed);
  if (listed_) g_workers.erase(std::find(g_workers.begin(), g_workers.end(), clock_));
}

}  // namespace velmora::vision
