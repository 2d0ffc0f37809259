// plan_load: drives a running orven-router-server with PlanRoute (or, with
// --method PlanRouteV2, PlanRouteV2) calls from
// many concurrent clients and reports, per concurrency level and leg class,
// throughput, p50/p99 latency and the count of successes and failures.
//
// Legs come either from a query file or from the places file that
// orven-graph-gen writes (--places-out): pairs of towns and cities whose
// great-circle distance falls in the short or the long range.
//
// Query file: one query a line, "<class> <from_lat>,<from_lon> <to_lat>,<to_lon>";
// blank lines and lines starting with '#' are skipped. Classes are reported in
// the order they first appear.
//
// Columns: req/s counts every answered call; p50/p99 are latencies of the
// successful ones; "route km" is their mean route length (a check that the legs
// are what the class says); "srv cpu ms" (with --server-pid) is the server's
// user+system CPU time per call, which other work on the machine disturbs far
// less than latency.
//
// Each client is a thread with its own HTTP/2 connection doing one blocking
// call after the other, the way independent vehicles would. Every level is
// bounded by a request count and a duration, and every call by a deadline, so
// a run always ends by itself. Only loopback addresses are accepted: this is a
// tool for a server started on the same machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/geo.hpp"
#include "common/socket_address.hpp"
#include "graph_gen/generator.hpp"
#include "orven_router.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Input bounds: the files are small in practice; the bounds keep a wrong path
// (a graph file, /dev/zero) from eating the machine.
constexpr std::uintmax_t kMaxInputBytes = 64ull << 20;
// Cap on the number of queries in one query file, across all classes; --pairs is held to the same
// limit.
constexpr std::size_t kMaxQueries = 1'000'000;
// Cap on distinct class names in a query file; each class adds its own table to the report.
constexpr std::size_t kMaxClasses = 16;
// place_pairs_between looks at every ordered pair of places.
constexpr std::size_t kMaxPlaces = 10'000;
// Highest client count accepted in --levels, so also the most connections opened at once.
constexpr int kMaxClients = 1024;
// Number of distinct failure texts kept per client and per level; further failures are only
// counted.
constexpr std::size_t kFailureSamples = 3;

// One leg: start and destination in degrees, already checked to lie on the globe.
struct Query {
  double from_lat, from_lon, to_lat, to_lon;
};

// A named group of legs that gets its own table; the description is printed in that table's header
// line.
struct LegClass {
  std::string name;
  std::string description;
  std::vector<Query> queries;
};

// Great-circle bounds in km; parse_km_range guarantees 0 <= min_km <= max_km and a finite max_km.
struct KmRange {
  double min_km = 0.0;
  double max_km = 0.0;
};

// --- Inputs --------------------------------------------------------------

common::Result<std::string> read_small_file(const std::string& path) {
  // Uses error codes rather than exceptions, so a missing path or a directory becomes an ordinary
  // failure result.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return common::fail("read {}: {}", path, ec.message());
  // The size is checked before anything is allocated, so an oversized file never gets read into
  // memory.
  if (size > kMaxInputBytes)
    return common::fail("read {}: {} bytes, more than the limit of {}", path, size, kMaxInputBytes);
  std::ifstream in(path, std::ios::binary);
  // The buffer is sized from file_size, and the read must fill it completely; a file that shrinks
  // between the two steps fails here.
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return common::fail("read {}: cannot read the file", path);
  return text;
}

