#include "device/device_identity.h"

#include <future>

#include "core/errors.h"
#include "platform/device_id.h"

namespace velmora::device {

DeviceIdentity::DeviceIdentity(Reader reader, std::function<Clock::time_point()> now)
    : reader_(reader ? std::move(reader) : Reader([] { return platform::read_device_id(); })),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })),
      read_([this] { return read(); }, "device-id", SharedRead<Answer>::OnClose::wait_for_read) {}

DeviceIdentity::~DeviceIdentity() = default;

std::optional<DeviceIdentity::Answer> DeviceIdentity::known_locked() const {
  if (id_) return Answer{id_, ""};
  if (failure_ && now_() < failed_at_ + FAILURE_KEPT) return Answer{std::nullopt, *failure_};
  return std::nullopt;
}

std::optional<DeviceIdentity::Answer> DeviceIdentity::known() const {
  std::lock_guard lock(mutex_);
  return known_locked();
}

std::optional<std::string> DeviceIdentity::cached() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void DeviceIdentity::request(Done done) {
  if (auto answer = known()) {
    done(*answer);
    return;
  }
  // The reader catches what it meets: every outcome carries an answer.
  read_.request([done = std::move(done)](const SharedRead<Answer>::Outcome& o) { done(*o.value); });
}

DeviceIdentity::Answer DeviceIdentity::read() {
  {
    // Asked just as the last read kept its answer: that answer, not a read of its own.
    std::lock_guard lock(mutex_);
    if (auto answer = known_locked()) return *answer;
  }
  Answer answer;
  try {
    answer.id = reader_();
  } catch (const std::exception& e) {
    answer.error = e.what();
  } catch (...) {
    answer.error = "the device id could not be read (unknown error)";
  }
  std::lock_guard lock(mutex_);
  if (answer.id) {
    id_ = answer.id;
  } else {
    failure_ = answer.error;
    failed_at_ = now_();
  }
  return answer;
}

std::string DeviceIdentity::get() {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  request([promise](const Answer& a) { promise->set_value(a); });
  const Answer answer = future.get();
  if (!answer.id) throw OsError(answer.error);
  return *answer.id;
}

Task<std::optional<DeviceIdentity::Answer>> await_identity(DeviceIdentity& identity,
                                                           std::chrono::steady_clock::duration limit) {
  if (auto answer = identity.known()) co_return answer;
  const auto outcome = co_await identity.read_.await_outcome(limit);
  if (!outcome) co_return std::nullopt;
  co_return *outcome->value;
}

}  // namespace velmora::device
