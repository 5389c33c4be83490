#pragma once
// The machine's name towards the backend: its SMBIOS system UUID (platform/device_id.h), read on
// first use and then kept for the process. The read is a SharedRead (core/shared_read.h): on a
// thread of its own, one at a time, everyone who asks while it runs gets its answer, and nobody
// holds the event loop or a worker while it lasts (the reader may take up to its 5 s limit). A failed read is kept for
// FAILURE_KEPT, so a hanging or missing dmidecode costs one read in that time, not one per
// request; the next request after that reads again. Callers that send the id (the update
// check-in, feedback) let a failure end their request with its reason.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/async_primitives.h"
#include "core/shared_read.h"

namespace velmora::device {

class DeviceIdentity {
 public:
  using Reader = std::function<std::string()>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds FAILURE_KEPT{30};

  // What a read ended with: the id, or why there is none.
  struct Answer {
    std::optional<std::string> id;
    std::string error;
  };
  using Done = std::function<void(const Answer&)>;

  // The real reader (sudo -n /usr/sbin/dmidecode) unless tests give their own; `now` is the
  // clock that ages a failure (the steady clock unless tests give their own).
  explicit DeviceIdentity(Reader reader = {}, std::function<Clock::time_point()> now = {});
  // Waits for a read under way (its reader's time limit bounds it).
  ~DeviceIdentity();
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;

  // The id once read, or a failure while it is kept; none while a read is due or under way.
  std::optional<Answer> known() const;
  // Hands the answer to `done`: at once on this thread when it is known, else when the read
  // under way ends (one is started when none is), on the reading thread.
  void request(Done done);
  // Waits on this thread for the answer: the id, or OsError with the reason.
  std::string get();
  std::optional<std::string> cached() const;

 private:
  friend Task<std::optional<Answer>> await_identity(DeviceIdentity&, std::chrono::steady_clock::duration);

  std::optional<Answer> known_locked() const;
  // One read, on the reading thread: its answer, kept before anyone is told.
  Answer read();

  Reader reader_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
  std::optional<std::string> failure_;
  Clock::time_point failed_at_{};
  // Last: it waits for the read under way when it goes, which touches the fields above.
  SharedRead<Answer> read_;
};

// What an answer without an id says while the read is still under way.
inline constexpr const char* IDENTITY_STILL_READING =
    "The machine's identity is still being read (its reader has not answered yet); ask again in a moment.";

// The identity's answer on the caller's executor, holding no thread while the read runs; none
// when it has not come within `limit`.
Task<std::optional<DeviceIdentity::Answer>> await_identity(DeviceIdentity& identity, std::chrono::steady_clock::duration limit);

}  // namespace velmora::device
