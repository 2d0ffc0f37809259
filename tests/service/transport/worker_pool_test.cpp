#include "service/transport/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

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
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
