/*
 * Tests service::precheck, which judges the GPS fix and CAN snapshot time stamps of a route
 * request against PrecheckLimits at a given clock, and the OrvenRouterGrpc planning methods that
 * run it and a waypoint cap before any routing. request() expresses stamps as ages before the
 * fixed clock kNow, so rows read as how old each stamp is. The service is built with spine_only
 * and null arguments, so a request that clears every check ends in the missing-context error,
 * which the tests treat as the sign that routing was reached.
 */
#include "service/grpc_service.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "planner/leg_planner.hpp"

namespace {

using orven_router::OrvenRoutePrecheckCanStaleOrMissing;
using orven_router::OrvenRoutePrecheckFailure;
using orven_router::OrvenRoutePrecheckGpsMissingOrStale;
using orven_router::OrvenRoutePrecheckNone;
using service::PrecheckLimits;

// A fixed clock passed to precheck and plan_route_at, so results never depend on the wall time.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The server's limits by default, and with --allow-missing-can.
const PrecheckLimits kStrict{120'000, 300'000, true};
// Going by the cases, the fields are the GPS age limit, the CAN age limit (nullopt: no age limit)
// and whether a CAN stamp is required.
const PrecheckLimits kAllowMissingCan{120'000, std::nullopt, false};

// A request whose time stamps lie `gps_age_ms` and `can_age_ms` before the
// clock (negative: in the future); nullopt leaves the value out.
orven_router::OrvenEvRouteRequest request(std::optional<std::int64_t> gps_age_ms,
                                          std::optional<std::int64_t> can_age_ms) {
  orven_router::OrvenEvRouteRequest r;
  // A negative age gives a stamp after kNow, in the future.
  if (gps_age_ms) r.mutable_current_position()->set_fix_time_unix_ms(kNow - *gps_age_ms);
  if (can_age_ms) r.set_vehicle_can_snapshot_unix_ms(kNow - *can_age_ms);
  // One waypoint, so plan_route_at's empty-waypoint check does not refuse requests built here.
  r.add_waypoints();
  return r;
}

// Boundaries the rows fix: an age equal to the limit passes and one millisecond more fails; up to
// 60000 ms in the future passes for both stamps; a stamp of 0 or below counts as missing even with
// no age limit; GPS is judged before CAN. With CAN optional, a zero or negative stamp passes but a
// positive stale one still fails when a limit is set.
TEST(PlanRoutePrecheck, Table) {
  struct Case {
    const char* name;
    PrecheckLimits limits;
    orven_router::OrvenEvRouteRequest request;
    OrvenRoutePrecheckFailure expected;
  };
  // Sets absolute stamps, for rows that need 0, a negative value or kMax rather than an age.
  auto with_stamps = [](std::int64_t fix, std::optional<std::int64_t> can) {
    orven_router::OrvenEvRouteRequest r;
    r.mutable_current_position()->set_fix_time_unix_ms(fix);
    if (can) r.set_vehicle_can_snapshot_unix_ms(*can);
    return r;
  };
  const Case cases[] = {
      // GPS.
      {"fresh fix and CAN", kStrict, request(1'000, 1'000), OrvenRoutePrecheckNone},
      {"no position", kStrict, request(std::nullopt, 1'000), OrvenRoutePrecheckGpsMissingOrStale},
      {"fix time 0", kStrict, with_stamps(0, kNow), OrvenRoutePrecheckGpsMissingOrStale},
      {"fix time negative, no GPS limit",
       {std::nullopt, 300'000, true},
       with_stamps(-5, kNow),
       OrvenRoutePrecheckGpsMissingOrStale},
      {"fix exactly 120 s old", kStrict, request(120'000, 0), OrvenRoutePrecheckNone},
      {"fix 1 ms older than that", kStrict, request(120'001, 0), OrvenRoutePrecheckGpsMissingOrStale},
      {"fix exactly 60 s ahead", kStrict, request(-60'000, 0), OrvenRoutePrecheckNone},
      {"fix 1 ms further ahead", kStrict, request(-60'001, 0), OrvenRoutePrecheckGpsMissingOrStale},
      {"ancient fix, no GPS limit", {std::nullopt, 300'000, true}, request(kNow - 1, 0), OrvenRoutePrecheckNone},
      {"stale fix and no CAN: GPS first", kStrict, request(120'001, std::nullopt), OrvenRoutePrecheckGpsMissingOrStale},
      // CAN required.
      {"CAN missing", kStrict, request(0, std::nullopt), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN 0", kStrict, with_stamps(kNow, 0), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN negative", kStrict, with_stamps(kNow, -1), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN exactly 300 s old", kStrict, request(0, 300'000), OrvenRoutePrecheckNone},
      {"CAN 1 ms older than that", kStrict, request(0, 300'001), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN exactly 60 s ahead", kStrict, request(0, -60'000), OrvenRoutePrecheckNone},
      {"CAN 1 ms further ahead", kStrict, request(0, -60'001), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN far in the future", kStrict, with_stamps(kNow, kMax), OrvenRoutePrecheckCanStaleOrMissing},
      {"CAN required, no CAN limit", {120'000, std::nullopt, true}, request(0, kNow - 1), OrvenRoutePrecheckNone},
      // CAN allowed to be missing.
      {"allowed: CAN missing", kAllowMissingCan, request(0, std::nullopt), OrvenRoutePrecheckNone},
      {"allowed: CAN 0", kAllowMissingCan, with_stamps(kNow, 0), OrvenRoutePrecheckNone},
      {"allowed: CAN ancient, no limit", kAllowMissingCan, request(0, kNow - 1), OrvenRoutePrecheckNone},
      {"allowed with a limit: CAN stale",
       {120'000, 300'000, false},
       request(0, 300'001),
       OrvenRoutePrecheckCanStaleOrMissing},
      {"allowed with a limit: CAN negative", {120'000, 300'000, false}, with_stamps(kNow, -7), OrvenRoutePrecheckNone},
      // A limit beyond the signed range, compared as a signed value, is
      // negative: only a fix from the future passes.
      {"limit 2^64-1, fix 1 ms old",
       {UINT64_MAX, std::nullopt, false},
       request(1, std::nullopt),
       OrvenRoutePrecheckGpsMissingOrStale},
      {"limit 2^64-1, fix 1 ms ahead",
       {UINT64_MAX, std::nullopt, false},
       request(-1, std::nullopt),
       OrvenRoutePrecheckNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::precheck(c.request, c.limits, kNow), c.expected) << c.name;
  }
}

TEST(PlanRoutePrecheck, FailureAnswerComesBeforeTheWaypointTest) {
  // The precheck answers without reaching the routing context.
  const auto service =
      service::OrvenRouterGrpc::spine_only(nullptr, kStrict, nullptr, std::nullopt, std::nullopt, 80.0);
  // Neither request has waypoints: the stale one still gets a precheck answer while the fresh one
  // is refused with INVALID_ARGUMENT, so the precheck runs before the waypoint check.
  auto stale_can = request(0, 300'001);
  stale_can.clear_waypoints();
  const auto answer = service->plan_route_at(stale_can, kNow);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->success());
  EXPECT_EQ(answer->message(), "precheck: OrvenRoutePrecheckCanStaleOrMissing");
  EXPECT_EQ(answer->precheck_failure(), OrvenRoutePrecheckCanStaleOrMissing);
  EXPECT_EQ(answer->route_mode(), orven_router::ROUTE_MODE_UNSPECIFIED);
  EXPECT_EQ(answer->osm_node_ids_size(), 0);

  auto fresh = request(0, 0);
  fresh.clear_waypoints();
  const auto refused = service->plan_route_at(fresh, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "waypoints must contain at least one destination");
}

// Over the cap both planning methods refuse inside their answer, before any
// routing; at the cap they go on (to the missing routing context here).
TEST(WaypointCap, Table) {
  // kAllowMissingCan lets requests without a CAN stamp through the precheck so they reach the cap.
  const auto service =
      service::OrvenRouterGrpc::spine_only(nullptr, kAllowMissingCan, nullptr, std::nullopt, std::nullopt, 80.0);
  // The answer for requests within the cap, since the service has no routing context to plan with.
  const std::string no_context = planner::missing_context_error().full();
  struct Case {
    int waypoints;  // besides the start and the destination
    std::string message;
  };
  // 25 extra waypoints pass and 26 fail, so the cap is inclusive and the message reports the count
  // given.
  const Case cases[] = {
      {0, no_context},
      {25, no_context},
      {26, "too many waypoints: 26, at most 25 per request"},
      {40, "too many waypoints: 40, at most 25 per request"},
  };
  for (const auto& c : cases) {
    // request() already added one waypoint, which this method treats as the destination; the
    // second method has its own destination field.
    auto v1 = request(0, std::nullopt);  // holds the destination
    for (int i = 0; i < c.waypoints; ++i) v1.add_waypoints();
    const auto v1_answer = service->plan_route_at(v1, kNow);
    ASSERT_TRUE(v1_answer.has_value()) << c.waypoints;
    EXPECT_FALSE(v1_answer->success());
    EXPECT_EQ(v1_answer->message(), c.message) << "PlanRoute, " << c.waypoints;

    orven_router::PlanRouteRequest v2;
    // Calling the mutable accessors makes the position and destination present, though empty.
    v2.mutable_current_position();
    v2.mutable_destination();
    for (int i = 0; i < c.waypoints; ++i) v2.add_waypoints();
    const auto v2_answer = service->plan_route_v2(v2);
    ASSERT_TRUE(v2_answer.has_value()) << c.waypoints;
    EXPECT_FALSE(v2_answer->success());
    EXPECT_EQ(v2_answer->message(), c.message) << "PlanRouteV2, " << c.waypoints;
    EXPECT_EQ(v2_answer->route_mode(), orven_router::ROUTE_MODE_UNSPECIFIED);
  }
}

}  // namespace
