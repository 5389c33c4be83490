/*
 * Runs at most one model fetch at a time on a background thread and reports its state by throwing
 * from `require`. The thread leaves its outcome in `fetching_` and `failed_`, where the next
 * `require` reads it: a stored failure is thrown once, otherwise the files are looked for again.
 * `mu_` guards those fields, while the fetch itself runs without it.
 */
#include "wholebody/runner_fetch.h"

#include <pthread.h>

#include "core/logging.h"

namespace velmora::wholebody {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.rtmw");
  return logger;
}

}  // namespace

RunnerFetch::RunnerFetch(Missing missing, Fetch fetch) : missing_(std::move(missing)), fetch_(std::move(fetch)) {}

RunnerFetch::~RunnerFetch() {
  cancel();
  std::thread last;
  {
    // The thread is moved out under the lock but joined after its release: it needs `mu_` to
    // record its outcome, so joining inside would deadlock.
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void RunnerFetch::require(const RunnerParams& params) {
  std::unique_lock lock(mu_);
  if (fetching_) throw FetchUnderWay("its model files are being fetched: " + *fetching_);
  if (failed_) {
    const std::string why = *failed_;
    failed_.reset();
    throw Error(why);
  }
  if (cancelled_) throw Error("the pipeline is stopping; its model files are not fetched");
  const std::optional<std::string> missing = missing_(params);
  if (!missing) return;
  // The last fetch's thread has ended (nothing is fetching): it is joined before the next.
  if (thread_.joinable()) thread_.join();
  fetching_ = *missing;
  thread_ = std::thread([this, params] {
    pthread_setname_np(pthread_self(), "rtmw-fetch");
    std::optional<std::string> failed;
    try {
      fetch_(params, stop_.get_token());
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "the model files could not be fetched (unknown error)";
    }
    // A download that the stop ended is no failure: the next start fetches again.
    if (failed && stop_.stop_requested()) {
      log()->info("Fetching the whole-body model files stopped with the pipeline: {}", *failed);
    } else if (failed) {
      log()->error("Fetching the whole-body model files failed: {}", *failed);
    }
    // The last lock this thread takes: once `require` sees `fetching_` empty, the thread only has
    // to return, so joining it under `mu_` cannot deadlock.
    std::lock_guard done(mu_);
    fetching_.reset();
    failed_ = failed;
  });
  log()->info("Fetching the whole-body model files off the body thread: {}", *missing);
  throw FetchUnderWay("its model files are being fetched: " + *missing);
}

std::optional<std::string> RunnerFetch::under_way() const {
  std::lock_guard lock(mu_);
  return fetching_;
}

void RunnerFetch::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  stop_.request_stop();
}

}  // namespace velmora::wholebody
