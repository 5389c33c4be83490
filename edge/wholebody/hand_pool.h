#pragma once
// A small pool of named worker threads for the whole-body backend's hand inference. Jobs are
// run in submission order; shutdown takes no new jobs, drops the queued ones (their futures
// report a broken promise) and waits only for the jobs already running.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::wholebody {

class WorkerPool {
 public:
  // workers threads named `name` (at most 15 characters show).
  WorkerPool(int workers, const std::string& name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; after shutdown the job is dropped and its future reports a broken promise.
  template <class T>
  std::future<T> submit(std::function<T()> job) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    std::future<T> f = task->get_future();
    {
      const std::lock_guard lock(mu_);
      if (!open_) return f;  // the task dies here: broken promise
      queue_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return f;
  }

  // Idempotent. Returns once every worker has ended.
  void shutdown();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool open_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::wholebody
