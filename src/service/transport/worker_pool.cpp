#include "service/transport/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/log.hpp"

namespace service::transport {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> parse_integer(std::string_view s) {
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

// Small control files only; a bounded read keeps a strange mount harmless.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::size_t affinity_cpus() {
  for (int n = 1024; n <= 1 << 16; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// The process's cgroup paths from /proc/self/cgroup: the v2 path and the v1
// path of the cpu controller.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};

CgroupPaths own_cgroups() {
  CgroupPaths out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      out.v2 = std::move(path);
      continue;
    }
    for (std::size_t pos = 0; pos <= controllers.size();) {
      const auto comma = std::min(controllers.find(',', pos), controllers.size());
      if (controllers.substr(pos, comma - pos) == "cpu") out.v1_cpu = path;
      pos = comma + 1;
    }
  }
  return out;
}

// The tightest quota from the process's cgroup up to the root of the mount. In
// a container the listed path may not exist under the mount; its root then
// stands for the container's own group.
std::optional<std::size_t> cgroup_cpus() {
  const CgroupPaths paths = own_cgroups();
  std::optional<std::size_t> best;
  auto take = [&](std::optional<std::size_t> cpus) {
    if (cpus && (!best || *cpus < *best)) best = cpus;
  };
  auto walk = [&](const std::string& mount, std::string path, auto&& read_dir) {
    for (int depth = 0; depth < 64; ++depth) {
      read_dir(mount + path);
      if (path.empty() || path == "/") break;
      const auto slash = path.rfind('/');
      path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
  };
  if (paths.v2) {
    walk("/sys/fs/cgroup", *paths.v2, [&](const std::string& dir) {
      if (auto text = read_small_file(dir + "/cpu.max")) take(parse_cgroup_v2_cpu_max(*text));
    });
  }
  if (paths.v1_cpu) {
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      walk(mount, *paths.v1_cpu, [&](const std::string& dir) {
        auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
        auto period = read_small_file(dir + "/cpu.cfs_period_us");
        if (quota && period) take(parse_cgroup_v1_quota(*quota, *period));
      });
    }
  }
  return best;
}

}  // namespace