bool valid_lat_lon(double lat, double lon) {
  // The isfinite checks matter: a NaN would pass no comparison and an infinity would fail them
  // anyway, but NaN would otherwise slip through the range tests unnoticed.
  return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

// Succeeds only when the whole text is a number: "12.5" parses, but "12.5x" or an empty string
// fails, because end must reach the last character.
bool parse_double(std::string_view text, double& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits at the first comma, so "52.1,4.3" gives lat 52.1 and lon 4.3; a second comma makes the
// longitude part fail to parse.
bool parse_lat_lon(std::string_view text, double& lat, double& lon) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  return parse_double(text.substr(0, comma), lat) && parse_double(text.substr(comma + 1), lon) &&
         valid_lat_lon(lat, lon);
}

bool valid_class_name(std::string_view name) {
  // Allows 1 to 32 letters, digits, '_' and '-', which keeps names free of blanks that would break
  // the field split and the table layout.
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

common::Result<std::vector<LegClass>> read_query_file(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return common::unexpected(text.error());
  std::vector<LegClass> classes;
  std::size_t total = 0;
  std::istringstream lines(*text);
  std::string line;
  // Line numbers start at 1 so that error messages match what an editor shows.
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    std::istringstream fields(line);
    std::string name, from, to, extra;
    // A blank or whitespace-only line fails the first extraction and is skipped, just like a line
    // whose first word starts with '#'.
    if (!(fields >> name) || name.starts_with('#')) continue;
    Query q{};
    // Any fourth field is an error, as are a missing field, a bad class name, or a coordinate that
    // is off the globe; the first bad line stops the whole read.
    if (!(fields >> from >> to) || (fields >> extra) || !valid_class_name(name) ||
        !parse_lat_lon(from, q.from_lat, q.from_lon) || !parse_lat_lon(to, q.to_lat, q.to_lon))
      return common::fail("{} line {}: want \"<class> <lat>,<lon> <lat>,<lon>\"", path, number);
    // Counted across all classes before the query is stored, so the limit holds for the file as a
    // whole.
    if (++total > kMaxQueries) return common::fail("{}: more than {} queries", path, kMaxQueries);
    // A linear search is enough because there are at most kMaxClasses entries; it keeps classes in
    // the order of first appearance.
    auto it = std::find_if(classes.begin(), classes.end(), [&](const LegClass& c) { return c.name == name; });
    if (it == classes.end()) {
      if (classes.size() == kMaxClasses) return common::fail("{}: more than {} classes", path, kMaxClasses);
      classes.push_back({name, "from the query file", {}});
      // Points at the class just appended, so the query below goes into it.
      it = classes.end() - 1;
    }
    it->queries.push_back(q);
  }
  // Each class is created together with its first query, so when this check passes, no class is
  // empty.
  if (classes.empty()) return common::fail("{}: no queries", path);
  return classes;
}

common::Result<std::vector<graph_gen::Place>> read_places(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return common::unexpected(text.error());
  // With exceptions disabled, a parse error gives a discarded value, which fails the is_array test
  // below.
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return common::fail("{}: not a JSON array of places", path);
  // The size check comes before the loop because place_pairs_between looks at every ordered pair;
  // 10,000 places already means about 10^8 pairs.
  if (json.size() > kMaxPlaces) return common::fail("{}: more than {} places", path, kMaxPlaces);
  std::vector<graph_gen::Place> places;
  places.reserve(json.size());
  for (const auto& item : json) {
    // Other keys of a place are ignored; only lat and lon are read, and they must both be JSON
    // numbers.
    if (!item.is_object() || !item.contains("lat") || !item.contains("lon") || !item["lat"].is_number() ||
        !item["lon"].is_number())
      return common::fail("{}: place {} lacks numeric lat and lon", path, places.size());
    graph_gen::Place p;
    p.lat = item["lat"].get<double>();
    p.lon = item["lon"].get<double>();
    if (!valid_lat_lon(p.lat, p.lon)) return common::fail("{}: place {} lies off the globe", path, places.size());
    places.push_back(std::move(p));
  }
  return places;
}

LegClass class_from_places(const std::vector<graph_gen::Place>& places, std::string name, KmRange range,
                           std::size_t pairs, std::uint64_t seed) {
  // The description uses {:g}, so a range of 0-20 prints as "0-20 km" and not with trailing zeros.
  LegClass c{std::move(name), fmt::format("town/city pairs {:g}-{:g} km apart", range.min_km, range.max_km), {}};
  // Each pair holds two indices into places; as the name says, they are the two ends of a leg
  // whose great-circle length lies in the range.
  for (const auto& [a, b] : graph_gen::place_pairs_between(places, range.min_km, range.max_km, pairs, seed))
    c.queries.push_back({places[a].lat, places[a].lon, places[b].lat, places[b].lon});
  return c;
}

// "MIN-MAX" in kilometres.
bool parse_km_range(const std::string& text, KmRange& range) {
  // Splits at the first dash, so a negative minimum such as "-5-10" leaves an empty first part and
  // is rejected; "100-300" gives min 100 and max 300.
  const auto dash = text.find('-');
  if (dash == std::string::npos) return false;
  return parse_double(std::string_view(text).substr(0, dash), range.min_km) &&
         parse_double(std::string_view(text).substr(dash + 1), range.max_km) && range.min_km >= 0.0 &&
         range.min_km <= range.max_km && std::isfinite(range.max_km);
}

// A gRPC target for a literal loopback address: the ipv4:/ipv6: schemes keep
// the name resolver out of it, so nothing but the given address is contacted.
common::Result<std::string> loopback_target(const std::string& text) {
  auto address = common::parse_socket_address(text);
  if (!address) return common::fail("--server {:?}: want a literal IP address and port", text);
  // Zero-initialised storage, filled by to_sockaddr and then read as sockaddr_in or sockaddr_in6
  // depending on the family.
  sockaddr_storage storage{};
  address->to_sockaddr(storage);
  bool loopback = false;
  if (address->ipv6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    // Accepts ::1, and also IPv4-mapped addresses whose embedded IPv4 address starts with 127;
    // byte 12 holds the first octet of that embedded address.
    loopback = IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  } else {
    loopback = (ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr) >> 24) == 127;
  }
  if (!loopback) return common::fail("--server {:?}: only loopback addresses are allowed", text);
  if (address->port == 0) return common::fail("--server {:?}: port 0", text);
  return (address->ipv6 ? "ipv6:" : "ipv4:") + address->to_string();
}

