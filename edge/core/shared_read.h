#pragma once
// A blocking read that many requests ask for, kept off the event loop and off the worker pool: a
// driver's counter file, for one, whose read can hang for as long as the device does. One read
// runs at a time, on a thread of its own; everyone who asks while it runs gets its answer; each
// wait is bounded. A read that has not answered within the limit is answered as unavailable
// (the `unanswered` answer, given the seconds it has run), and while it stays hung every later
// request gets that answer at once: a hung read holds one thread, never a worker per request.
// The thread of a read that never returns is left behind; it touches only the state it shares
// with this object, which it keeps alive.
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

  // `thread_name`: the reading thread's name (at most 15 characters).
  SharedRead(Reader reader, Unanswered unanswered, Clock::duration limit, std::string thread_name)
      : state_(std::make_shared<State>()), unanswered_(std::move(unanswered)), limit_(limit) {
    state_->reader = std::move(reader);
    state_->thread_name = std::move(thread_name);
  }
  // Lets go of the waiting requests (a read that ends later hands its answer to nobody) and
  // waits for an answer being handed out right now, so nothing reaches the loop once this is
  // gone. Destroy it before the event loop it answers on.
  ~SharedRead() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->waiting.clear();
    state_->idle.wait(lock, [this] { return state_->handing_out == 0; });
  }
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // On the event loop: the answer of the read under way (one is started when none is), or the
  // unanswered answer once that read has run for the limit. Rethrows what the reader threw.
  Task<T> get() {
    // Copies: the coroutine may outlive a wait's owner by a turn of the loop.
    const std::shared_ptr<State> state = state_;
    const Unanswered unanswered = unanswered_;
    const Clock::duration limit = limit_;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    struct Wait {
      explicit Wait(const asio::any_io_executor& e) : timer(e) {}
      asio::steady_timer timer;
      std::optional<Outcome> outcome;
    };
    auto wait = std::make_shared<Wait>(ex);
    Clock::time_point started;
    {
      std::lock_guard lock(state->mutex);
      if (!state->reading) {
        state->reading = true;
        state->started = Clock::now();
        try {
          std::thread(&SharedRead::run, state).detach();
        } catch (...) {
          state->reading = false;
          throw;
        }
      }
      started = state->started;
      const auto waited = Clock::now() - started;
      if (waited >= limit) co_return unanswered(std::chrono::duration<double>(waited).count());
      wait->timer.expires_at(started + limit);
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
    if (!wait->outcome) co_return unanswered(std::chrono::duration<double>(Clock::now() - started).count());
    if (wait->outcome->error) std::rethrow_exception(wait->outcome->error);
    co_return std::move(*wait->outcome->value);
  }

  // Whether a read is under way (hung or not).
  bool reading() const {
    std::lock_guard lock(state_->mutex);
    return state_->reading;
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct State {
    Reader reader;
    std::string thread_name;
    mutable std::mutex mutex;  // every field below
    std::condition_variable idle;
    bool closed = false;
    int handing_out = 0;
    bool reading = false;
    Clock::time_point started{};
    std::vector<std::function<void(const Outcome&)>> waiting;
  };

  static void run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), state->thread_name.c_str());
    Outcome outcome;
    try {
      outcome.value.emplace(state->reader());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    std::vector<std::function<void(const Outcome&)>> waiting;
    {
      std::lock_guard lock(state->mutex);
      state->reading = false;
      if (state->closed) return;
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
  Unanswered unanswered_;
  Clock::duration limit_;
};

}  // namespace velmora
