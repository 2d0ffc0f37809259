#pragma once

// The gRPC server around the routing service, with the transport settings
// the router runs with: no compression, no keep-alive, requests over 4 MiB
// refused from their declared length, no port sharing. The listening socket
// is the router's own (see listener.hpp); every connection reaches gRPC
// through the network front and its request screen (see front.hpp).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/server.h>

#include "common/error.hpp"
#include "front/relay_front.hpp"
#include "service/transport/grpc_bridge.hpp"
#include "service/transport/worker_pool.hpp"

namespace service::transport {

// Memory gRPC may hold for all connections together (read buffers, requests
// received so far); past it gRPC cancels streams to get back under it.
inline constexpr std::size_t kServerMemoryQuotaBytes = 64 * 1024 * 1024;
// Streams one connection may have open at once; gRPC refuses more, and the
// request screen keeps state for no more.
inline constexpr int kMaxConcurrentStreams = 100;
// A connection that has not finished gRPC's handshake by then is closed.
inline constexpr int kHandshakeTimeoutMs = 10'000;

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
  // With the front's bounds and the answer budget given (tests use small
  // ones); by default the connection cap comes from the descriptor limit.
  static common::Result<std::unique_ptr<RoutingServer>> start(std::string_view address,
                                                              std::shared_ptr<RoutingService> service,
                                                              std::shared_ptr<WorkerPool> pool,
                                                              const front::RelayFrontLimits& limits,
                                                              std::size_t answer_budget_bytes = kAnswerBudgetBytes);

  ~RoutingServer();
  RoutingServer(const RoutingServer&) = delete;
  RoutingServer& operator=(const RoutingServer&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  int port() const { return port_; }
  // Client connections open now.
  std::size_t open_connections() const { return front_ ? front_->open_connections() : 0; }
  // Bytes of answers gRPC still holds; a call's come back only after its
  // client has seen the status, once gRPC is done with the write.
  std::size_t answer_bytes_held() const { return dispatcher_ ? dispatcher_->answer_bytes_held() : 0; }

  // Blocks while the server serves, that is, for the life of the process.
  void wait();

  // Cancels calls in progress and stops; for tests, the router never stops.
  void shutdown();

 private:
  RoutingServer() = default;

  std::shared_ptr<WorkerPool> pool_;
  std::unique_ptr<GrpcDispatch> dispatcher_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<front::RelayFront> front_;
  int port_ = 0;
  bool stopped_ = false;
};

// Binds and serves until the process ends; returns only with a bind failure
// (see RoutingServer::start).
common::Status serve(std::string_view address, std::shared_ptr<RoutingService> service);

// Routes gRPC's and protobuf's own diagnostics into our log (targets `grpc`
// and `protobuf`) instead of their lines on standard error.
void install_library_log_handlers();

}  // namespace service::transport
