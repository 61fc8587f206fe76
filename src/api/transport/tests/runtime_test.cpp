#include "api/transport/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RuntimeDrop, WaitsForATaskThatEndsInTime) {
  auto runtime = std::make_unique<api::transport::Runtime>(1, 1, 1);
  std::atomic<bool> finished{false};
  runtime->post_blocking([&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::this_thread::sleep_for(10ms);  // let the task start
  EXPECT_TRUE(api::transport::drop_within(std::move(runtime), 5s));
  EXPECT_TRUE(finished);
}

TEST(RuntimeDrop, GivesUpOnATaskThatOutlastsTheLimit) {
  auto runtime = std::make_unique<api::transport::Runtime>(1, 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  runtime->post_handler([released, &started] {
    started.set_value();
    released.wait();
  });
  // Queued behind the held thread: the pool drops it when the runtime ends.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  runtime->post_handler([s = std::move(sentinel)] {});
  started.get_future().wait();

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(api::transport::drop_within(std::move(runtime), 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // The runtime is still ended once the task lets go of its thread.
  release.set_value();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

// Route answers cancel their time-out from pool threads while the timer's loop
// runs: the timer must neither fire afterwards nor keep what its callback holds.
TEST(RuntimeTimer, CancelledOrDroppedOnAPoolThreadNeverFiresAndLetsGo) {
  api::transport::Runtime runtime(2, 2, 2);
  constexpr int kTimers = 200;
  std::atomic<int> late_fires{0};
  std::vector<std::weak_ptr<int>> held;
  std::promise<void> done;
  std::vector<std::unique_ptr<api::transport::Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    auto payload = std::make_shared<int>(i);
    held.push_back(payload);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timers.push_back(runtime.start_timer(i % 2 ? 1ms : 10s, [payload, cancelled, &late_fires] {
      if (cancelled->load()) ++late_fires;
    }));
    // Half cancelled then dropped, half only dropped, all from a pool thread.
    runtime.post_handler([t = timers.back().release(), cancelled, i] {
      std::unique_ptr<api::transport::Timer> timer(t);
      if (i % 4 < 2) {
        timer->cancel();
        cancelled->store(true);
        timer.reset();
      } else {
        timer.reset();
        cancelled->store(true);
      }
    });
  }
  runtime.post_handler([&] { done.set_value(); });
  done.get_future().wait();
  for (int i = 0; i < 500; ++i) {
    if (std::all_of(held.begin(), held.end(), [](const auto& w) { return w.expired(); })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& w : held) EXPECT_TRUE(w.expired());
  EXPECT_EQ(late_fires.load(), 0);
}

}  // namespace
