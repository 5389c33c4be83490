#pragma once
// Small coroutine building blocks of the event loop: an event that many tasks can wait on, a
// first-come lock, the hop of one blocking call to a worker pool and back, and the one-way door
// through which other threads post work to the loop. All but the door are used on the event
// loop thread only (`run_blocking`'s callable runs on the pool).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// An event of the event loop: `set` wakes every task waiting in `wait`; `clear` re-arms it.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  bool is_set() const { return set_; }

  void set() {
    set_ = true;
    wake_all();
  }
  void clear() { set_ = false; }

  // Returns once the event is set (at once when it already is). A cancelled wait (the loop
  // closing) also returns; callers check `is_set` when that matters.
  Task<void> wait() {
    if (set_) co_return;
    co_await wait_for(std::chrono::hours(24 * 365));
  }

  // Waits until the event is set or `timeout` passes; true when the event fired.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout) {
    if (set_) co_return true;
    auto w = std::make_shared<Waiter>(ex_, timeout);
    waiters_.insert(w);
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters_.erase(w);
    co_return set_ || w->woken;
  }

  // Wakes every waiter as if the event fired once, without leaving it set (a "pulse").
  void pulse() { wake_all(); }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::chrono::steady_clock::duration t) : timer(ex, t) {}
    asio::steady_timer timer;
    bool woken = false;
  };

  void wake_all() {
    for (const auto& w : waiters_) {
      w->woken = true;
      w->timer.cancel();
    }
  }

  asio::any_io_executor ex_;
  bool set_ = false;
  // Shared with the waiting frames, so a frame destroyed at shutdown leaves no dangling entry.
  std::set<std::shared_ptr<Waiter>> waiters_;
};

// A lock of the event loop: tasks that `lock` while it is held wait in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  Task<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    queue_.push_back(timer);
    boost::system::error_code ec;
    // unlock() hands the lock straight to the first waiter by cancelling its timer.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  void unlock() {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    next->cancel();
  }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> queue_;
};

// A budget of bytes shared by tasks of the event loop: `take` waits, in arrival order, until the
// bytes asked for are free, and the share gives them back when it goes out of scope. A task whose
// frame ends while it waits leaves no claim behind, and shares and claims keep the budget's
// state alive, so frames destroyed after the budget (with the loop) touch nothing gone. One share
// never needs more than the whole budget (a larger ask is cut to it).
class AsyncBudget {
  struct State;

 public:
  AsyncBudget(asio::any_io_executor ex, std::uint64_t total)
      : state_(std::make_shared<State>(std::move(ex), total)) {}

  class Share {
   public:
    Share(std::shared_ptr<State> s, std::uint64_t n) : s_(std::move(s)), n_(n) {}
    Share(Share&& o) noexcept = default;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (s_) s_->give_back(n_);
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t n_;
  };

  Task<Share> take(std::uint64_t bytes) {
    const std::shared_ptr<State> s = state_;
    bytes = std::min(bytes, s->total);
    if (s->queue.empty() && s->free >= bytes) {
      s->free -= bytes;
      co_return Share(s, bytes);
    }
    auto waiter = std::make_shared<Waiter>(bytes, s->ex);
    s->queue.push_back(waiter);
    // The claim goes with the frame: still queued, it leaves the queue; granted but not yet
    // taken over by a share, its bytes go back.
    struct Claim {
      std::shared_ptr<State> s;
      std::shared_ptr<Waiter> waiter;
      bool taken = false;
      ~Claim() {
        if (taken) return;
        if (waiter->granted) {
          s->give_back(waiter->bytes);
        } else {
          std::erase(s->queue, waiter);
          s->wake();  // the next in line may fit now
        }
      }
    } claim{s, waiter};
    boost::system::error_code ec;
    while (!waiter->granted) {
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    claim.taken = true;
    co_return Share(s, bytes);
  }

  std::uint64_t free() const { return state_->free; }

 private:
  struct Waiter {
    Waiter(std::uint64_t n, const asio::any_io_executor& ex) : bytes(n), timer(ex, asio::steady_timer::time_point::max()) {}
    std::uint64_t bytes;
    asio::steady_timer timer;
    bool granted = false;
  };
  struct State {
    State(asio::any_io_executor e, std::uint64_t t) : ex(std::move(e)), total(t), free(t) {}
    void give_back(std::uint64_t n) {
      free += n;
      wake();
    }
    // Hands free bytes to the waiters in arrival order, as far as they fit.
    void wake() {
      while (!queue.empty() && queue.front()->bytes <= free) {
        auto next = queue.front();
        queue.pop_front();
        free -= next->bytes;
        next->granted = true;
        next->timer.cancel();
      }
    }
    asio::any_io_executor ex;
    std::uint64_t total;
    std::uint64_t free;
    std::deque<std::shared_ptr<Waiter>> queue;
  };

  std::shared_ptr<State> state_;
};

// Runs `fn` on `pool` and resumes the caller on its own executor (the loop) with the result, or
// the exception. The one way blocking work leaves the event loop.
// Pass a named callable, never a lambda written inside the co_await expression: g++ 12 destroys
// such a temporary closure twice (its captures are released one time too many).
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn&& fn) -> Task<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto loop_ex = co_await asio::this_coro::executor;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&, loop_ex, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Completing on the loop's executor resumes the caller there, never on the pool.
          asio::post(loop_ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Posts callables to the event loop from any thread; after `close` (shutdown) they are dropped.
class LoopDoor {
 public:
  explicit LoopDoor(asio::io_context& loop) : loop_(&loop) {}
  void post(std::function<void()> fn);
  void close();

 private:
  std::mutex mu_;
  asio::io_context* loop_;
  bool closed_ = false;
};

}  // namespace velmora
