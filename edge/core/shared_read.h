#pragma once
// A blocking read that many ask for, kept off the event loop and off the worker pool: a driver's
// counter file whose read can hang for as long as the device does, the machine's identity that a
// helper program reads. One read runs at a time, on a thread of its own; everyone who asks while
// it runs gets its outcome; each wait on the loop is bounded.
//
// `get` (the counters' use) answers a read that has not ended within the limit as unavailable
// (the `unanswered` answer, given the seconds it has run), and while it stays hung every later
// request gets that answer at once: a hung read holds one thread, never a worker per request.
// `request` and `await_outcome` (the identity's use) hand out the outcome itself, or none when it
// has not come within a wait's own limit.
//
// The thread of a read that never returns is left behind (ON_CLOSE leave_read); it touches only
// the state it shares with this object, which it keeps alive. With wait_for_read, destroying this
// object waits for the read under way: for a reader that touches its owner and ends by itself.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async_primitives.h"

namespace velmora {

template <class T>
class SharedRead {
 public:
  using Reader = std::function<T()>;
  using Unanswered = std::function<T(double seconds)>;
  using Clock = std::chrono::steady_clock;
  // What a read ended with: its value, or what it threw.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  using Done = std::function<void(const Outcome&)>;
  enum class OnClose { leave_read, wait_for_read };
  // Where a wait's limit counts from: the start of the read under way (a hung read answers every
  // later request at once), or the request itself.
  enum class Since { read_start, request };

  // `thread_name`: the reading thread's name (at most 15 characters).
  SharedRead(Reader reader, std::string thread_name, OnClose on_close = OnClose::leave_read)
      : state_(std::make_shared<State>()), on_close_(on_close) {
    state_->reader = std::move(reader);
    state_->thread_name = std::move(thread_name);
  }
  // With the answer `get` gives a read that has not ended within `limit`.
  SharedRead(Reader reader, Unanswered unanswered, Clock::duration limit, std::string thread_name)
      : SharedRead(std::move(reader), std::move(thread_name)) {
    unanswered_ = std::move(unanswered);
    limit_ = limit;
  }
  // Lets go of the waiting requests (a read that ends later hands its outcome to nobody) and
  // waits for an outcome being handed out right now (and, with wait_for_read, for the read under
  // way), so nothing reaches the loop once this is gone. Destroy it before the event loop it
  // answers on.
  ~SharedRead() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->waiting.clear();
    state_->idle.wait(lock, [this] {
      return state_->handing_out == 0 && (on_close_ == OnClose::leave_read || !state_->reading);
    });
  }
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // Hands the outcome of the read under way (one is started when none is) to `done`, on the
  // reading thread; gives the time that read started.
  Clock::time_point request(Done done) {
    std::lock_guard lock(state_->mutex);
    start_locked();
    state_->waiting.push_back(std::move(done));
    return state_->started;
  }

  // On the event loop: the outcome of the read under way (one is started when none is), or none
  // when it has not come within `limit` counted from `since`.
  Task<std::optional<Outcome>> await_outcome(Clock::duration limit, Since since = Since::request) {
    // Copies: the coroutine may outlive a wait's owner by a turn of the loop.
    const std::shared_ptr<State> state = state_;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    struct Wait {
      explicit Wait(const asio::any_io_executor& e) : timer(e) {}
      asio::steady_timer timer;
      std::optional<Outcome> outcome;
    };
    auto wait = std::make_shared<Wait>(ex);
    {
      std::lock_guard lock(state->mutex);
      start_locked();
      const Clock::time_point from = since == Since::read_start ? state->started : Clock::now();
      if (Clock::now() - from >= limit) co_return std::nullopt;
      wait->timer.expires_at(from + limit);
      // The outcome comes on the reading thread: it is handed to the loop, which alone touches
      // the timer (the reading thread keeps no reference to it).
      state->waiting.push_back([wait, ex](const Outcome& o) mutable {
        asio::post(ex, [wait = std::move(wait), o] {
          wait->outcome = o;
          wait->timer.cancel();
        });
      });
    }
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(wait->outcome);
  }

  // On the event loop: the value of the read under way (one is started when none is), or the
  // unanswered answer once that read has run for the limit. Rethrows what the reader threw.
  Task<T> get() {
    const Unanswered unanswered = unanswered_;
    const Clock::time_point started = read_started();
    std::optional<Outcome> outcome = co_await await_outcome(limit_, Since::read_start);
    if (!outcome) co_return unanswered(std::chrono::duration<double>(Clock::now() - started).count());
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
  }

  // Whether a read is under way (hung or not).
  bool reading() const {
    std::lock_guard lock(state_->mutex);
    return state_->reading;
  }

 private:
  struct State {
    Reader reader;
    std::string thread_name;
    mutable std::mutex mutex;  // every field below
    std::condition_variable idle;
    bool closed = false;
    int handing_out = 0;
    bool reading = false;
    Clock::time_point started{};
    std::vector<Done> waiting;
  };

  // The start of the read under way, one being started when none is.
  Clock::time_point read_started() {
    std::lock_guard lock(state_->mutex);
    start_locked();
    return state_->started;
  }

  void start_locked() {
    if (state_->reading) return;
    state_->reading = true;
    state_->started = Clock::now();
    try {
      std::thread(&SharedRead::run, state_).detach();
    } catch (...) {
      state_->reading = false;
      throw;
    }
  }

  static void run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), state->thread_name.c_str());
    Outcome outcome;
    try {
      outcome.value.emplace(state->reader());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    std::vector<Done> waiting;
    {
      std::lock_guard lock(state->mutex);
      state->reading = false;
      if (state->closed) {
        state->idle.notify_all();
        return;
      }
      waiting.swap(state->waiting);
      ++state->handing_out;
    }
    for (auto& done : waiting) done(outcome);
    waiting.clear();
    std::lock_guard lock(state->mutex);
    --state->handing_out;
    state->idle.notify_all();
  }

  std::shared_ptr<State> state_;
  OnClose on_close_;
  Unanswered unanswered_;
  Clock::duration limit_{};
};

}  // namespace velmora
