#include "vision/model_cpu.h"

#include <time.h>

#include <atomic>

namespace velmora::vision {
namespace {

std::atomic<std::int64_t> g_model_cpu_ns{0};

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::int64_t model_cpu_ns() { return g_model_cpu_ns.load(std::memory_order_relaxed); }

ModelCpuScope::ModelCpuScope() : start_ns_(thread_cpu_ns()) {}

ModelCpuScope::~ModelCpuScope() {
  g_model_cpu_ns.fetch_add(thread_cpu_ns() - start_ns_, std::memory_order_relaxed);
}

}  // namespace velmora::vision