// CPU seconds (user + system) the process has used so far, from
// /proc/<pid>/stat; NaN when it cannot be read. CPU time per request tells
// more than latency on a machine that other work keeps busy.
double process_cpu_s(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  // The first 4096 bytes are read; gcount trims the buffer to what was actually read, so a file
  // that cannot be opened leaves it empty and yields NaN below.
  std::string stat(4096, '\0');
  in.read(stat.data(), static_cast<std::streamsize>(stat.size()));
  stat.resize(static_cast<std::size_t>(in.gcount()));
  // The command name may hold blanks and parentheses; the fields follow its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0.0;
  // utime and stime are fields 14 and 15; the first after ')' is field 3.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    // Fields 3 to 13 are read only to skip them; fields 14 and 15 are added up as clock ticks.
    if (n < 14) continue;
    double v = 0.0;
    if (!parse_double(field, v)) return NAN;
    ticks += v;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  // Ticks are divided by the kernel clock rate; for example, 250 ticks at 100 Hz gives 2.5 s.
  return hz > 0 ? ticks / static_cast<double>(hz) : NAN;
}

// --- Load ----------------------------------------------------------------

struct ClientTally {
  // Each client thread owns one tally, so the threads write without locks; run_level merges the
  // tallies after all threads have joined.
  std::vector<double> ok_latency_ms;
  std::uint64_t failed = 0;
  // Summed only over successful calls and divided by their count later, which gives the "route km"
  // column.
  double distance_m_sum = 0.0;
  std::vector<std::string> failure_samples;

  // Counts every failure but keeps only the first kFailureSamples texts; duplicates are kept here
  // and removed when run_level merges.
  void note_failure(std::string text) {
    ++failed;
    if (failure_samples.size() < kFailureSamples) failure_samples.push_back(std::move(text));
  }
};

struct LevelResult {
  int clients = 0;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  double elapsed_s = 0.0;
  // NaN marks a value that has no data, such as the percentiles when no call succeeded; format_ms
  // prints it as "-".
  double p50_ms = NAN, p99_ms = NAN;
  double mean_route_km = NAN;
  double server_cpu_ms_per_request = NAN;
  std::vector<std::string> failure_samples;  // distinct texts, first seen first
};