std::optional<std::size_t> parse_worker_threads(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<std::size_t> parse_cgroup_v2_cpu_max(std::string_view text) {
  text = trim(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = parse_integer(quota);
  const auto p = parse_integer(trim(text.substr(space + 1)));
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

std::optional<std::size_t> parse_cgroup_v1_quota(std::string_view quota_us, std::string_view period_us) {
  const auto q = parse_integer(trim(quota_us));
  const auto p = parse_integer(trim(period_us));
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

std::size_t available_cpus() {
  std::size_t cpus = affinity_cpus();
  if (auto quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(cpus, 1);
}

std::size_t worker_thread_count() {
  if (const char* env = std::getenv(kWorkerThreadsEnv); env != nullptr && *env != '\0') {
    if (auto n = parse_worker_threads(env)) return *n;
    common::log::warn("orven_router::service", "ignoring invalid worker thread count",
                      {{"variable", kWorkerThreadsEnv}, {"value", env}});
  }
  return available_cpus();
}

WorkerPool::WorkerPool(std::size_t threads, QueueLimits limits) : limits_(limits) {
  general_ = std::max<std::size_t>(threads, 1);
  threads_.reserve(general_ + kLightOnlyWorkers);
  try {
    for (std::size_t i = 0; i < general_ + kLightOnlyWorkers; ++i) {
      const bool light_only = i >= general_;
      threads_.emplace_back([this, light_only] { run(light_only); });
    }
  } catch (...) {
    // The destructor does not run for a half-built pool: stop what started.
    stop_and_join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  stop_and_join();
}

namespace {
// Set on a worker whose task released the last reference to its pool: the
// worker must leave at once, touching nothing of the pool.
thread_local bool pool_ended_under_me = false;

void run_guarded(WorkerPool::Task& task, const common::Cancellation* cancellation) {
  common::CancelScope scope(cancellation);
  // Tasks catch their own failures; this is the last line of defence so a
  // stray exception never takes the process down with it.
  try {
    task();
  } catch (...) {
    common::log::warn("orven_router::service", "worker task failed");
  }
}

bool is_cancelled(const std::shared_ptr<const common::Cancellation>& cancellation) {
  return cancellation != nullptr && cancellation->cancelled();
}
}  // namespace

void WorkerPool::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  any_ready_.notify_all();
  light_ready_.notify_all();
  const auto me = std::this_thread::get_id();
  bool on_own_thread = false;
  for (auto& t : threads_) {
    if (t.get_id() == me) {
      // A thread cannot join itself: it leaves once this returns.
      on_own_thread = true;
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  if (!on_own_thread) return;
  pool_ended_under_me = true;
  // The others are gone; what they left queued runs here.
  for (auto* queue : {&light_, &heavy_}) {
    while (!queue->empty()) {
      Queued queued = std::move(queue->front());
      queue->pop_front();
      if (!is_cancelled(queued.cancellation)) run_guarded(queued.task, queued.cancellation.get());
    }
  }
}

void WorkerPool::drop_cancelled(std::deque<Queued>& queue, std::vector<Queued>& dropped) {
  const auto kept =
      std::stable_partition(queue.begin(), queue.end(), [](const Queued& q) { return !is_cancelled(q.cancellation); });
  std::move(kept, queue.end(), std::back_inserter(dropped));
  queue.erase(kept, queue.end());
}

std::optional<TaskId> WorkerPool::submit(Task task, Lane lane,
                                         std::shared_ptr<const common::Cancellation> cancellation) {
  // Tasks leave the lock before they are destroyed: a task's captures may
  // hold the last reference to something that calls back into the pool.
  std::vector<Queued> dropped;
  TaskId id = 0;
  {
    std::lock_guard lock(mu_);
    std::deque<Queued>& queue = lane == Lane::Heavy ? heavy_ : light_;
    const std::size_t limit = lane == Lane::Heavy ? limits_.heavy : limits_.light;
    // Calls cancelled while queued hold their slots until a worker reaches
    // them; sweeping only at the bound keeps submit cheap otherwise.
    if (queue.size() >= limit) drop_cancelled(queue, dropped);
    if (queue.size() >= limit) return std::nullopt;
    id = next_id_++;
    queue.push_back(Queued{id, std::move(task), std::move(cancellation)});
  }
  any_ready_.notify_one();
  if (lane == Lane::Light) light_ready_.notify_one();
  return id;
}

bool WorkerPool::withdraw(TaskId id) {
  std::optional<Queued> gone;
  {
    std::lock_guard lock(mu_);
    for (auto* queue : {&light_, &heavy_}) {
      const auto at = std::lower_bound(queue->begin(), queue->end(), id,
                                       [](const Queued& q, TaskId wanted) { return q.id < wanted; });
      if (at != queue->end() && at->id == id) {
        gone = std::move(*at);
        queue->erase(at);
        break;
      }
    }
  }
  return gone.has_value();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return light_.size() + heavy_.size();
}

void WorkerPool::run(bool light_only) {
  std::condition_variable& ready = light_only ? light_ready_ : any_ready_;
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (!light_.empty()) break;
        if (!light_only && !heavy_.empty()) break;
        if (stopping_ && light_.empty() && heavy_.empty()) return;
        // A light-only worker leaves the heavy tasks still queued at the
        // end to the general workers.
        if (stopping_ && light_only) return;
        ready.wait(lock);
      }
      std::deque<Queued>& queue = light_.empty() ? heavy_ : light_;
      next = std::move(queue.front());
      queue.pop_front();
    }
    // A call cancelled while it waited is dropped here, unrun.
    if (!is_cancelled(next.cancellation)) run_guarded(next.task, next.cancellation.get());
    // The task may hold the last reference to the pool.
    next = Queued{};
    if (pool_ended_under_me) return;
  }
}

}  // namespace service::transport
