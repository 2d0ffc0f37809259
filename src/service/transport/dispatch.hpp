#pragma once

// The gRPC surface of orven_router.OrvenEvRoutingService: the method table,
// the calls' reading, decoding and answering, and the service interface that
// the route planner implements behind it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include "common/expected_compat.hpp"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

#include "nav/update_stream.hpp"
#include "orven_router.pb.h"
#include "service/transport/worker_pool.hpp"

namespace service::transport {

// Requests larger than this are refused with OUT_OF_RANGE; exactly this many
// bytes are accepted.
inline constexpr std::uint64_t kMaxRequestBytes = 4'194'304;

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

template <typename Response>
using Unary = common::expected<Response, grpc::Status>;
using Stream = common::expected<nav::UpdateReceiver, grpc::Status>;

// One operation per method. Each runs on a worker thread, may block, and
// answers with its message or a status that reaches the client unchanged. An
// exception ends only its own call, with INTERNAL.
class RoutingService {
 public:
  virtual ~RoutingService() = default;

  virtual Unary<orven_router::OrvenEvRouteResponse> plan_route(orven_router::OrvenEvRouteRequest request) = 0;
  virtual Unary<orven_router::PlanRouteResponse> plan_route_v2(orven_router::PlanRouteRequest request) = 0;
  // The receiving end of the session's update queue becomes the response
  // stream; it ends normally when every sender is released.
  virtual Stream start_navigation(orven_router::StartNavigationRequest request) = 0;
  virtual Unary<orven_router::PlanRouteResponse> update_waypoints(orven_router::UpdateWaypointsRequest request) = 0;
  virtual Unary<google::protobuf::Empty> stop_navigation(orven_router::StopNavigationRequest request) = 0;
};

enum class Method : std::uint8_t { PlanRoute, PlanRouteV2, StartNavigation, UpdateWaypoints, StopNavigation };

inline constexpr std::string_view kServiceName = "orven_router.OrvenEvRoutingService";

// The method for an HTTP/2 request path: exact, case-sensitive match after
// any "?query" is removed.
std::optional<Method> method_for_path(std::string_view path);

std::string_view method_path(Method method);

// A PlanRoute request larger than this goes to the heavy lane. The route
// goes to the first waypoint only, so the search costs what any leg costs;
// what grows with the request is its decoding and the message held, and a
// vehicle's request (a position and a waypoint or a few) is some hundred
// bytes: this is a hundred waypoints and more.
inline constexpr std::size_t kHeavyPlanRouteBytes = 4096;

// The lane a call's work goes to, known before its request is decoded: a
// PlanRouteV2 plans a whole trip with its charging stops and answers with
// megabytes at times; a PlanRoute is light unless its request is large;
// the navigation calls are light.
Lane lane_for(Method method, std::size_t request_bytes);

// Registered as the server's generic service, so it sees every path; unknown
// ones are answered UNIMPLEMENTED without reading the body.
class Dispatcher final : public grpc::CallbackGenericService {
 public:
  // An answer that would take the budget past its limit ends its call with
  // RESOURCE_EXHAUSTED instead.
  Dispatcher(std::shared_ptr<RoutingService> service, std::shared_ptr<WorkerPool> pool,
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
