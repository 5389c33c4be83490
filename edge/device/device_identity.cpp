#include "device/device_identity.h"

#include <future>

#include <boost/asio/steady_timer.hpp>

#include "core/errors.h"
#include "platform/device_id.h"

namespace velmora::device {

DeviceIdentity::DeviceIdentity(Reader reader, std::function<Clock::time_point()> now)
    : reader_(reader ? std::move(reader) : Reader([] { return platform::read_device_id(); })),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {}

DeviceIdentity::~DeviceIdentity() {
  std::thread last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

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
  std::unique_lock lock(mutex_);
  if (auto answer = known_locked()) {
    lock.unlock();
    done(*answer);
    return;
  }
  waiting_.push_back(std::move(done));
  if (reading_) return;
  reading_ = true;
  // The last read's thread has handed out its answer (or is doing so): it ends by itself.
  std::thread last = std::move(thread_);
  thread_ = std::thread([this] { read(); });
  lock.unlock();
  if (last.joinable()) {
    if (last.get_id() == std::this_thread::get_id()) {
      last.detach();  // asked again from the last read's own answer
    } else {
      last.join();
    }
  }
}

void DeviceIdentity::read() {
  Answer answer;
  try {
    answer.id = reader_();
  } catch (const std::exception& e) {
    answer.error = e.what();
  } catch (...) {
    answer.error = "the device id could not be read (unknown error)";
  }
  std::vector<Done> waiting;
  {
    std::lock_guard lock(mutex_);
    if (answer.id) {
      id_ = answer.id;
    } else {
      failure_ = answer.error;
      failed_at_ = now_();
    }
    reading_ = false;
    waiting.swap(waiting_);
  }
  for (auto& done : waiting) done(answer);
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
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<DeviceIdentity::Answer> answer;
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(ex);
  wait->timer.expires_after(limit);
  // The answer comes on the reading thread: it is handed to the loop, which alone touches the
  // timer (the last reference to it is dropped there too).
  identity.request([wait, ex](const DeviceIdentity::Answer& a) mutable {
    asio::post(ex, [wait = std::move(wait), a] {
      wait->answer = a;
      wait->timer.cancel();
    });
  });
  boost::system::error_code ec;
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return wait->answer;
}

}  // namespace velmora::device
