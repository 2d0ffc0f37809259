#include "nav/telemetry_sub.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/log.hpp"
#include "nav/nav_proto.hpp"
#include "nav/status_name.hpp"
#include "navigation.grpc.pb.h"

namespace nav {

namespace {

using SnapshotSender = nav::Sender<VehicleSnapshot>;

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

common::Result<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return common::fail("empty port");
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return common::fail("invalid port {:?}", digits);
  }
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return common::fail("port {} out of range", value);
  return static_cast<std::uint16_t>(value);
}

std::string render_status(const grpc::Status& status) {
  return fmt::format("status: {}, message: {:?}", status_code_name(status.error_code()), status.error_message());
}

std::string_view state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNRECOGNISED";
}

void sleep_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, stop, duration, [] { return false; });
}

// Opens a fresh connection and waits until it is ready or has failed. gRPC
// would otherwise retry a failed connection on its own back-off; here the
// outcome of this one attempt decides between the 5 s and the 3 s wait.
std::shared_ptr<grpc::Channel> connect(const std::string& endpoint_text, const std::stop_token& stop) {
  auto endpoint = parse_endpoint(endpoint_text);
  if (!endpoint) {
    common::log::warn(kLogTarget, fmt::format("telemetry invalid URI {}: {}", endpoint_text, endpoint.error().full()));
    return nullptr;
  }
  grpc::ChannelArguments args;
  // The two streams keep connections of their own, so one failing does not
  // take the other down with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(endpoint->grpc_target(), grpc::InsecureChannelCredentials(), args);

  // Short slices only so that a stop is noticed; the attempt itself has no
  // time-out beyond gRPC's own connect time-out.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  bool left_idle = state != GRPC_CHANNEL_IDLE;
  while (!stop.stop_requested()) {
    if (state == GRPC_CHANNEL_READY) return channel;
    // A channel that has been connecting and falls back to idle lost its
    // connection attempt just the same.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        (state == GRPC_CHANNEL_IDLE && left_idle)) {
      common::log::warn(kLogTarget, fmt::format("telemetry connect to {}: connection failed (channel state {})",
                                                endpoint_text, state_name(state)));
      return nullptr;
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kSlice);
    state = channel->GetState(/*try_to_connect=*/false);
    left_idle = left_idle || state != GRPC_CHANNEL_IDLE;
  }
  return nullptr;
}

// What a loop needs to know about its stream.
struct GpsStream {
  using Stub = navigation::GpsService::Stub;
  using Item = navigation::GpsUpdate;
  static constexpr std::string_view kRpcFailed = "GPS stream RPC failed: ";
  static constexpr std::string_view kConnected = "GPS stream connected to ";
  static constexpr std::string_view kEnded = "GPS stream ended, reconnecting…";

  static std::unique_ptr<Stub> stub(const std::shared_ptr<grpc::Channel>& channel) {
    return navigation::GpsService::NewStub(channel);
  }
  static void start(Stub& stub, grpc::ClientContext& context, grpc::ClientReadReactor<Item>& reactor) {
    static const auto request = nav::stream_gps_request();
    stub.async()->StreamGps(&context, &request, &reactor);
  }
  static void apply(VehicleSnapshot& snapshot, const Item& item) { apply_gps_update(snapshot, item); }
};

struct VehicleStream {
  using Stub = navigation::VehicleTelemetryService::Stub;
  using Item = navigation::VehicleTelemetryUpdate;
  static constexpr std::string_view kRpcFailed = "Vehicle telemetry stream RPC failed: ";
  static constexpr std::string_view kConnected = "Vehicle telemetry stream connected to ";
  static constexpr std::string_view kEnded = "Vehicle telemetry stream ended, reconnecting…";

  static std::unique_ptr<Stub> stub(const std::shared_ptr<grpc::Channel>& channel) {
    return navigation::VehicleTelemetryService::NewStub(channel);
  }
  static void start(Stub& stub, grpc::ClientContext& context, grpc::ClientReadReactor<Item>& reactor) {
    static const auto request = nav::stream_vehicle_telemetry_request();
    stub.async()->StreamVehicleTelemetry(&context, &request, &reactor);
  }
  static void apply(VehicleSnapshot& snapshot, const Item& item) { apply_vehicle_telemetry_update(snapshot, item); }
};

