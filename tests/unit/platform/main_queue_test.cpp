/*
 * Exercises ManualMainQueue, where post() only stores a closure and drain() or runUntil() runs it
 * on the calling thread. The cases cover order, posting from other threads, and three ways a wait
 * can end: done after work arrives, timed out, and done from the start. Closures run on the thread
 * that drains, so the tests let them change plain variables.
 */
#include "platform/main_queue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, DrainRunsInPostedOrderIncludingWhatClosuresPost) {
  ManualMainQueue queue;
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    // Posted while drain() is already running, so it lands behind 2 and the same drain still picks
    // it up: two were pending, three ran.
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  EXPECT_EQ(queue.pending(), 2u);

  EXPECT_EQ(queue.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(queue.drain(), 0u);
}

TEST(ManualMainQueue, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
  ManualMainQueue queue;
  constexpr int threads = 4;
  constexpr int perThread = 500;
  std::vector<std::vector<int>> seen(threads);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&queue, &seen, t] {
      // The inner closures copy t and i because they run after the loops and threads have ended.
      // They touch seen only during drain(), so the vectors need no lock.
      for (int i = 0; i < perThread; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& poster : posters) poster.join();

  EXPECT_EQ(queue.drain(), static_cast<std::size_t>(threads * perThread));
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(perThread));
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(ManualMainQueue, RunUntilRunsClosuresFromAnotherThreadUntilDone) {
  ManualMainQueue queue;
  int ran = 0;  // touched only by closures, which run on this thread
  bool finished = false;
  std::thread worker([&queue, &ran, &finished] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(2ms);
      queue.post([&ran] { ++ran; });
    }
    queue.post([&finished] { finished = true; });
  });
  // The worker posts this flag's closure last, so all five increments have run once finished is
  // true. 10s is only a ceiling.
  const bool done = queue.runUntil([&] { return finished; }, 10s);
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ran, 5);
}

TEST(ManualMainQueue, RunUntilGivesUpWhenNothingMakesItDone) {
  ManualMainQueue queue;
  int ran = 0;
  queue.post([&ran] { ++ran; });
  EXPECT_FALSE(queue.runUntil([] { return false; }, 20ms));
  EXPECT_EQ(ran, 1);  // what was there still ran
}

TEST(ManualMainQueue, RunUntilReturnsAtOnceWhenAlreadyDone) {
  ManualMainQueue queue;
  int ran = 0;
  queue.post([&ran] { ++ran; });
  EXPECT_TRUE(queue.runUntil([] { return true; }, 10s));
  // The predicate is asked before any closure runs, so the posted one stays queued.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(queue.pending(), 1u);
}

}  // namespace
}  // namespace morvane::platform
