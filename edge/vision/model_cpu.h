#pragma once
// CPU time spent inside model invokes, counted for the whole process: every engine runs each
// invoke inside a ModelCpuScope, and a thread that helps an invoke (an inference pool's worker)
// counts its share the same way. The scope reads the calling thread's own CPU clock, so time
// the thread spends waiting or preempted is not counted, and invokes on several threads at once
// add up. An engine's own worker thread, which does nothing but model work and sleeps between
// invokes, counts its whole CPU time instead (ModelWorkerThread). Benchmarks read the total to
// split a frame's CPU into the models and the rest.
#include <time.h>

#include <cstdint>

namespace velmora::vision {

// CPU nanoseconds counted by every ModelCpuScope of the process so far.
std::int64_t model_cpu_ns();

class ModelCpuScope {
 public:
  ModelCpuScope();
  ~ModelCpuScope();
  ModelCpuScope(const ModelCpuScope&) = delete;
  ModelCpuScope& operator=(const ModelCpuScope&) = delete;

 private:
  std::int64_t start_ns_;
};

// Made on an engine's worker thread and kept for the thread's life: the thread's CPU time so
// far is part of model_cpu_ns() whenever that is read.
class ModelWorkerThread {
 public:
  ModelWorkerThread();
  ~ModelWorkerThread();
  ModelWorkerThread(const ModelWorkerThread&) = delete;
  ModelWorkerThread& operator=(const ModelWorkerThread&) = delete;

 private:
  clockid_t clock_{};    // the thread's CPU clock, readable from any thread
  bool listed_ = false;  // read while it runs (else only counted when it ends)
};

}  // namespace velmora::vision
