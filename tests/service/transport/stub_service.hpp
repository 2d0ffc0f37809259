#pragma once

// A routing service that answers from the request, so that tests of the
// transport can tell what reached it:
// - PlanRoute echoes its first waypoint's label ("throw" throws);
// - PlanRouteV2 answers twice its initial state of charge as its distance;
//   to a destination labelled "wait" it signals `v2_waiting` and waits for
//   `v2_gate`, then notes whether its call was cancelled meanwhile;
// - StartNavigation sends `initial_route.total_distance_m` updates numbered
//   1.. (then, with a warning, ends with ABORTED), or with message
//   "until-cancel" sends until its client has gone and then reports how many;
// - UpdateWaypoints answers with a status of its own.

#include <atomic>
#include <future>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "service/transport/dispatch.hpp"

namespace transport_test {

class StubService final : public service::transport::RoutingService {
 public:
  template <typename Response>
  using Unary = service::transport::Unary<Response>;
  using Stream = service::transport::Stream;

  ~StubService() override {
    for (auto& t : producers_) t.join();
  }

  Unary<orven_router::OrvenEvRouteResponse> plan_route(orven_router::OrvenEvRouteRequest request) override {
    ++calls;
    if (request.waypoints_size() > 0 && request.waypoints(0).label() == "throw") throw std::runtime_error("boom");
    orven_router::OrvenEvRouteResponse out;
    out.set_success(true);
    out.set_message(request.waypoints_size() > 0 ? request.waypoints(0).label() : "none");
    return out;
  }

  Unary<orven_router::PlanRouteResponse> plan_route_v2(orven_router::PlanRouteRequest request) override {
    ++calls;
    if (request.destination().label() == "wait") {
      v2_waiting.release();
      v2_gate.wait();
      if (common::cancel_requested()) saw_cancel = true;
    }
    orven_router::PlanRouteResponse out;
    out.set_total_distance_m(request.initial_soc_percent() * 2);
    out.set_arrival_soc_percent(-0.0);
    return out;
  }

  Stream start_navigation(orven_router::StartNavigationRequest request) override {
    ++calls;
    if (!request.has_initial_route()) {
      return common::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "initial_route required"));
    }
    auto [sender, receiver] = nav::make_update_channel();
    const auto route = request.initial_route();
    std::lock_guard lock(mu_);
    producers_.emplace_back([this, route, sender = std::move(sender)]() mutable {
      if (route.message() == "until-cancel") {
        int sent = 0;
        for (;;) {
          orven_router::NavigationUpdate u;
          u.set_remaining_distance_m(++sent);
          if (!sender.send(std::move(u))) break;
        }
        stopped_after.set_value(sent);
        return;
      }
      for (int i = 1; i <= static_cast<int>(route.total_distance_m()); ++i) {
        orven_router::NavigationUpdate u;
        u.set_remaining_distance_m(i);
        sender.send(std::move(u));
      }
      if (!route.warnings().empty()) sender.send(grpc::Status(grpc::StatusCode::ABORTED, route.warnings(0)));
      streams_queued.release();
    });
    return std::move(receiver);
  }

  Unary<orven_router::PlanRouteResponse> update_waypoints(orven_router::UpdateWaypointsRequest) override {
    ++calls;
    return common::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no navigation session"));
  }

  Unary<google::protobuf::Empty> stop_navigation(orven_router::StopNavigationRequest) override {
    ++calls;
    return google::protobuf::Empty{};
  }

  std::atomic<int> calls{0};
  std::promise<int> stopped_after;
  std::shared_future<void> v2_gate;
  std::counting_semaphore<64> v2_waiting{0};
  std::atomic<bool> saw_cancel{false};
  // Released once a numbered stream has queued all its updates.
  std::counting_semaphore<64> streams_queued{0};

 private:
  std::mutex mu_;
  std::vector<std::thread> producers_;
};

}  // namespace transport_test