struct LoadSettings {
  // A level ends after this many calls in total across all clients, or after duration_s, whichever
  // comes first.
  std::uint64_t requests = 0;
  double duration_s = 0.0;
  // Applied as a deadline on each call, so a server that hangs turns into failed calls instead of
  // a stuck run.
  double call_timeout_s = 0.0;
  bool trips = false;  // PlanRouteV2 calls (80 % charge at the start) instead of PlanRoute
};

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double pct) {
  // Rank = ceil(pct/100 * n), clamped to the range 1..n. With 10 values, p50 gives rank 5, that is
  // sorted[4], and p99 gives ceil(9.9) = 10, that is sorted[9].
  if (sorted.empty()) return NAN;
  const auto rank = static_cast<std::size_t>(std::ceil(pct / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::int64_t unix_now_ms() {
  // Wall-clock time, not steady_clock, because the server compares the fix time with its own
  // clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One call of the method under load; its answer's success, message and length
// are what the tally reads.
template <typename Request, typename Response>
grpc::Status call_method(orven_router::OrvenEvRoutingService::Stub& stub, grpc::ClientContext& ctx, const Query& q,
                         Request& request, Response& response) {
  // The request and response objects are reused across calls, so both are cleared first; otherwise
  // add_waypoints would keep adding waypoints from earlier calls.
  request.Clear();
  auto* position = request.mutable_current_position();
  position->set_latitude(q.from_lat);
  position->set_longitude(q.from_lon);
  // Fresh for every call: the server's precheck rejects stale fixes.
  position->set_fix_time_unix_ms(unix_now_ms());
  response.Clear();
  // Chosen at compile time: the OrvenEvRouteRequest type goes to PlanRoute with a single waypoint;
  // any other request type goes to PlanRouteV2 with a destination and a starting charge.
  if constexpr (std::is_same_v<Request, orven_router::OrvenEvRouteRequest>) {
    auto* waypoint = request.add_waypoints();
    waypoint->set_latitude(q.to_lat);
    waypoint->set_longitude(q.to_lon);
    return stub.PlanRoute(&ctx, request, &response);
  } else {
    request.mutable_destination()->set_latitude(q.to_lat);
    request.mutable_destination()->set_longitude(q.to_lon);
    request.set_initial_soc_percent(80.0);
    return stub.PlanRouteV2(&ctx, request, &response);
  }
}

template <typename Request, typename Response>
void run_client(orven_router::OrvenEvRoutingService::Stub& stub, const std::vector<Query>& queries,
                const LoadSettings& settings, Clock::time_point stop_at, std::atomic<std::uint64_t>& next,
                ClientTally& tally) {
  Request request;
  Response response;
  for (;;) {
    // The counter is shared by all clients of a level, so each request index is handed out exactly
    // once; relaxed order is enough because only the number itself matters.
    const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
    // Both limits are checked only before a call starts, so a call begun just before stop_at may
    // run on until its own deadline.
    if (i >= settings.requests || Clock::now() >= stop_at) return;
    // Legs are taken round-robin from the global index; for example, with 256 legs, request 300
    // uses leg 44.
    const Query& q = queries[i % queries.size()];
    // A fresh context per call is needed because a gRPC ClientContext must not be reused after a
    // call.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                            std::chrono::duration<double>(settings.call_timeout_s)));
    const auto started = Clock::now();
    const grpc::Status status = call_method(stub, ctx, q, request, response);
    // Latency is measured on the steady clock around the call alone, so building the request is
    // not counted.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!status.ok()) {
      tally.note_failure(
          fmt::format("gRPC status {}: {}", static_cast<int>(status.error_code()), status.error_message()));
    } else if (!response.success()) {
      tally.note_failure(response.message());
    } else {
      tally.ok_latency_ms.push_back(ms);
      tally.distance_m_sum += response.total_distance_m();
    }
  }
}

LevelResult run_level(std::vector<std::unique_ptr<orven_router::OrvenEvRoutingService::Stub>>& stubs, int clients,
                      const std::vector<Query>& queries, const LoadSettings& settings, long server_pid) {
  // NaN when no pid was given, so the CPU column shows "-"; the NaN carries through the
  // subtraction below.
  const double cpu_before_s = server_pid > 0 ? process_cpu_s(server_pid) : NAN;
  std::vector<ClientTally> tallies(static_cast<std::size_t>(clients));
  std::atomic<std::uint64_t> next{0};
  const auto started = Clock::now();
  const auto stop_at =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.duration_s));
  {
    std::vector<std::jthread> threads;
    threads.reserve(tallies.size());
    for (std::size_t c = 0; c < tallies.size(); ++c)
      threads.emplace_back([&, c] {
        if (settings.trips) {
          run_client<orven_router::PlanRouteRequest, orven_router::PlanRouteResponse>(*stubs[c], queries, settings,
                                                                                      stop_at, next, tallies[c]);
        } else {
          run_client<orven_router::OrvenEvRouteRequest, orven_router::OrvenEvRouteResponse>(
              *stubs[c], queries, settings, stop_at, next, tallies[c]);
        }
      });
  }
  LevelResult r;
  r.clients = clients;
  // Elapsed time includes the tail of calls that were still running at stop_at, so req/s uses the
  // real span of the run.
  r.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu_after_s = server_pid > 0 ? process_cpu_s(server_pid) : NAN;
  std::vector<double> latencies;
  double distance_m_sum = 0.0;
  for (auto& t : tallies) {
    latencies.insert(latencies.end(), t.ok_latency_ms.begin(), t.ok_latency_ms.end());
    r.failed += t.failed;
    distance_m_sum += t.distance_m_sum;
    // Samples are merged in client order, keeping at most kFailureSamples distinct texts.
    for (auto& s : t.failure_samples)
      if (r.failure_samples.size() < kFailureSamples &&
          std::find(r.failure_samples.begin(), r.failure_samples.end(), s) == r.failure_samples.end())
        r.failure_samples.push_back(std::move(s));
  }
  // Every successful call added exactly one latency, so their count is the success count.
  r.ok = latencies.size();
  std::sort(latencies.begin(), latencies.end());
  r.p50_ms = percentile(latencies, 50.0);
  r.p99_ms = percentile(latencies, 99.0);
  // For example, 100 successful routes totalling 1,500,000 m give 15.0 km.
  if (r.ok > 0) r.mean_route_km = distance_m_sum / static_cast<double>(r.ok) / 1000.0;
  if (r.ok + r.failed > 0)
    r.server_cpu_ms_per_request = (cpu_after_s - cpu_before_s) * 1000.0 / static_cast<double>(r.ok + r.failed);
  return r;
}

std::string format_ms(double ms) {
  return std::isnan(ms) ? "-" : fmt::format("{:.1f}", ms);
}

void print_class_header(const LegClass& c) {
  // Starting values that the first leg always replaces; both callers build only classes that have
  // at least one leg, so the mean never divides by zero.
  double min_km = INFINITY, max_km = 0.0, sum_km = 0.0;
  for (const auto& q : c.queries) {
    // Straight-line length of each leg, to set against the route km column when checking that the
    // legs fit their class.
    const double km = common::haversine_m(q.from_lat, q.from_lon, q.to_lat, q.to_lon) / 1000.0;
    min_km = std::min(min_km, km);
    max_km = std::max(max_km, km);
    sum_km += km;
  }
  fmt::print("\n{}: {} leg{}, {}; great-circle {:.1f} / {:.1f} / {:.1f} km (min / mean / max)\n", c.name,
             c.queries.size(), c.queries.size() == 1 ? "" : "s", c.description, min_km,
             sum_km / static_cast<double>(c.queries.size()), max_km);
  fmt::print("{:>8} {:>9} {:>8} {:>7} {:>9} {:>9} {:>9} {:>10} {:>12}\n", "clients", "requests", "ok", "failed",
             "req/s", "p50 ms", "p99 ms", "route km", "srv cpu ms");
}

void print_level(const LevelResult& r) {
  const std::uint64_t done = r.ok + r.failed;
  // done counts answered calls, failed ones included, which matches the req/s definition in the
  // header.
  fmt::print("{:>8} {:>9} {:>8} {:>7} {:>9.1f} {:>9} {:>9} {:>10} {:>12}\n", r.clients, done, r.ok, r.failed,
             r.elapsed_s > 0.0 ? static_cast<double>(done) / r.elapsed_s : 0.0, format_ms(r.p50_ms),
             format_ms(r.p99_ms), std::isnan(r.mean_route_km) ? "-" : fmt::format("{:.1f}", r.mean_route_km),
             format_ms(r.server_cpu_ms_per_request));
  for (const auto& s : r.failure_samples) fmt::print("{:>8} failure: {}\n", "", s);
  // Flushed after every row, so progress shows even when the output is piped.
  std::fflush(stdout);
}

std::vector<std::unique_ptr<orven_router::OrvenEvRoutingService::Stub>> connect_clients(const std::string& target,
                                                                                        int count, double wait_s,
                                                                                        common::Status& status) {
  std::vector<std::unique_ptr<orven_router::OrvenEvRoutingService::Stub>> stubs;
  // A single deadline for all clients together, not one per client; casting to whole seconds drops
  // any fraction of wait_s.
  const auto wait_until = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(wait_s));
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments args;
    // One connection per client, as separate vehicles would have.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Raises the receive limit to 256 MiB, so that long route answers are not refused by the
    // client.
    args.SetMaxReceiveMessageSize(256 << 20);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(wait_until)) {
      status = common::fail("no router answers at {} (client {} of {})", target, i + 1, count);
      // On any failure, the stubs connected so far are dropped and the status holds the reason.
      return {};
    }
    stubs.push_back(orven_router::OrvenEvRoutingService::NewStub(channel));
  }
  return stubs;
}

