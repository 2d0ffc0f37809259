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

#include "common/cancel.hpp"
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

// Holds a worker until opened; `started` counts the workers it holds.
class Gate {
 public:
  WorkerPool::Task hold() {
    return [this] {
      started_.release();
      opened_.wait();
    };
  }
  // Hang guard only: false when `n` holders did not start in time.
  bool wait_started(int n) {
    for (int i = 0; i < n; ++i) {
      if (!started_.try_acquire_for(std::chrono::seconds(30))) return false;
    }
    return true;
  }
  void open() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::counting_semaphore<64> started_{0};
};

// Heavy tasks may hold every general worker, so a load of trips alone plans
// as fast as a pool without lanes; light calls still run meanwhile, on the
// light-only worker, also in a pool of one.
TEST(WorkerPool, HeavyTasksTakeEveryGeneralWorkerAndLightTasksStillRun) {
  for (const std::size_t threads : {1u, 2u, 4u}) {
    Gate heavy;
    std::atomic<int> heavy_done{0};
    bool every_worker_took_heavy = false;
    bool light_ran = true;
    {
      WorkerPool pool(threads);
      EXPECT_EQ(pool.size(), threads);
      EXPECT_EQ(pool.light_only_size(), kLightOnlyWorkers);
      for (std::size_t i = 0; i < threads + 2; ++i) {
        ASSERT_TRUE(pool.submit(
            [&, held = heavy.hold()]() mutable {
              held();
              ++heavy_done;
            },
            Lane::Heavy));
      }
      every_worker_took_heavy = heavy.wait_started(static_cast<int>(threads));
      // One after the other, each light task runs while every general worker
      // holds a trip. (The wait only guards against a hang.)
      for (int i = 0; i < 10 && light_ran; ++i) {
        std::promise<void> ran;
        auto ran_future = ran.get_future();
        ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
        light_ran = ran_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      }
      EXPECT_EQ(heavy_done.load(), 0);
      heavy.open();
    }
    EXPECT_TRUE(every_worker_took_heavy) << threads;
    EXPECT_TRUE(light_ran) << threads;
    EXPECT_EQ(heavy_done.load(), static_cast<int>(threads) + 2) << "the pool's end runs every queued task";
  }
}

TEST(WorkerPool, TakesLightTasksFirst) {
  Gate general;
  Gate light_only;
  std::vector<std::string> order;  // written by the general worker only
  {
    WorkerPool pool(1);
    // Only the general worker takes a heavy task; the light gate then goes to
    // the light-only worker, which stays held until the end.
    pool.submit(general.hold(), Lane::Heavy);
    ASSERT_TRUE(general.wait_started(1));
    pool.submit(light_only.hold());
    ASSERT_TRUE(light_only.wait_started(1));
    pool.submit([&] { order.emplace_back("heavy 1"); }, Lane::Heavy);
    pool.submit([&] { order.emplace_back("light 1"); });
    pool.submit([&] { order.emplace_back("heavy 2"); }, Lane::Heavy);
    pool.submit([&] { order.emplace_back("light 2"); }, Lane::Light);
    general.open();
    test_support::eventually([&] { return pool.queued() == 0; });
    light_only.open();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"light 1", "light 2", "heavy 1", "heavy 2"}));
}

