/*
 * Runs long-lived bodies and pooled jobs on std::threads, passing both through run_logged so that
 * an escaping exception is logged instead of ending the process. State that a thread shares with
 * its owner sits in a shared_ptr record (Done or Shared) with its own mutex, so either side may go
 * first. Ending is cooperative: join_for gives up after its limit, and shutdown only flags the
 * workers.
 */
#include "pipeline/threads.h"

#include <exception>
#include <stdexcept>
#include <typeinfo>

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>

#include "core/logging.h"

namespace velmora::pipeline {

namespace {
// Linux refuses a name longer than 15 characters plus the terminating null, so it is cut first.
void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc and must be freed after the copy; on failure it is
  // null, which free accepts.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

// Runs a thread body and reports what escapes it; answers it, or none when the body returned.
std::optional<std::string> run_logged(const std::string& name, const std::function<void()>& body) {
  std::string error;
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    error = type_name(e) + ": " + e.what();
  } catch (...) {
    error = "unknown error";
  }
  thread_died(name, error + "\n");
  return error;
}
}  // namespace

void thread_died(const std::string& thread_name, const std::string& error_text) {
  // run_logged calls this outside its own try block, so an exception from the logger would leave
  // the thread function and terminate the process.
  try {
    get_logger("edge.pipeline")->error("THREAD DIED: {}\n{}", thread_name.empty() ? "?" : thread_name, error_text);
  } catch (...) {
  }
}

std::shared_ptr<PipelineThread> PipelineThread::start(std::string name, std::function<void()> body) {
  std::shared_ptr<PipelineThread> t(new PipelineThread(std::move(name)));
  // The thread captures this record and not t, so the PipelineThread can be destroyed while the
  // body still runs.
  auto done = t->done_;
  t->thread_ = std::thread([name = t->name_, body = std::move(body), done]() mutable {
    set_thread_name(name);
    std::optional<std::string> error = run_logged(name, body);
    body = nullptr;  // drop what the body kept alive before the thread is reported as ended
    {
      std::lock_guard lock(done->mu);
      done->error = std::move(error);
      done->done = true;
    }
    done->cv.notify_all();
  });
  return t;
}

PipelineThread::~PipelineThread() {
  std::lock_guard lock(join_mu_);
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

bool PipelineThread::running() const {
  std::lock_guard lock(done_->mu);
  return !done_->done;
}

std::optional<std::string> PipelineThread::error() const {
  std::lock_guard lock(done_->mu);
  return done_->error;
}

bool PipelineThread::join_for(double seconds) {
  // Held through the wait, so a second caller may wait beyond its own limit; once the thread is
  // joined, later calls skip the join and still return true.
  std::lock_guard jl(join_mu_);
  bool done = false;
  {
    std::unique_lock lock(done_->mu);
    done = done_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_->done; });
  }
  if (done) {
    if (thread_.joinable()) thread_.join();
    return true;
  }
  return false;
}

WorkerPool::WorkerPool(int workers, std::string name_prefix) {
  for (int i = 0; i < workers; ++i) {
    std::thread([s = shared_, name = name_prefix + "_" + std::to_string(i)] {
      set_thread_name(name);
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->shut || !s->jobs.empty(); });
          if (s->shut) return;
          job = std::move(s->jobs.front());
          s->jobs.pop_front();
        }
        // Runs outside the lock so that other workers can take jobs meanwhile. An exception in a
        // function given to submit goes to its future, not to this log.
        run_logged(name, job);
      }
    }).detach();
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->shut) return false;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->cv.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  // Declared outside the locked scope so that cancelled jobs, and whatever they captured, are
  // destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->shut = true;
    dropped.swap(shared_->jobs);  // queued work is cancelled; its futures report a broken promise
  }
  shared_->cv.notify_all();
}

bool WorkerPool::is_shut() const {
  std::lock_guard lock(shared_->mu);
  return shared_->shut;
}

}  // namespace velmora::pipeline