// Reads one call's stream into the snapshot. The response headers tell an
// opened stream from a failed call: gRPC reports a Trailers-Only answer (a
// refused call) as headers that did not arrive.
template <typename Stream>
class StreamReader final : public grpc::ClientReadReactor<typename Stream::Item> {
 public:
  StreamReader(grpc::ClientContext& context, SnapshotSender& sender, const std::string& endpoint_text)
      : context_(context), sender_(sender), endpoint_text_(endpoint_text) {}

  void start(typename Stream::Stub& stub) {
    Stream::start(stub, context_, *this);
    this->StartCall();
  }

  struct Outcome {
    bool opened;
    grpc::Status status;
  };

  // Blocks until gRPC is done with the call; the reactor may then be destroyed.
  Outcome wait() {
    grpc::Status status = done_.get_future().get();
    return {opened_.load(), std::move(status)};
  }

  // Reading starts only here, so that the "connected" line comes before the
  // first item and a refused call is never cancelled (which would replace its
  // status).
  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;
    opened_.store(true);
    common::log::info(kLogTarget, std::string(Stream::kConnected) + endpoint_text_);
    this->StartRead(&item_);
  }

  void OnReadDone(bool ok) override {
    // A read also fails on an item gRPC could not decode, and the call would
    // then stay open with nobody reading: cancel it. The status of an opened
    // stream is not reported, so a cancel after a normal end does no harm.
    if (!ok || !nav::check_and_strip(item_)) {
      context_.TryCancel();
      return;
    }
    sender_.modify([this](VehicleSnapshot& snapshot) { Stream::apply(snapshot, item_); });
    this->StartRead(&item_);
  }

  void OnDone(const grpc::Status& status) override { done_.set_value(status); }

 private:
  grpc::ClientContext& context_;
  SnapshotSender& sender_;
  const std::string& endpoint_text_;
  typename Stream::Item item_;
  std::atomic<bool> opened_{false};
  std::promise<grpc::Status> done_;
};

// One call on a connected channel, from the request to the end of its stream.
template <typename Stream>
void run_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& endpoint_text, SnapshotSender& sender,
              std::stop_token stop) {
  const auto state = channel->GetState(/*try_to_connect=*/false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    const grpc::Status not_ready(grpc::StatusCode::UNKNOWN,
                                 fmt::format("Service was not ready: channel state {}", state_name(state)));
    common::log::warn(kLogTarget, std::string(Stream::kRpcFailed) + render_status(not_ready));
    return;
  }
  auto stub = Stream::stub(channel);
  grpc::ClientContext context;
  StreamReader<Stream> reader(context, sender, endpoint_text);
  const std::stop_callback cancel_on_stop(stop, [&context] { context.TryCancel(); });
  reader.start(*stub);
  const auto outcome = reader.wait();
  if (stop.stop_requested()) return;
  if (!outcome.opened && !outcome.status.ok()) {
    common::log::warn(kLogTarget, std::string(Stream::kRpcFailed) + render_status(outcome.status));
    return;
  }
  // A Trailers-Only answer with status OK is a stream that ended at once.
  if (!outcome.opened) common::log::info(kLogTarget, std::string(Stream::kConnected) + endpoint_text);
  common::log::warn(kLogTarget, std::string(Stream::kEnded));
}

template <typename Stream>
void stream_loop(const std::stop_token& stop, std::string endpoint_text, const std::shared_ptr<SnapshotSender>& sender,
                 TelemetryWaits waits) {
  while (!stop.stop_requested()) {
    auto channel = connect(endpoint_text, stop);
    if (!channel) {
      sleep_unless_stopped(waits.after_failed_connect, stop);
      continue;
    }
    run_call<Stream>(channel, endpoint_text, *sender, stop);
    // The connection is released only after the wait.
    sleep_unless_stopped(waits.after_stream_end, stop);
  }
}

void gps_loop(const std::stop_token& stop, std::string endpoint_text, const std::shared_ptr<SnapshotSender>& sender,
              TelemetryWaits waits) {
  stream_loop<GpsStream>(stop, std::move(endpoint_text), sender, waits);
}

void telemetry_loop(const std::stop_token& stop, std::string endpoint_text,
                    const std::shared_ptr<SnapshotSender>& sender, TelemetryWaits waits) {
  stream_loop<VehicleStream>(stop, std::move(endpoint_text), sender, waits);
}

