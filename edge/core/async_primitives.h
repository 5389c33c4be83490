#pragma once
// Small coroutine building blocks of the event loop: an event that many tasks can wait on, a
// first-come lock, a budget shared in arrival order, the worker pool's admission per kind of
// work, the hop of one blocking call to a worker pool and back, and the one-way door
// through which other threads post work to the loop. All but the door are used on the event
// loop thread only (`run_blocking`'s callable runs on the pool).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string_view>
#include <thread>
#include <tuple>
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

namespace detail {

// Runs `fn` on `pool` and resumes the caller on its own executor (the loop) with the result, or
// the exception.
template <class Fn>
auto run_on_pool(asio::thread_pool& pool, Fn& fn) -> Task<std::invoke_result_t<Fn&>> {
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

}  // namespace detail

// The admission per kind of blocking work of a worker pool, kept as a service of the pool: the
// tasks of one kind (one call site of `run_blocking`) hold at most `share()` workers at once, and
// the others of that kind wait on the loop, in arrival order, holding no worker. A kind whose
// tasks hang (a device that never answers its open, a disk that stopped) so holds its share and
// no more, and every other kind still finds free workers. Admissions are kept per loop thread
// that asks (`run_blocking` runs on one).
class PoolAdmission : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolAdmission(asio::execution_context& pool, std::size_t share = 1)
      : asio::execution_context::service(pool), share_(std::max<std::size_t>(1, share)) {}

  std::size_t share() const { return share_; }

  // The admission of the kind started at `where`, made on first use with the asking loop's
  // executor. Called on the loop, by `run_blocking`.
  AsyncBudget& kind(const std::source_location& where, const asio::any_io_executor& loop) {
    std::lock_guard lock(mu_);
    const Kind kind{where.file_name(), where.line(), std::this_thread::get_id()};
    auto& slot = kinds_[kind];
    if (!slot) slot = std::make_unique<AsyncBudget>(loop, share_);
    return *slot;
  }

 private:
  void shutdown() override {}

  using Kind = std::tuple<std::string_view, std::uint_least32_t, std::thread::id>;
  std::size_t share_;
  std::mutex mu_;
  std::map<Kind, std::unique_ptr<AsyncBudget>> kinds_;
};

// The server's worker pool: `threads` workers shared by every kind of blocking work, each kind
// holding at most a quarter of them (at least one) through the pool's `PoolAdmission`.
class WorkerPool : public asio::thread_pool {
 public:
  explicit WorkerPool(std::size_t threads) : asio::thread_pool(threads) {
    asio::make_service<PoolAdmission>(*this, threads / 4);
  }
};

// Runs `fn` on `pool` and resumes the caller on its own executor (the loop) with the result, or
// the exception. The one way blocking work leaves the event loop. On a pool with an admission
// (a `WorkerPool`) the call first waits, on the loop, for its kind's admission (the kind is
// this call's place in the code).
// Pass a named callable, never a lambda written inside the co_await expression: g++ 12 destroys
// such a temporary closure twice (its captures are released one time too many).
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn&& fn, std::source_location where = std::source_location::current())
    -> Task<std::invoke_result_t<Fn&>> {
  if (asio::has_service<PoolAdmission>(pool)) {
    const auto loop_ex = co_await asio::this_coro::executor;
    const AsyncBudget::Share admitted = co_await asio::use_service<PoolAdmission>(pool).kind(where, loop_ex).take(1);
    co_return co_await detail::run_on_pool(pool, fn);
  }
  co_return co_await detail::run_on_pool(pool, fn);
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
