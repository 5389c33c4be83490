// The byte budget of the event loop: shares within the budget come at once, a larger ask waits in
// arrival order until enough is given back, an ask above the whole budget is cut to it, and a
// waiter whose task ends while it waits (its frame destroyed) leaves no claim behind.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_primitives.h"

namespace velmora {
namespace {

namespace asio = boost::asio;

// (The loops are polled: a task waiting for its share is not work that ends by itself.)
TEST(AsyncBudget, SharesComeInArrivalOrderAsBytesAreGivenBack) {
  asio::io_context io;
  AsyncBudget budget(io.get_executor(), 100);
  std::vector<std::optional<AsyncBudget::Share>> shares(4);
  std::vector<int> order;
  const auto take = [&](int i, std::uint64_t bytes) -> Task<void> {
    shares[static_cast<std::size_t>(i)].emplace(co_await budget.take(bytes));
    order.push_back(i);
  };
  asio::co_spawn(io, take(0, 60), asio::detached);
  asio::co_spawn(io, take(1, 70), asio::detached);  // waits: 40 free
  asio::co_spawn(io, take(2, 10), asio::detached);  // would fit, but waits behind 1
  asio::co_spawn(io, take(3, 1000), asio::detached);  // more than the whole budget: cut to it
  io.poll();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(budget.free(), 40u);
  shares[0].reset();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(budget.free(), 20u);
  shares[1].reset();
  shares[2].reset();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(budget.free(), 0u);
  shares[3].reset();
  EXPECT_EQ(budget.free(), 100u);
}

// At shutdown the loop destroys the frames of tasks that still wait, after the budget itself may
// be gone: a waiter leaves the queue, and a share given back later touches nothing freed.
TEST(AsyncBudget, WaitersAndSharesOutliveTheLoopAndTheBudget) {
  std::optional<AsyncBudget::Share> held;
  {
    asio::io_context doomed;
    AsyncBudget budget(doomed.get_executor(), 10);
    asio::co_spawn(doomed, [&]() -> Task<void> { held.emplace(co_await budget.take(10)); }, asio::detached);
    asio::co_spawn(doomed, [&]() -> Task<void> { auto s = co_await budget.take(5); }, asio::detached);
    doomed.poll();
    ASSERT_TRUE(held.has_value());
  }  // the budget goes, then the loop with the waiting frame
  held.reset();
}

}  // namespace
}  // namespace velmora
