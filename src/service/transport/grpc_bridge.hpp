#pragma once

// The in-process gRPC server's side of a call, while connections still reach
// gRPC through the relaying front: reads a call's body from gRPC, runs the
// operation on the worker pool and answers through gRPC. It goes once the
// front serves calls itself and hands them to the Dispatcher.

#include <atomic>
#include <cstddef>
#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "service/transport/dispatch.hpp"

namespace service::transport {

// Bytes of answers handed to gRPC and not yet taken by their clients, on all
// calls together: gRPC keeps a whole answer until its client's flow control
// lets it out, so clients that do not read could otherwise hold any amount.
inline constexpr std::size_t kAnswerBudgetBytes = std::size_t{256} * 1024 * 1024;

class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  // False, taking nothing, when `bytes` more would go past the limit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Less than an eighth left: too little for a long route's answer, so a
  // call that answers with a route is refused before it is planned.
  bool nearly_full() const { return held() > limit_ - limit_ / 8; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

// Registered as the server's generic service, so it sees every path; unknown
// ones are answered UNIMPLEMENTED without reading the body.
class GrpcDispatch final : public grpc::CallbackGenericService {
 public:
  // An answer that would take the budget past its limit ends its call with
  // RESOURCE_EXHAUSTED instead.
  GrpcDispatch(std::shared_ptr<RoutingService> service, std::shared_ptr<WorkerPool> pool,
               std::size_t answer_budget_bytes = kAnswerBudgetBytes)
      : service_(std::move(service)),
        pool_(std::move(pool)),
        answers_(std::make_shared<AnswerBudget>(answer_budget_bytes)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
  // Bytes of answers gRPC still holds.
  std::size_t answer_bytes_held() const { return answers_->held(); }

 private:
  std::shared_ptr<RoutingService> service_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<AnswerBudget> answers_;
};

}  // namespace service::transport