// Every worker held: what fits in a lane's queue is queued, the rest refused,
// lane by lane; cancelled and withdrawn tasks leave their slots.
TEST(WorkerPool, BoundsEachQueue) {
  struct Case {
    const char* name;
    Lane lane;
    std::size_t limit;
  };
  const Case cases[] = {{"light", Lane::Light, 2}, {"heavy", Lane::Heavy, 3}};
  for (const auto& c : cases) {
    Gate gate;
    std::atomic<int> ran{0};
    {
      WorkerPool pool(1, QueueLimits{.light = 2, .heavy = 3});
      pool.submit(gate.hold(), Lane::Heavy);
      ASSERT_TRUE(gate.wait_started(1));
      pool.submit(gate.hold());
      ASSERT_TRUE(gate.wait_started(1));

      auto cancellation = std::make_shared<common::Cancellation>();
      std::vector<TaskId> ids;
      for (std::size_t i = 0; i < c.limit; ++i) {
        auto id = pool.submit([&] { ++ran; }, c.lane, i == 0 ? cancellation : nullptr);
        ASSERT_TRUE(id) << c.name << " " << i;
        ids.push_back(*id);
      }
      EXPECT_FALSE(pool.submit([&] { ++ran; }, c.lane)) << c.name << ": full";
      const Lane other = c.lane == Lane::Light ? Lane::Heavy : Lane::Light;
      EXPECT_TRUE(pool.submit([&] { ++ran; }, other)) << c.name << ": the other lane still takes tasks";

      cancellation->cancel();
      EXPECT_TRUE(pool.submit([&] { ++ran; }, c.lane)) << c.name << ": a cancelled task's slot is free";
      EXPECT_FALSE(pool.submit([&] { ++ran; }, c.lane)) << c.name;
      EXPECT_TRUE(pool.withdraw(ids.back())) << c.name;
      EXPECT_TRUE(pool.submit([&] { ++ran; }, c.lane)) << c.name << ": a withdrawn task's slot is free";
      gate.open();
    }
    // The limit's tasks, less the cancelled and the withdrawn one, plus the
    // one of the other lane and the two that took the freed slots.
    EXPECT_EQ(ran.load(), static_cast<int>(c.limit) - 2 + 3) << c.name;
  }
}

TEST(WorkerPool, WithdrawDestroysAQueuedTaskAtOnce) {
  Gate gate;
  WorkerPool pool(1);
  pool.submit(gate.hold(), Lane::Heavy);
  ASSERT_TRUE(gate.wait_started(1));
  auto request_bytes = std::make_shared<std::string>(1000, 'x');
  std::weak_ptr<std::string> watch = request_bytes;
  std::atomic<bool> ran{false};
  const auto id = pool.submit([&ran, bytes = std::move(request_bytes)] { ran = true; }, Lane::Heavy);
  ASSERT_TRUE(id);
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(pool.withdraw(*id));
  EXPECT_TRUE(watch.expired()) << "the captures are freed before withdraw returns";
  EXPECT_FALSE(pool.withdraw(*id)) << "gone already";
  EXPECT_FALSE(pool.withdraw(*id + 1000)) << "never queued";

  // A task that has started cannot be withdrawn.
  std::promise<void> started;
  std::promise<void> finish;
  const auto running = pool.submit([&] {
    started.set_value();
    finish.get_future().wait();
  });
  ASSERT_TRUE(running);
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(pool.withdraw(*running));
  finish.set_value();
  gate.open();
  test_support::eventually([&] { return pool.queued() == 0; });
  EXPECT_FALSE(ran.load());
}

// A task sees its call's cancellation as the thread's current one; a task
// cancelled while it waits is dropped unrun, also by the pool's end.
TEST(WorkerPool, TasksRunUnderTheirCancellation) {
  Gate gate;
  auto cancelled_while_queued = std::make_shared<common::Cancellation>();
  auto cancelled_while_running = std::make_shared<common::Cancellation>();
  std::atomic<bool> dropped_one_ran{false};
  std::atomic<int> seen_without = -1;
  std::atomic<int> seen_before = -1;
  std::atomic<int> seen_after = -1;
  std::promise<void> running;
  std::promise<void> cancelled;
  {
    WorkerPool pool(1);
    pool.submit(gate.hold(), Lane::Heavy);
    ASSERT_TRUE(gate.wait_started(1));
    pool.submit([&] { dropped_one_ran = true; }, Lane::Heavy, cancelled_while_queued);
    pool.submit([&] { seen_without = common::cancel_requested(); }, Lane::Heavy);
    pool.submit(
        [&] {
          seen_before = common::cancel_requested();
          running.set_value();
          cancelled.get_future().wait();
          seen_after = common::cancel_requested();
        },
        Lane::Heavy, cancelled_while_running);
    cancelled_while_queued->cancel();
    gate.open();
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    cancelled_while_running->cancel();
    cancelled.set_value();
  }
  EXPECT_FALSE(dropped_one_ran.load());
  EXPECT_EQ(seen_without.load(), 0);
  EXPECT_EQ(seen_before.load(), 0);
  EXPECT_EQ(seen_after.load(), 1);
  EXPECT_FALSE(common::cancel_requested()) << "the test's thread works for no call";
}

}  // namespace
