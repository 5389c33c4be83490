/*
 * Each worker loops on one mutex-guarded queue, taking a job under the lock and running it
 * outside, until shutdown closes the pool.
 */
#include "wholebody/hand_pool.h"

#include <pthread.h>

namespace velmora::wholebody {

WorkerPool::WorkerPool(int workers, const std::string& name) {
  for (int i = 0; i < workers; ++i) {
    threads_.emplace_back([this, label = name.substr(0, 15)] {
      pthread_setname_np(pthread_self(), label.c_str());
      work();
    });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || !open_; });
      // Tested before the queue, so a closed pool starts nothing more.
      if (!open_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // a packaged task keeps its own exception for the future
  }
}

void WorkerPool::shutdown() {
  // Destroyed outside the lock, since breaking promises wakes threads waiting on those futures.
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(mu_);
    open_ = false;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velmora::wholebody
