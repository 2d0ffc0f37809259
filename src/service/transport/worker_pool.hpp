#pragma once

// The threads that run request handlers, so that a long route search never
// holds one of gRPC's own threads.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cancel.hpp"

namespace service::transport {

inline constexpr const char* kWorkerThreadsEnv = "ORVEN_WORKER_THREADS";

// A positive decimal integer, nothing else.
std::optional<std::size_t> parse_worker_threads(std::string_view text);

// CPUs granted by a cgroup v2 `cpu.max` ("<quota> <period>" or "max <period>"),
// rounded down and at least 1; nullopt when unlimited or unreadable.
std::optional<std::size_t> parse_cgroup_v2_cpu_max(std::string_view text);

// The same for cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`.
std::optional<std::size_t> parse_cgroup_v1_quota(std::string_view quota_us, std::string_view period_us);

// CPUs this process may use: its affinity mask, capped by a cgroup CPU quota;
// at least 1.
std::size_t available_cpus();

// ORVEN_WORKER_THREADS when it holds a positive integer, else available_cpus().
std::size_t worker_thread_count();

// Names a queued task, for withdrawing it; never reused by a pool.
using TaskId = std::uint64_t;

// What a task is expected to cost, which decides its queue.
enum class Lane : std::uint8_t {
  // Quick work (a short route, a session call): taken before any heavy task.
  Light,
  // Work that may hold a worker for long (a trip with its charging stops):
  // never taken by the light-only worker.
  Heavy,
};

// Threads beside the general workers that take light tasks only. Whatever the
// trips do, a light call then waits at most for the light calls ahead of it;
// and the general workers, all of which may plan trips, keep a load of trips
// alone as fast as a pool without lanes. One is enough: a light call takes
// milliseconds, and the general workers take light tasks first as well.
inline constexpr std::size_t kLightOnlyWorkers = 1;

// Queued tasks a pool holds at most, per lane; a task over it is refused so
// the caller answers at once instead of letting a flood grow memory without
// bound. A light call takes milliseconds: 1,024 of them drain in about a
// second, within any client's patience. A trip takes seconds to tens of
// seconds: past 256 waiting on a few cores, the last would wait minutes,
// longer than its client does. Separate bounds keep a flood of trips from
// refusing quick calls.
struct QueueLimits {
  std::size_t light = 1024;
  std::size_t heavy = 256;
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  using TaskId = transport::TaskId;

  // `threads` general workers (at least one) plus kLightOnlyWorkers.
  explicit WorkerPool(std::size_t threads, QueueLimits limits = {});
  // Runs the tasks already queued (but the cancelled ones), then joins the
  // threads. It may run on one of them (a task held the last reference): that
  // one leaves at once.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` unless its lane's queue is full (nullopt then; the caller
  // answers RESOURCE_EXHAUSTED). Queued tasks already cancelled do not count
  // against the bound. While the task runs, `cancellation` (may be null) is
  // the thread's current one (common::CancelScope). A task still queued when
  // its cancellation is set is dropped unrun when a worker reaches it. A
  // free general worker takes the oldest light task, else the oldest heavy
  // one; a light-only worker takes light tasks only.
  std::optional<TaskId> submit(Task task, Lane lane = Lane::Light,
                               std::shared_ptr<const common::Cancellation> cancellation = nullptr);
  // True when the task was still queued and is now gone: destroyed before
  // this returns, so its captures (the request bytes) are freed at once.
  bool withdraw(TaskId id);

  // The general workers (ORVEN_WORKER_THREADS), without the light-only ones.
  std::size_t size() const { return general_; }
  std::size_t light_only_size() const { return threads_.size() - general_; }
  // Tasks waiting for a worker, cancelled ones not yet dropped included.
  std::size_t queued() const;

 private:
  struct Queued {
    TaskId id = 0;
    Task task;
    std::shared_ptr<const common::Cancellation> cancellation;
  };

  void run(bool light_only);
  void stop_and_join();
  // Under mu_: moves the cancelled tasks of `queue` into `dropped`.
  static void drop_cancelled(std::deque<Queued>& queue, std::vector<Queued>& dropped);

  mutable std::mutex mu_;
  // General workers wait on `any_ready_`, light-only ones on `light_ready_`:
  // a heavy task never wakes a worker that cannot take it.
  std::condition_variable any_ready_;
  std::condition_variable light_ready_;
  // Oldest first; ids rise along each queue.
  std::deque<Queued> light_;
  std::deque<Queued> heavy_;
  QueueLimits limits_;
  TaskId next_id_ = 1;
  bool stopping_ = false;
  std::size_t general_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace service::transport
