// nav_soak: holds a running orven-router-server to its navigation sessions
// and reports what it leaves behind and how fast it answers telemetry.
//
// The program is the router's compute node (it serves the telemetry streams
// on --node-listen; start the router with --compute-node pointing there) and
// its navigation client at once. In order:
//
//  1. cycles: StartNavigation, the first update, StopNavigation, the stream
//     read to its end, --cycles times;
//  2. vanishing clients, --vanish in all: half of them in a child process that
//     opens one stream after the other on connections of its own and never
//     reads beyond the first update while telemetry streams in at 1 kHz, so
//     that each session ends up waiting for room in its full queue (a newer
//     start stops it, which ends it at once and drops its queue); the child
//     is then killed. The other half cancel their calls after two
//     updates, one after the other;
//  3. the router's threads, open descriptors and resident memory before the
//     cycles and after everything has settled, and one PlanRoute call;
//  4. latency: one session, --samples GPS fixes one after the other, each
//     timed from its publication by the node to the arrival of the update
//     that reflects it.
//
// Every loop is bounded and every call has a deadline. Loopback only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "common/geo.hpp"
#include "orven_router.grpc.pb.h"
#include "sim_node/sim_node.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orven_router::NavigationUpdate;
using orven_router::OrvenEvRoutingService;

// The soak route: 0.05 degrees due north from (47.5, 8.5), about 5.6 km,
// with a dozen maneuvers of long names so that each update weighs about 2 KB
// and a queue fills quickly behind a client that does not read.
constexpr double kLat0 = 47.5, kLon0 = 8.5, kLatEnd = 47.55;

double along_m(double lat) {
  return common::haversine_m(kLat0, kLon0, lat, kLon0);
}

orven_router::PlanRouteResponse soak_route() {
  orven_router::PlanRouteResponse route;
  route.set_success(true);
  for (int i = 0; i <= 50; ++i) {
    auto* p = route.add_route_polyline();
    p->set_latitude(kLat0 + (kLatEnd - kLat0) * i / 50);
    p->set_longitude(kLon0);
  }
  const double total_m = along_m(kLatEnd);
  route.set_total_distance_m(total_m);
  route.set_total_time_s(400);
  route.set_total_energy_wh(900);
  route.set_arrival_soc_percent(68.5);
  auto* leg = route.add_legs();
  leg->set_departure_soc_percent(70);
  leg->set_arrival_soc_percent(68.5);
  for (int i = 1; i <= 12; ++i) {
    auto* m = route.add_maneuvers();
    m->set_id(static_cast<std::uint32_t>(i));
    m->set_kind(i == 12 ? orven_router::MANEUVER_ARRIVE : orven_router::MANEUVER_KEEP_RIGHT);
    m->set_distance_along_route_m(total_m * i / 12);
    m->set_street_name(fmt::format("Very Long Boulevard of the Soak Test Number {:03} Going North", i));
    m->set_destination("Somewhere Far Beyond The Hills And The Valleys Of The Soak Test");
  }
  return route;
}

navigation::GpsUpdate fix_at(double lat) {
  navigation::GpsUpdate item;
  item.mutable_position()->set_latitude(lat);
  item.mutable_position()->set_longitude(kLon0);
  item.set_speed_kmh(50);
  return item;
}

// "name x count" for every thread name of the process.
std::string thread_names(int pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, count] : names) out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", name, count);
  return out;
}

struct ProcessFigures {
  long threads = -1;
  long session_threads = -1;  // named "nav-session"
  long descriptors = -1;
  long rss_kb = -1;
};

ProcessFigures figures_of(int pid) {
  ProcessFigures out;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> out.threads;
    if (key == "VmRSS:") status >> out.rss_kb;
  }
  std::error_code ec;
  long sessions = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "nav-session") ++sessions;
  }
  out.session_threads = ec ? -1 : sessions;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  if (!ec) out.descriptors = count;
  return out;
}

std::shared_ptr<grpc::Channel> own_connection(const std::string& server) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A client that does not read takes in little before the server's queue
  // has to hold the rest.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  return grpc::CreateCustomChannel(server, grpc::InsecureChannelCredentials(), args);
}

struct Call {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<NavigationUpdate>> reader;
};

std::unique_ptr<Call> start(OrvenEvRoutingService::Stub& stub) {
  auto call = std::make_unique<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + 120s);
  orven_router::StartNavigationRequest request;
  *request.mutable_initial_route() = soak_route();
  call->reader = stub.StartNavigation(&call->context, request);
  return call;
}

bool stop(OrvenEvRoutingService::Stub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  google::protobuf::Empty empty;
  return stub.StopNavigation(&context, orven_router::StopNavigationRequest(), &empty).ok();
}

