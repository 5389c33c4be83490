#pragma once
// The machine's name towards the backend: its SMBIOS system UUID (platform/device_id.h), read on
// first use and then kept for the process. A failed read is not kept: the next call reads again.
// Callers that send the id (the update check-in, feedback) let a failure end their request.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::device {

class DeviceIdentity {
 public:
  using Reader = std::function<std::string()>;
  // The real reader (sudo -n /usr/sbin/dmidecode) unless tests give their own.
  explicit DeviceIdentity(Reader reader = {});

  // The cached id, or a fresh read (which may take up to the reader's 5 s limit: call it off the
  // event loop); the reader's error passes through and nothing is kept.
  std::string get();
  std::optional<std::string> cached() const {
    std::lock_guard lock(mutex_);
    return cache_;
  }

 private:
  Reader reader_;
  mutable std::mutex mutex_;  // the routes read the id on the worker pool
  std::optional<std::string> cache_;
};

}  // namespace velmora::device
