/*
 * Routes gRPC's and protobuf's diagnostics into the common log and runs the RoutingServer's
 * lifecycle. The start overloads fill in defaults and chain to the one taking FrontLimits. That
 * one parses the address, opens the listener and starts the front with a Dispatcher that shares
 * the server's worker pool. shutdown stops the front, releases the pool and then wakes wait
 * through the mutex and condition variable.
 */
#include "service/transport/server.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "common/log.hpp"

namespace service::transport {
namespace {

// Any severity not listed keeps the Debug default.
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
  // Checks the filter first, so a message that would be filtered out is never written.
  if (!common::log::enabled("grpc", level)) return;
  common::log::write("grpc", level, args->message != nullptr ? args->message : "",
                     {{"file", args->file != nullptr ? args->file : ""}, {"line", args->line}});
}

// Unlisted levels stay at Info; protobuf's FATAL becomes Error.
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

// Verbosity is chosen from the filter as it is now; a later filter change does not reach gRPC's
// threshold.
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
  front::FrontLimits limits;
  // The connection cap follows the descriptor limit after it has been raised.
  limits.max_connections = front::connection_cap_for(front::raise_descriptor_limit());
  return start(address, std::move(service), std::move(pool), limits);
}

common::Result<std::unique_ptr<RoutingServer>> RoutingServer::start(std::string_view address,
                                                                    std::shared_ptr<RoutingService> service,
                                                                    std::shared_ptr<WorkerPool> pool,
                                                                    const front::FrontLimits& limits) {
  const auto socket_address = common::parse_socket_address(address);
  if (!socket_address) return common::unexpected(socket_address.error());
  auto listener = front::Listener::open(*socket_address);
  if (!listener) return common::unexpected(std::move(listener.error()));

  // The constructor is private, so the server is built with new rather than make_unique.
  std::unique_ptr<RoutingServer> server(new RoutingServer());
  server->pool_ = std::move(pool);
  // Read from the listener, so a request for port 0 reports the port the system chose.
  server->port_ = listener->port();
  front::FrontLimits front_limits = limits;
  // Overrides whatever the caller's limits held.
  front_limits.max_request_bytes = kMaxRequestBytes;
  auto started_front = front::Front::start(std::move(*listener), front_limits,
                                           std::make_shared<Dispatcher>(std::move(service), server->pool_));
  // On failure the partly built server is destroyed here; its destructor's shutdown finds no front
  // and only releases the pool.
  if (!started_front) return common::unexpected(std::move(started_front.error()));
  server->front_ = std::move(*started_front);
  return server;
}

RoutingServer::~RoutingServer() {
  shutdown();
}

void RoutingServer::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a shutdown that finished before wait was called, as well as spurious
  // wakeups.
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

void RoutingServer::shutdown() {
  {
    std::lock_guard lock(mu_);
    // A second call, from the destructor or another thread, returns at once, even while the first
    // is still running.
    if (stopping_) return;
    stopping_ = true;
  }
  // Cancels every call: their queued work leaves the pool at once.
  if (front_) front_->stop();
  front_.reset();
  // The pool runs what is left (work stopping at its checkpoints) once its
  // last owner lets go; the process may own it too.
  pool_.reset();
  {
    std::lock_guard lock(mu_);
    // Set only after the front and the pool have been released, so wait returns after both.
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service) {
  auto server = RoutingServer::start(address, std::move(service));
  // Nothing here calls shutdown, so a server that starts keeps this call blocked in wait.
  if (!server) return common::unexpected(std::move(server.error()));
  (*server)->wait();
  return {};
}

}  // namespace service::transport
