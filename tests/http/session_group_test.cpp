#include "http/session_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "support/runtime.hpp"

namespace lorn::http {
namespace {

using namespace std::chrono_literals;

// What a task saw when its wait ended: the wait's error and the state's cancellation.
struct Seen {
  std::promise<std::pair<boost::system::error_code, asio::cancellation_type>> done;
};

// Waits on a timer of an hour, letting total in (as a session does while idle) or not.
asio::awaitable<void> waitAnHour(std::shared_ptr<Seen> seen, bool letTotalIn) {
  if (letTotalIn) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation(),
                                                       asio::enable_total_cancellation());
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  seen->done.set_value({ec, (co_await asio::this_coro::cancellation_state).cancelled()});
}

TEST(SessionGroup, EmitReachesTheTasksThatLetItInAndWaitEndedTellsWhenAllHaveGone) {
  struct Case {
    const char* name;
    asio::cancellation_type emitted;
    bool letTotalIn;
    bool ends;  // the task's wait ends on the emission
  } cases[] = {
      {"terminal reaches every task", asio::cancellation_type::terminal, false, true},
      {"terminal reaches a task that lets total in", asio::cancellation_type::terminal, true, true},
      {"total reaches a task that lets it in", asio::cancellation_type::total, true, true},
      {"total passes by a task that does not", asio::cancellation_type::total, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionGroup group;
    std::vector<std::shared_ptr<Seen>> seen;
    std::vector<std::future<std::pair<boost::system::error_code, asio::cancellation_type>>> got;
    // On several loops, as a server's sessions are.
    for (int i = 0; i < 4; ++i) {
      seen.push_back(std::make_shared<Seen>());
      got.push_back(seen.back()->done.get_future());
      ASSERT_TRUE(group.spawn(test::io().next().get_executor(),
                              waitAnHour(seen.back(), c.letTotalIn), "test task"));
    }
    EXPECT_EQ(group.size(), 4u);
    group.emit(c.emitted);
    for (auto& f : got) {
      if (!c.ends) {
        EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
        continue;
      }
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      const auto [ec, state] = f.get();
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_EQ(state, c.emitted);
    }
    EXPECT_EQ(group.waitEnded(steadyClock(), std::chrono::steady_clock::now() + 5s), c.ends);
    EXPECT_EQ(group.size(), c.ends ? 0u : 4u);
    // A stopping group takes no new task: it would never hear of the stop.
    EXPECT_FALSE(group.spawn(test::io().next().get_executor(), waitAnHour(seen[0], false), "late"));
    if (!c.ends) {
      group.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(group.waitEnded(steadyClock(), std::chrono::steady_clock::now() + 5s));
    }
  }
}

// A task may outlive its group, and one that throws still leaves it.
TEST(SessionGroup, TasksOutliveTheGroupAndLeaveItOnEveryWayOut) {
  auto seen = std::make_shared<Seen>();
  auto got = seen->done.get_future();
  std::atomic<bool> threw{false};
  {
    SessionGroup group;
    ASSERT_TRUE(group.spawn(test::io().next().get_executor(), waitAnHour(seen, false), "t"));
    auto thrower = [&]() -> asio::awaitable<void> {
      threw = true;
      throw std::runtime_error("escaped");
      co_return;
    };
    ASSERT_TRUE(group.spawn(test::io().next().get_executor(), thrower(), "thrower"));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (group.size() != 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(group.size(), 1u) << "a task that threw is still counted";
    group.emit(asio::cancellation_type::terminal);
  }
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get().first, asio::error::operation_aborted);
}

}  // namespace
}  // namespace lorn::http
