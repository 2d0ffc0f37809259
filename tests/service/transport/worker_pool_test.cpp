#include "service/transport/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace {

using namespace service::transport;

TEST(WorkerThreads, EnvironmentValue) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"4", 4},
      {"1", 1},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"+3", std::nullopt},
      {"", std::nullopt},
      {" 3", std::nullopt},
      {"3x", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_worker_threads(text), expected) << text;
}

TEST(WorkerThreads, CgroupQuotas) {
  const std::pair<const char*, std::optional<std::size_t>> v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 1}, {"50000 100000", 1},
      {"garbage", std::nullopt},      {"100000 0", std::nullopt},
  };
  for (const auto& [text, expected] : v2) EXPECT_EQ(parse_cgroup_v2_cpu_max(text), expected) << text;
  EXPECT_EQ(parse_cgroup_v1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("400000\n", "100000\n"), 4u);
  EXPECT_GE(available_cpus(), 1u);
}

TEST(WorkerPool, RunsEveryTaskOnItsThreads) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++done; });
  }  // the destructor drains the queue
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, SurvivesAThrowingTask) {
  WorkerPool pool(1);
  pool.submit([] { throw std::runtime_error("x"); });
  std::promise<int> after;
  pool.submit([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
}

TEST(WorkerPool, MayEndOnOneOfItsOwnThreads) {
  // A task holds the last reference: the pool ends on its own thread, which
  // cannot join itself, and still runs what was queued.
  std::atomic<int> ran{0};
  {
    auto pool = std::make_shared<WorkerPool>(1);
    WorkerPool& raw = *pool;
    raw.submit([owned = std::move(pool), &ran]() mutable {
      owned->submit([&ran] { ++ran; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  test_support::eventually([&] { return ran.load() != 0; }, std::chrono::seconds(5));
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, HeavyTasksLeaveWorkersToLightOnes) {
  const std::pair<std::size_t, std::size_t> limits[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 6}, {16, 12}};
  for (const auto& [threads, heavy] : limits) EXPECT_EQ(heavy_worker_limit(threads), heavy) << threads;

  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::counting_semaphore<16> started(0);
  int running_after_light = -1;
  int most_while_held = -1;
  bool light_ran = true;
  {
    // Light tasks come often enough that the workers stay kept back.
    WorkerPool pool(4, std::chrono::hours(1));
    ASSERT_EQ(pool.heavy_limit(), 3u);
    for (int i = 0; i < 8; ++i) {
      pool.submit(
          [&] {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            started.release();
            gate.wait();
            --running;
            ++done;
          },
          Lane::Heavy);
    }
    for (int i = 0; i < 3; ++i) started.acquire();
    // Three heavy tasks hold their workers and five wait: light tasks still
    // run, one after the other, on the worker kept back. (The wait only
    // guards against a hang; without the rule no worker would be left.)
    for (int i = 0; i < 20 && light_ran; ++i) {
      std::promise<void> ran;
      auto ran_future = ran.get_future();
      pool.submit([&ran] { ran.set_value(); });
      light_ran = ran_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    running_after_light = running.load();
    most_while_held = most.load();
    // Once the gate opens, the pool's end may run what is left on every
    // worker at once.
    open_gate.set_value();
  }
  EXPECT_TRUE(light_ran);
  EXPECT_EQ(running_after_light, 3);
  EXPECT_EQ(most_while_held, 3) << "never more heavy tasks at once than the limit";
  EXPECT_EQ(done.load(), 8) << "the pool's end runs every queued task";
}

// Without light calls coming in, heavy tasks get every worker: never at
// once (no light task for the quiet time at all), or once light tasks stop
// (the held-back task starts when the quiet time has passed, with nothing
// else waking the pool).
TEST(WorkerPool, HeavyTasksTakeEveryWorkerWhileNoLightTaskComes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds light_quiet;
    bool light_first;
  };
  const Case cases[] = {
      {"no light task within the quiet time", std::chrono::milliseconds(0), false},
      {"light tasks stopped", std::chrono::milliseconds(200), true},
  };
  for (const auto& c : cases) {
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    std::counting_semaphore<4> started(0);
    int heavy_started = 0;
    {
      WorkerPool pool(4, c.light_quiet);
      if (c.light_first) pool.submit([] {});
      for (int i = 0; i < 4; ++i) {
        pool.submit(
            [&] {
              started.release();
              gate.wait();
            },
            Lane::Heavy);
      }
      // The wait only guards against a hang: held back, the fourth task would
      // wait for the gate the test opens after it.
      while (heavy_started < 4 && started.try_acquire_for(std::chrono::seconds(30))) ++heavy_started;
      open_gate.set_value();
    }
    EXPECT_EQ(heavy_started, 4) << c.name;
  }
}

TEST(WorkerPool, TakesLightTasksFirst) {
  std::promise<void> open_gate;
  std::vector<std::string> order;  // written by the pool's one worker only
  {
    WorkerPool pool(1);
    pool.submit([gate = open_gate.get_future()]() mutable { gate.wait(); });
    pool.submit([&] { order.emplace_back("heavy 1"); }, Lane::Heavy);
    pool.submit([&] { order.emplace_back("light 1"); });
    pool.submit([&] { order.emplace_back("heavy 2"); }, Lane::Heavy);
    pool.submit([&] { order.emplace_back("light 2"); }, Lane::Light);
    open_gate.set_value();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"light 1", "light 2", "heavy 1", "heavy 2"}));
}

}  // namespace