// The child of step 2: holds `streams` sessions on connections of its own,
// reads only their first update, says "ready" and waits to be killed.
int hold_streams(const std::string& server, int streams) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<OrvenEvRoutingService::Stub>> stubs;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < streams; ++i) {
    channels.push_back(own_connection(server));
    stubs.push_back(OrvenEvRoutingService::NewStub(channels.back()));
    calls.push_back(start(*stubs.back()));
    NavigationUpdate first;
    if (!calls.back()->reader->Read(&first)) return 1;
    // Long enough at 1 kHz of telemetry for the client's 16 KB and 32 queued
    // updates of 2 KB to fill up before the next start stops this session.
    std::this_thread::sleep_for(300ms);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Every session thread gone and the descriptors back to their level.
bool settle(int pid, const ProcessFigures& before) {
  for (int i = 0; i < 200; ++i) {
    const ProcessFigures now = figures_of(pid);
    if (now.session_threads == 0 && now.descriptors <= before.descriptors) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void print_figures(const char* when, const ProcessFigures& f) {
  std::printf("  %-26s threads %4ld (sessions %3ld)  descriptors %4ld  RSS %8.1f MiB\n", when, f.threads,
              f.session_threads, f.descriptors, static_cast<double>(f.rss_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Navigation soak and telemetry-to-update latency against a running router"};
  std::string server = "127.0.0.1:50052";
  std::string node_listen = "127.0.0.1:50051";
  int server_pid = 0;
  int cycles = 1000;
  int vanish = 200;
  int samples = 500;
  int hold = 0;
  std::string plan_from = "47.5,8.5";
  std::string plan_to = "47.55,8.5";
  app.add_option("--server", server, "router host:port (loopback)")->capture_default_str();
  app.add_option("--node-listen", node_listen, "where to serve the compute node's streams")->capture_default_str();
  app.add_option("--server-pid", server_pid, "the router's process id, for its figures")->required();
  app.add_option("--cycles", cycles, "StartNavigation/StopNavigation cycles")->capture_default_str();
  app.add_option("--vanish", vanish, "clients that vanish mid-stream")->capture_default_str();
  app.add_option("--samples", samples, "latency samples")->capture_default_str();
  app.add_option("--plan-from", plan_from, "PlanRoute start lat,lon for the final check")->capture_default_str();
  app.add_option("--plan-to", plan_to, "PlanRoute end lat,lon")->capture_default_str();
  app.add_option("--hold-streams", hold, "internal: run as the child that holds streams");
  CLI11_PARSE(app, argc, argv);
  if (server.rfind("127.", 0) != 0 && server.rfind("[::1]", 0) != 0 && server.rfind("localhost", 0) != 0) {
    std::fprintf(stderr, "loopback servers only\n");
    return 2;
  }
  if (hold > 0) return hold_streams(server, hold);

  auto node = sim_node::ComputeNodeServer::start(node_listen);
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().full().c_str());
    return 1;
  }
  navigation::VehicleTelemetryUpdate vehicle;
  vehicle.set_soc_percent(70);
  (*node)->publish(vehicle);
  (*node)->publish(fix_at(kLat0));

  auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 60s)) {
    std::fprintf(stderr, "no router at %s\n", server.c_str());
    return 1;
  }
  auto stub = OrvenEvRoutingService::NewStub(channel);
  for (int i = 0; i < 200 && (*node)->open_streams() < 2; ++i) std::this_thread::sleep_for(100ms);
  if ((*node)->open_streams() < 2) {
    std::fprintf(stderr, "the router did not subscribe to the telemetry at %s\n", node_listen.c_str());
    return 1;
  }

  // Warm-up, so that lazily made threads and buffers count as "before".
  for (int i = 0; i < 20; ++i) {
    auto call = start(*stub);
    NavigationUpdate update;
    call->reader->Read(&update);
    stop(*stub);
    while (call->reader->Read(&update)) {
    }
    (void)call->reader->Finish();
  }
  std::this_thread::sleep_for(1500ms);
  const ProcessFigures before = figures_of(server_pid);
  const std::string names_before = thread_names(server_pid);

  // 1. cycles
  int cycles_ok = 0;
  const auto cycles_started = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    auto call = start(*stub);
    NavigationUpdate update;
    const bool first = call->reader->Read(&update);
    const bool stopped = stop(*stub);
    while (call->reader->Read(&update)) {
    }
    if (first && stopped && call->reader->Finish().ok()) ++cycles_ok;
  }
  const double cycles_s = std::chrono::duration<double>(Clock::now() - cycles_started).count();
  settle(server_pid, before);
  const ProcessFigures after_cycles = figures_of(server_pid);

  // 2. vanishing clients: telemetry at 1 kHz throughout.
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (long i = 0; publishing; ++i) {
      (*node)->publish(fix_at(kLat0 + 0.04 * static_cast<double>(i % 1000) / 1000));
      std::this_thread::sleep_for(1ms);
    }
  });
  const int held = vanish / 2;
  int held_ready = 0;
  int child_pid = -1;
  if (held > 0) {
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string count = std::to_string(held);
    const std::string pid_text = std::to_string(server_pid);
    std::vector<char*> child_argv{argv[0],
                                  const_cast<char*>("--server"),
                                  server.data(),
                                  const_cast<char*>("--server-pid"),
                                  const_cast<char*>(pid_text.c_str()),
                                  const_cast<char*>("--hold-streams"),
                                  const_cast<char*>(count.c_str()),
                                  nullptr};
    if (posix_spawn(&child_pid, argv[0], &actions, nullptr, child_argv.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[16] = {};
    FILE* from_child = fdopen(out[0], "r");
    if (from_child != nullptr && std::fgets(line, sizeof line, from_child) != nullptr &&
        std::string(line) == "ready\n") {
      held_ready = held;
    }
    const ProcessFigures holding = figures_of(server_pid);
    print_figures("(while the child holds)", holding);
    kill(child_pid, SIGKILL);
    waitpid(child_pid, nullptr, 0);
    if (from_child != nullptr) fclose(from_child);
  }
  int cancelled_ok = 0;
  for (int i = held; i < vanish; ++i) {
    auto call = start(*stub);
    NavigationUpdate update;
    if (call->reader->Read(&update) && call->reader->Read(&update)) ++cancelled_ok;
    call->context.TryCancel();
    (void)call->reader->Finish();
  }
  publishing = false;
  publisher.join();
  // The last cancelled session learns of it at its next tick.
  stop(*stub);
  const bool settled = settle(server_pid, before);
  std::this_thread::sleep_for(1500ms);
  const ProcessFigures after = figures_of(server_pid);

  double from_lat = 0, from_lon = 0, to_lat = 0, to_lon = 0;
  std::sscanf(plan_from.c_str(), "%lf,%lf", &from_lat, &from_lon);
  std::sscanf(plan_to.c_str(), "%lf,%lf", &to_lat, &to_lon);
  orven_router::OrvenEvRouteRequest plan;
  plan.mutable_current_position()->set_latitude(from_lat);
  plan.mutable_current_position()->set_longitude(from_lon);
  plan.mutable_current_position()->set_fix_time_unix_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  plan.add_waypoints()->set_latitude(to_lat);
  plan.mutable_waypoints(0)->set_longitude(to_lon);
  grpc::ClientContext plan_context;
  plan_context.set_deadline(std::chrono::system_clock::now() + 60s);
  orven_router::OrvenEvRouteResponse planned;
  const grpc::Status plan_status = stub->PlanRoute(&plan_context, plan, &planned);

  // 4. latency
  std::vector<double> latencies_ms;
  {
    (*node)->publish(fix_at(kLat0));
    auto call = start(*stub);
    NavigationUpdate update;
    const double total_m = along_m(kLatEnd);
    for (int i = 1; i <= samples; ++i) {
      const double lat = kLat0 + (kLatEnd - kLat0) * 0.9 * i / samples;
      const double expected_m = total_m - along_m(lat);
      const auto published = Clock::now();
      (*node)->publish(fix_at(lat));
      bool seen = false;
      for (int reads = 0; reads < 20 && !seen; ++reads) {
        if (!call->reader->Read(&update)) break;
        seen = std::abs(update.remaining_distance_m() - expected_m) < 1.0;
      }
      if (!seen) break;
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - published).count());
      std::this_thread::sleep_for(5ms);
    }
    stop(*stub);
    while (call->reader->Read(&update)) {
    }
    (void)call->reader->Finish();
  }

  std::printf("navigation soak against pid %d\n", server_pid);
  std::printf("  cycles: %d of %d ended normally (%.1f s)\n", cycles_ok, cycles, cycles_s);
  std::printf("  vanished: %d held by a killed child (queues full), %d cancelled after two updates\n", held_ready,
              cancelled_ok);
  print_figures("before the cycles", before);
  print_figures("after the cycles", after_cycles);
  print_figures("after the vanished clients", after);
  std::printf("  threads by name before: %s\n", names_before.c_str());
  std::printf("  threads by name after:  %s\n", thread_names(server_pid).c_str());
  std::printf("  settled: %s\n",
              settled ? "yes (no session thread left, descriptors back)" : "no (a session thread or descriptor left)");
  std::printf("  PlanRoute afterwards: status %d, success %s\n", static_cast<int>(plan_status.error_code()),
              planned.success() ? "true" : "false");
  std::printf("  telemetry change to update at the client: %zu samples, p50 %.3f ms, p99 %.3f ms\n",
              latencies_ms.size(), percentile(latencies_ms, 50), percentile(latencies_ms, 99));
  return cycles_ok == cycles && settled && plan_status.ok() ? 0 : 1;
}