std::shared_ptr<SnapshotSender> new_snapshot_channel() {
  auto [sender, receiver] = nav::channel(VehicleSnapshot{});
  return std::make_shared<SnapshotSender>(std::move(sender));
}

}  // namespace

void apply_gps_update(VehicleSnapshot& snapshot, const navigation::GpsUpdate& item) {
  if (item.has_position()) {
    snapshot.latitude = item.position().latitude();
    snapshot.longitude = item.position().longitude();
  }
  snapshot.gps_speed_kmh = item.speed_kmh();
  snapshot.direction_degrees = item.direction_degrees();
  snapshot.altitude_meters = item.altitude_meters();
  snapshot.gps_timestamp = item.timestamp();
}

void apply_vehicle_telemetry_update(VehicleSnapshot& snapshot, const navigation::VehicleTelemetryUpdate& item) {
  snapshot.soc_percent = item.soc_percent();
  snapshot.pack_voltage_v = item.pack_voltage_v();
  snapshot.pack_current_a = item.pack_current_a();
  snapshot.vehicle_speed_kmh = item.vehicle_speed_kmh();
  snapshot.instant_power_kw = item.instant_power_kw();
  snapshot.range_km = item.range_km();
  snapshot.odometer_km = item.odometer_km();
  snapshot.odometer_fused_km = item.odometer_fused_km();
  snapshot.trip_energy_kwh = item.trip_energy_kwh();
  snapshot.received_at_unix_ms = item.received_at_unix_ms();
  snapshot.ambient_outdoor_c = item.ambient_outdoor_c();
  snapshot.is_charging = item.is_charging();
  snapshot.ignition_on = item.ignition_on();
  snapshot.source_ok = item.source_ok();
  snapshot.has_vehicle_telemetry = true;
}

std::string Endpoint::grpc_target() const {
  // An explicit resolver prefix keeps a host such as "unix" from being read
  // as a gRPC target scheme.
  return fmt::format("dns:///{}:{}", host, port);
}

common::Result<Endpoint> parse_endpoint(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return common::fail("missing scheme (expected http://host:port)");
  const std::string_view scheme = uri.substr(0, scheme_end);
  if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0 ||
      !std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) {
    return common::fail("invalid scheme {:?}", scheme);
  }
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "http") return common::fail("unsupported scheme {:?} (the compute node speaks cleartext http)", scheme);

  std::string_view rest = uri.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/") {
    return common::fail("unsupported path, query or fragment {:?}", rest.substr(authority_end));
  }
  if (authority.empty()) return common::fail("missing host");
  if (authority.find('@') != std::string_view::npos) return common::fail("user information is not supported");

  Endpoint endpoint;
  std::string_view after_host;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::fail("unterminated IPv6 address");
    const std::string address(authority.substr(1, close - 1));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return common::fail("invalid IPv6 address {:?}", address);
    endpoint.host = std::string(authority.substr(0, close + 1));
    after_host = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return common::fail("missing host");
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return common::fail("invalid host {:?}", host);
    endpoint.host = std::string(host);
    after_host = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (after_host.empty()) {
    endpoint.port = 80;
  } else if (after_host.front() != ':') {
    return common::fail("unexpected {:?} after the host", after_host);
  } else {
    auto port = parse_port(after_host.substr(1));
    if (!port) return common::unexpected(std::move(port.error()));
    endpoint.port = *port;
  }
  return endpoint;
}

TelemetrySubscriber::TelemetrySubscriber(std::string compute_node, TelemetryWaits waits)
    : TelemetrySubscriber(new_snapshot_channel(), std::move(compute_node), waits) {}

TelemetrySubscriber::TelemetrySubscriber(std::shared_ptr<SnapshotSender> sender, std::string compute_node,
                                         TelemetryWaits waits)
    : handle_(sender->subscribe()),
      gps_(gps_loop, compute_node, sender, waits),
      vehicle_(telemetry_loop, compute_node, sender, waits) {}

TelemetryHandle start_telemetry_subscriber(std::string compute_node, TelemetryWaits waits) {
  auto sender = new_snapshot_channel();
  TelemetryHandle handle(sender->subscribe());
  // Neither loop is ever stopped, and nothing keeps a handle on them.
  std::thread(gps_loop, std::stop_token{}, compute_node, sender, waits).detach();
  std::thread(telemetry_loop, std::stop_token{}, std::move(compute_node), std::move(sender), waits).detach();
  return handle;
}

}  // namespace nav
