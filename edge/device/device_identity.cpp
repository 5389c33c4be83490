#include "device/device_identity.h"

#include "platform/device_id.h"

namespace velmora::device {

DeviceIdentity::DeviceIdentity(Reader reader)
    : reader_(reader ? std::move(reader) : Reader([] { return platform::read_device_id(); })) {}

std::string DeviceIdentity::get() {
  std::lock_guard lock(mutex_);  // one read at a time; later callers get its result
  if (cache_) return *cache_;
  std::string id = reader_();
  cache_ = id;
  return id;
}

}  // namespace velmora::device
