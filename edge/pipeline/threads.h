#pragma once
// The pipeline's threads: named threads whose body errors are logged once ("THREAD DIED") and
// that can be joined with a time limit, and the fixed-size inference pools.
//
// A thread that does not end within its join is left running (detached), never killed: its body
// keeps alive, through its own shared pointers, everything it uses, so nothing is closed under
// it; it ends at its next look at the stop event.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::pipeline {

// Logs an error that ended a thread: "THREAD DIED: <name>\n<error>". Never throws.
void thread_died(const std::string& thread_name, const std::string& error_text);

class PipelineThread {
 public:
  // Starts `body` on a new thread named `name` (the system's thread name is cut to 15
  // characters). An error escaping `body` is logged by thread_died and ends the thread.
  static std::shared_ptr<PipelineThread> start(std::string name, std::function<void()> body);
  ~PipelineThread();
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  const std::string& name() const { return name_; }
  // True from start until the body has returned.
  bool running() const;
  // The error that ended the body ("<type>: <message>"), none while it runs or when it returned.
  std::optional<std::string> error() const;
  // Waits up to `seconds` for the body to return; true when it has (the thread is then
  // joined). On a timeout the thread is left to end on its own.
  bool join_for(double seconds);

 private:
  explicit PipelineThread(std::string name) : name_(std::move(name)) {}
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> error;  // what ended the body, set before done
  };
  std::string name_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::thread thread_;
  std::mutex join_mu_;
};

// A fixed number of worker threads taking jobs in order. shutdown() refuses new work and lets
// the workers end after the job in hand, without waiting for them.
class WorkerPool {
 public:
  WorkerPool(int workers, std::string name_prefix);
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; the future carries its result or its error. After shutdown the future holds
  // an error saying the pool is shut.
  template <class F>
  auto submit(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> fut = task->get_future();
    if (!enqueue([task] { (*task)(); })) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(std::runtime_error("the inference pool is shut down")));
      return refused.get_future();
    }
    return fut;
  }

  void shutdown();
  bool is_shut() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool shut = false;
  };
  bool enqueue(std::function<void()> job);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::pipeline
