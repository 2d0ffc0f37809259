#pragma once

// The threads that run request handlers, so that a long route search never
// holds one of gRPC's own threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

// What a task is expected to cost, which decides its queue.
enum class Lane : std::uint8_t {
  // Quick work (a short route, a session call): taken before any heavy task.
  Light,
  // Work that may hold a worker for long (a trip with its charging stops):
  // never on every worker at once.
  Heavy,
};

// Workers that may run heavy tasks at once while light calls come in: all
// but a quarter of them (at least one kept back), so that light calls are
// never stuck behind a burst of heavy ones; the only worker of a pool of one.
std::size_t heavy_worker_limit(std::size_t threads);

// How long after the last light task the workers kept back stay kept back.
// A server that has seen no light call for this long gives heavy tasks
// every worker, so a load of trips alone plans as fast as without lanes;
// the first light call after such a lull waits for one heavy task to end.
inline constexpr std::chrono::seconds kLightQuiet{5};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads, std::chrono::steady_clock::duration light_quiet = kLightQuiet);
  // Runs the tasks already queued, then joins the threads. It may run on
  // one of them (a task held the last reference): that one leaves at once.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues without bound: the server sets no limit of its own on calls. A
  // free worker takes the oldest light task, else the oldest heavy one while
  // fewer than heavy_limit() heavy tasks run or no light task came for
  // `light_quiet`.
  void submit(Task task, Lane lane = Lane::Light);
  std::size_t size() const { return threads_.size(); }
  std::size_t heavy_limit() const { return heavy_limit_; }

 private:
  void run();
  void stop_and_join();
  // Under mu_: a task is there for a worker to take.
  bool can_take(std::chrono::steady_clock::time_point now) const;

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> light_;
  std::deque<Task> heavy_;
  std::size_t heavy_running_ = 0;
  std::size_t heavy_limit_ = 1;
  std::chrono::steady_clock::duration light_quiet_;
  // A new pool keeps workers back as if a light task had just come.
  std::chrono::steady_clock::time_point last_light_ = std::chrono::steady_clock::now();
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service::transport
