#include "service/transport/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "common/log.hpp"

namespace service::transport {
namespace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port"; no names are resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  SocketAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const std::string literal(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  out.length = sizeof(sockaddr_in);
  return out;
}

// gRPC keeps the reason for a failed bind in its own log. A bind of our own
// on the same address, set up the way gRPC sets up its listener, recovers the
// operating system's text for the error report.
std::optional<std::string> probe_bind_error(const SocketAddress& address) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::os_error_text(errno);
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::optional<std::string> failure;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    failure = common::os_error_text(errno);
  }
  close(fd);
  return failure;
}

common::Error transport_error(const std::string& os_text) {
  return common::Error(os_text).context("error creating server listener: " + os_text).context("transport error");
}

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
  const auto socket_address = parse_socket_address(address);
  if (!socket_address) return common::fail("invalid socket address syntax");

  std::unique_ptr<RoutingServer> server(new RoutingServer());
  server->pool_ = std::move(pool);
  server->dispatcher_ = std::make_unique<Dispatcher>(std::move(service), server->pool_);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string(address), grpc::InsecureServerCredentials(), &server->port_);
  builder.RegisterCallbackGenericService(server->dispatcher_.get());
  // Size is checked per message by the dispatch, which answers OUT_OF_RANGE.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);

  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    server->server_.reset();
    auto os_text = probe_bind_error(*socket_address);
    return std::unexpected(transport_error(os_text.value_or("the listening socket could not be bound")));
  }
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
  if (server_) {
    // Calls still open are cancelled at once; their reactors then finish on
    // the pool, which must outlive the server's shutdown.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  server_.reset();
  pool_.reset();
}

common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service) {
  auto server = RoutingServer::start(address, std::move(service));
  if (!server) return std::unexpected(std::move(server.error()));
  (*server)->wait();
  return {};
}

}  // namespace service::transport
