#include "service/transport/server.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr std::string_view kLogTarget = "orven_router::service";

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
  const auto socket_address = common::parse_socket_address(address);
  if (!socket_address) return std::unexpected(socket_address.error());
  auto listener = Listener::open(*socket_address);
  if (!listener) return std::unexpected(std::move(listener.error()));

  std::unique_ptr<RoutingServer> server(new RoutingServer());
  server->pool_ = std::move(pool);
  server->dispatcher_ = std::make_unique<Dispatcher>(std::move(service), server->pool_);
  server->port_ = listener->port();

  // No listening port of gRPC's own: connections come from our listener,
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
  // Many requests held at once (each within the limit) must not grow the
  // process without bound: past the quota gRPC cancels streams.
  grpc::ResourceQuota quota("orven-router");
  quota.Resize(kServerMemoryQuotaBytes);
  builder.SetResourceQuota(quota);

  server->server_ = builder.BuildAndStart();
  if (!server->server_) {
    return std::unexpected(listener_error("the gRPC server could not be started"));
  }

  server->listener_ = std::make_unique<Listener>(std::move(*listener));
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  server->accept_thread_ = std::thread([raw = server.get()] {
    raw->listener_->accept_until(raw->stop_fd_, [raw](int client_fd) { raw->adopt(client_fd); });
  });
  return server;
}

void RoutingServer::adopt(int client_fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    common::log::warn(kLogTarget, "connection dropped", {{"error", common::os_error_text(errno)}});
    ::close(client_fd);
    return;
  }
  // gRPC owns its end from here on; it reads until the socket would block,
  // so the end must not block.
  const int flags = ::fcntl(pair[1], F_GETFL);
  (void)::fcntl(pair[1], F_SETFL, flags | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(server_.get(), pair[1]);
  relays_.start(client_fd, pair[0], kMaxRequestBytes);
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
  if (accept_thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    accept_thread_.join();
  }
  if (server_) {
    // Calls still open are cancelled at once; their reactors then finish on
    // the pool, which must outlive the server's shutdown.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  relays_.stop();
  server_.reset();
  listener_.reset();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
  pool_.reset();
}

common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service) {
  auto server = RoutingServer::start(address, std::move(service));
  if (!server) return std::unexpected(std::move(server.error()));
  (*server)->wait();
  return {};
}

}  // namespace service::transport
