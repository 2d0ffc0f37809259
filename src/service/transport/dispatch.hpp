#pragma once

// The gRPC surface of orven_router.OrvenEvRoutingService: the method table,
// the calls' decoding and answering, and the service interface that the
// route planner implements behind it. The network front (front/call.hpp)
// speaks the protocol and hands over each call of a known path; this side
// queues its work on the worker pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include "common/expected_compat.hpp"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/support/status.h>

#include "front/call.hpp"
#include "nav/update_stream.hpp"
#include "orven_router.pb.h"
#include "service/transport/worker_pool.hpp"

namespace service::transport {

// A request message larger than this is refused with OUT_OF_RANGE (by the
// front, from its prefix); exactly this many bytes are accepted.
inline constexpr std::uint64_t kMaxRequestBytes = 4'194'304;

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

// The calls' side of the front: a call of a path in the method table is
// decoded and answered on the worker pool, in the lane lane_for() gives it,
// under the call's cancellation. A call that would find the pool's queue full
// is refused at once with RESOURCE_EXHAUSTED; one cancelled while queued
// leaves the queue. StartNavigation's updates go out one at a time, the next
// once the connection has taken the one before.
class Dispatcher final : public front::CallHandler {
 public:
  Dispatcher(std::shared_ptr<RoutingService> service, std::shared_ptr<WorkerPool> pool)
      : service_(std::move(service)), pool_(std::move(pool)) {}

  bool knows(std::string_view path) const override { return method_for_path(path).has_value(); }
  void start(std::shared_ptr<front::Call> call) override;

 private:
  std::shared_ptr<RoutingService> service_;
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace service::transport
