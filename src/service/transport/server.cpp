#include "service/transport/server.hpp"

#include <cerrno>
#include <chrono>
#include <climits>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "common/log.hpp"

namespace service::transport {
namespace {

void log_from_grpc(gpr_log_func_args* args) {
  common::log::Level level = common::log::Level::Debug;
  switch (args->severity) {
    // gRPC reports client misbehaviour and lost connections at ERROR; for the
    // server those are warnings, not failures of its own.
    case GPR_LOG_SEVERITY_ERROR: level = common::log::Level::Warn; break;
    // gRPC's INFO is connection-level chatter (every failed reconnect of the
    // telemetry client, for one): debug detail for this server.
    case GPR_LOG_SEVERITY_INFO:
    case GPR_LOG_SEVERITY_DEBUG: level = common::log::Level::Debug; break;
  }
  if (!common::log::enabled("grpc", level)) return;
  common::log::write("grpc", level, args->message != nullptr ? args->message : "",
                     {{"file", args->file != nullptr ? args->file : ""}, {"line", args->line}});
}

void log_from_protobuf(google::protobuf::LogLevel severity, const char* file, int line, const std::string& message) {
  common::log::Level level = common::log::Level::Info;
  switch (severity) {
    case google::protobuf::LOGLEVEL_INFO: level = common::log::Level::Info; break;
    case google::protobuf::LOGLEVEL_WARNING:
    case google::protobuf::LOGLEVEL_ERROR: level = common::log::Level::Warn; break;
    case google::protobuf::LOGLEVEL_FATAL: level = common::log::Level::Error; break;
  }
  common::log::write("protobuf", level, message, {{"file", file != nullptr ? file : ""}, {"line", line}});
}

}  // namespace

void install_library_log_handlers() {
  gpr_set_log_function(log_from_grpc);
  // gRPC formats nothing below its verbosity; let through what our filter
  // would show.
  if (common::log::enabled("grpc", common::log::Level::Debug)) {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  } else {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  }
  google::protobuf::SetLogHandler(log_from_protobuf);
}

common::Result<std::unique_ptr<RoutingServer>> RoutingServer::start(std::string_view address,
                                                                    std::shared_ptr<RoutingService> service) {
  return start(address, std::move(service), worker_thread_count());
}

common::Result<std::unique_ptr<RoutingServer>> RoutingServer::start(std::string_view address,
                                                                    std::shared_ptr<RoutingService> service,
                                                                    std::size_t worker_threads) {
  return start(address, std::move(service), std::make_shared<WorkerPool>(worker_threads));
}

common::Result<std::unique_ptr<RoutingServer>> RoutingServer::start(std::string_view address,
                                                                    std::shared_ptr<RoutingService> service,
                                                                    std::shared_ptr<WorkerPool> pool) {
  front::RelayFrontLimits limits;
  limits.max_connections = front::relay_connection_cap_for(front::raise_descriptor_limit());
  return start(address, std::move(service), std::move(pool), limits);
}

common::Result<std::unique_ptr<RoutingServer>> RoutingServer::start(std::string_view address,
                                                                    std::shared_ptr<RoutingService> service,
                                                                    std::shared_ptr<WorkerPool> pool,
                                                                    const front::RelayFrontLimits& limits,
                                                                    std::size_t answer_budget_bytes) {
  const auto socket_address = common::parse_socket_address(address);
  if (!socket_address) return common::unexpected(socket_address.error());
  auto listener = front::Listener::open(*socket_address);
  if (!listener) return common::unexpected(std::move(listener.error()));

  std::unique_ptr<RoutingServer> server(new RoutingServer());
  server->pool_ = std::move(pool);
  server->dispatcher_ = std::make_unique<GrpcDispatch>(std::move(service), server->pool_, answer_budget_bytes);
  server->port_ = listener->port();

  // No listening port of gRPC's own: connections come from the front,
  // through the request screen, over socket pairs.
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(server->dispatcher_.get());
  // The screen refuses a message over the limit from its declared length;
  // the dispatch answers OUT_OF_RANGE. gRPC's own check would come only after
  // buffering the whole message.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
  // Many requests held at once (each within the limit) must not grow the
  // process without bound: past the quota gRPC cancels streams.
  grpc::ResourceQuota quota("orven-router");
  quota.Resize(kServerMemoryQuotaBytes);
  builder.SetResourceQuota(quota);

  server->server_ = builder.BuildAndStart();
  if (!server->server_) {
    return common::unexpected(front::listener_error("the gRPC server could not be started"));
  }

  front::RelayFrontLimits front_limits = limits;
  front_limits.screen.max_message_bytes = kMaxRequestBytes;
  front_limits.screen.max_open_streams = kMaxConcurrentStreams;
  grpc::Server* grpc_server = server->server_.get();
  auto started_front = front::RelayFront::start(
      std::move(*listener), front_limits, [grpc_server](int fd) { grpc::AddInsecureChannelFromFd(grpc_server, fd); });
  if (!started_front) return common::unexpected(std::move(started_front.error()));
  server->front_ = std::move(*started_front);
  return server;
}

RoutingServer::~RoutingServer() {
  shutdown();
}

void RoutingServer::wait() {
  if (server_) server_->Wait();
}

void RoutingServer::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // No connection reaches gRPC any more; those it serves end with it.
  if (front_) front_->stop();
  if (server_) {
    // Calls still open are cancelled at once; their reactors then finish on
    // the pool, which must outlive the server's shutdown.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  server_.reset();
  front_.reset();
  pool_.reset();
}

common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service) {
  auto server = RoutingServer::start(address, std::move(service));
  if (!server) return common::unexpected(std::move(server.error()));
  (*server)->wait();
  return {};
}

}  // namespace service::transport
