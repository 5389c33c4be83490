#pragma once
// The whole-body runner's model files, fetched off the body thread. The detector's start calls
// `require`: with every file in place it returns at once; otherwise the files are fetched on a
// thread of their own ("rtmw-fetch") and the start fails at once saying what is being fetched,
// so the body loop goes on with the standard model instead of waiting out a download (up to
// its time-out per file, longer against a host that stalls). One fetch at a time. `cancel` (the
// pipeline's stop) ends the download under way and refuses later ones.
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/errors.h"
#include "wholebody/rtmw_detector.h"

namespace velmora::wholebody {

// The start found the runner's files being fetched.
class FetchUnderWay : public Error {
 public:
  using Error::Error;
};

class RunnerFetch {
 public:
  // What of the runner's files is missing for `params`, as the health names it; none when every
  // file is there.
  using Missing = std::function<std::optional<std::string>(const RunnerParams&)>;
  // Fetches the missing files; the download ends when `stop` is requested. Throws with the
  // reason when the files cannot be had.
  using Fetch = std::function<void(const RunnerParams&, std::stop_token stop)>;

  RunnerFetch(Missing missing, Fetch fetch);
  // Cancels a fetch under way and waits for its thread.
  ~RunnerFetch();
  RunnerFetch(const RunnerFetch&) = delete;
  RunnerFetch& operator=(const RunnerFetch&) = delete;

  // Returns when every file is there. Otherwise throws: the reason the last fetch failed (once:
  // the next call fetches again), or FetchUnderWay naming what is being fetched (a fetch is
  // started when none runs).
  void require(const RunnerParams& params);
  // What is being fetched; none while no fetch runs.
  std::optional<std::string> under_way() const;
  // Ends the download under way; nothing is fetched after this.
  void cancel();

 private:
  Missing missing_;
  Fetch fetch_;
  mutable std::mutex mu_;  // the fields below
  std::optional<std::string> fetching_;
  std::optional<std::string> failed_;
  bool cancelled_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace velmora::wholebody
