#include "api/transport/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