bool parse_levels(const std::string& text, std::vector<int>& levels) {
  levels.clear();
  std::istringstream in(text);
  std::string item;
  // An empty item, as in "1,,8", fails from_chars and rejects the whole list; a single trailing
  // comma produces no item at all.
  while (std::getline(in, item, ',')) {
    int n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc{} || end != item.data() + item.size() || n < 1 || n > kMaxClients) return false;
    levels.push_back(n);
  }
  return !levels.empty();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"PlanRoute load client for a server on this machine"};
  std::string server = "127.0.0.1:50052";
  std::string query_file, places_file;
  std::string short_text = "0-20", long_text = "100-300", levels_text = "1,8,64";
  std::size_t pairs = 256;
  std::uint64_t seed = 1;
  std::uint64_t warmup = 32;
  // Default settings: 1000 requests and 30 s per level, a 120 s call deadline, and PlanRoute
  // rather than PlanRouteV2.
  LoadSettings settings{1000, 30.0, 120.0};
  double wait_s = 30.0;
  long server_pid = 0;
  app.add_option("--server", server, "Loopback host:port of the router")->capture_default_str();
  auto* queries_opt = app.add_option("--queries", query_file, "Query file: '<class> <lat>,<lon> <lat>,<lon>' a line");
  app.add_option("--places", places_file, "Places JSON of orven-graph-gen (--places-out)")->excludes(queries_opt);
  app.add_option("--short-km", short_text, "Great-circle range of short legs, MIN-MAX km")->capture_default_str();
  app.add_option("--long-km", long_text, "Great-circle range of long legs, MIN-MAX km")->capture_default_str();
  app.add_option("--pairs", pairs, "Distinct place pairs per leg class")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, kMaxQueries));
  app.add_option("--seed", seed, "Seed of the place pair sample")->capture_default_str();
  app.add_option("--levels", levels_text, "Concurrent clients per level, comma-separated")->capture_default_str();
  app.add_option("--requests", settings.requests, "Requests per level and leg class")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{10'000'000}));
  app.add_option("--duration-s", settings.duration_s, "Longest run of a level and leg class, seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--warmup", warmup, "Unrecorded requests per leg class before measuring")->capture_default_str();
  app.add_option("--call-timeout-s", settings.call_timeout_s, "Deadline of one call, seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--wait-s", wait_s, "Seconds to wait for the server to accept connections")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  std::string method = "PlanRoute";
  app.add_option("--method", method, "The method called: PlanRoute, or PlanRouteV2 (a trip at 80 % charge)")
      ->capture_default_str()
      ->check(CLI::IsMember({"PlanRoute", "PlanRouteV2"}));
  app.add_option("--server-pid", server_pid, "Process id of the server, for its CPU time per request")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and similar requests exit with 0; real usage errors exit with 2, the same code as the
    // argument checks below.
    return app.exit(e) == 0 ? 0 : 2;
  }

  std::vector<int> levels;
  KmRange short_range, long_range;
  if (!parse_levels(levels_text, levels)) {
    fmt::print(stderr, "--levels wants numbers from 1 to {}, comma-separated\n", kMaxClients);
    return 2;
  }
  if (!parse_km_range(short_text, short_range) || !parse_km_range(long_text, long_range)) {
    fmt::print(stderr, "--short-km and --long-km want MIN-MAX in km\n");
    return 2;
  }
  // Exactly one of the two inputs is needed: excludes() already forbids giving both, and this also
  // catches giving neither.
  if (query_file.empty() == places_file.empty()) {
    fmt::print(stderr, "give either --queries or --places\n");
    return 2;
  }
  auto target = loopback_target(server);
  if (!target) {
    fmt::print(stderr, "{}", target.error().report());
    return 2;
  }

  std::vector<LegClass> classes;
  if (!query_file.empty()) {
    auto read = read_query_file(query_file);
    if (!read) {
      fmt::print(stderr, "{}", read.error().report());
      return 1;
    }
    classes = std::move(*read);
  } else {
    auto places = read_places(places_file);
    if (!places) {
      fmt::print(stderr, "{}", places.error().report());
      return 1;
    }
    classes.push_back(class_from_places(*places, "short", short_range, pairs, seed));
    // A different seed for the long class, so its sample of pairs is not drawn the same way as the
    // short one.
    classes.push_back(class_from_places(*places, "long", long_range, pairs, seed + 1));
    // A range with no matching pairs would produce an empty table, so the run stops before any
    // load is sent.
    for (const auto& c : classes)
      if (c.queries.empty()) {
        fmt::print(stderr, "no place pairs for the {} legs ({}) in {}\n", c.name, c.description, places_file);
        return 1;
      }
  }

  common::Status connected;
  // Connects as many clients as the largest level; every level then uses the first N of these
  // stubs.
  auto stubs = connect_clients(*target, *std::max_element(levels.begin(), levels.end()), wait_s, connected);
  if (!connected) {
    fmt::print(stderr, "{}", connected.error().report());
    return 1;
  }
  settings.trips = method == "PlanRouteV2";
  fmt::print("{} load on {}: up to {} requests or {:g} s per level, call deadline {:g} s, {} warm-up calls\n", method,
             server, settings.requests, settings.duration_s, settings.call_timeout_s, warmup);

  bool any_failed = false;
  for (const auto& c : classes) {
    if (warmup > 0) {
      // Warm-up uses the same deadlines and method but no server pid, and its result is discarded,
      // so nothing about it reaches the report.
      const LoadSettings warm{warmup, settings.duration_s, settings.call_timeout_s, settings.trips};
      // At most 8 clients warm up, and never more than the number of connected stubs.
      run_level(stubs, std::min(8, static_cast<int>(stubs.size())), c.queries, warm, 0);
    }
    print_class_header(c);
    for (const int clients : levels) {
      const LevelResult r = run_level(stubs, clients, c.queries, settings, server_pid);
      // Any failed call at any level makes the process exit with 1, so scripts can tell a clean
      // run from a partly failed one.
      any_failed = any_failed || r.failed > 0;
      print_level(r);
    }
  }
  return any_failed ? 1 : 0;
}
