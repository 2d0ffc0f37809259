#pragma once

// The router's gRPC server: the network front (front/front.hpp) speaks
// HTTP/2 and gRPC's framing on the router's own listening socket and hands
// each call of a known method to the Dispatcher, whose work runs on the
// worker pool. Every bound a client meets (connections, streams, request and
// answer bytes, the pool's queues) is the front's or the pool's; the front
// tells clients its stream limit in SETTINGS and applies exactly that one.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "front/front.hpp"
#include "service/transport/dispatch.hpp"
#include "service/transport/worker_pool.hpp"

namespace service::transport {

class RoutingServer {
 public:
  // Binds `address` ("0.0.0.0:50052", "[::1]:0": a literal address and port;
  // an IPv4 address listens on IPv4 only, an IPv6 one on IPv6 only) and
  // starts serving on a pool of worker_thread_count() threads. A bind failure
  // is the error "transport error", caused by "error creating server
  // listener: <os text>", caused by "<os text>".
  static common::Result<std::unique_ptr<RoutingServer>> start(std::string_view address,
                                                              std::shared_ptr<RoutingService> service);
  static common::Result<std::unique_ptr<RoutingServer>> start(std::string_view address,
                                                              std::shared_ptr<RoutingService> service,
                                                              std::size_t worker_threads);
  // Serves on a pool the caller built (the process builds it first thing).
  static common::Result<std::unique_ptr<RoutingServer>> start(std::string_view address,
                                                              std::shared_ptr<RoutingService> service,
                                                              std::shared_ptr<WorkerPool> pool);
  // With the front's bounds given (tests use small ones); by default the
  // connection cap comes from the descriptor limit. The request limit is
  // always kMaxRequestBytes.
  static common::Result<std::unique_ptr<RoutingServer>> start(std::string_view address,
                                                              std::shared_ptr<RoutingService> service,
                                                              std::shared_ptr<WorkerPool> pool,
                                                              const front::FrontLimits& limits);

  ~RoutingServer();
  RoutingServer(const RoutingServer&) = delete;
  RoutingServer& operator=(const RoutingServer&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  int port() const { return port_; }

  // Blocks until shutdown(), that is, for the life of the process.
  void wait();

  // Closes every connection, which cancels the calls in progress: queued
  // work leaves the pool's queue, running work stops at its next checkpoint.
  // For tests; the router never stops.
  void shutdown();

 private:
  RoutingServer() = default;

  std::shared_ptr<WorkerPool> pool_;
  std::unique_ptr<front::Front> front_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// Binds and serves until the process ends; returns only with a bind failure
// (see RoutingServer::start).
common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service);

// Routes gRPC's and protobuf's own diagnostics into our log (targets `grpc`
// and `protobuf`) instead of their lines on standard error.
void install_library_log_handlers();

}  // namespace service::transport
