// The demo client's own refusals, with no router anywhere: a mistyped
// argument is named before any router is looked for, and a router that is
// not there is named with the address tried; a server that is no router
// (the compute node) is named as the likely mix-up.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nav/fake_compute_node.hpp"
#include "process.hpp"

namespace {

constexpr const char* kPlanClient = ORVEN_PLAN_CLIENT_BIN;

TEST(PlanClient, ArgumentsAreCheckedBeforeARouterIsLookedFor) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--from", "48.1x,11.5", "--to", "47.2,11.4"}, "--from takes lat,lon in degrees, got \"48.1x,11.5\"\n"},
      {{"--from", "48.1,11.5", "--to", "91,11.4"}, "--to takes lat,lon in degrees, got \"91,11.4\"\n"},
      {{"--to", "47.2,11.4"}, "--from takes lat,lon in degrees, got \"\"\n"},
      {{"plan2", "--from", "48.1,11.5", "--to", "47.2,11.4", "--via", "47.5"},
       "--via and --charge-at take lat,lon or lat,lon,label in degrees, got \"47.5\"\n"},
      {{"navigate", "--polyline", "48.1,11.5"}, "--polyline takes \"lat,lon;lat,lon;...\" with at least two points\n"},
      {{"navigate", "--from", "nan,11.5", "--to", "47.2,11.4"}, "--from takes lat,lon in degrees, got \"nan,11.5\"\n"},
      {{"plan2", "--from", "48.1,11.5", "--to", "47.2,11.4", "--soc", "150"},
       "--soc takes a state of charge from 0 to 100 % (0: the car's own), got 150\n"},
      {{"plan2", "--from", "48.1,11.5", "--to", "47.2,11.4", "--soc", "-0.5"},
       "--soc takes a state of charge from 0 to 100 % (0: the car's own), got -0.5\n"},
      {{"navigate", "--polyline", "48.1,11.5;48.2,11.5", "--soc", "100.1"},
       "--soc takes a state of charge from 0 to 100 % (0: the car's own), got 100.1\n"},
  };
  // A port nothing listens on: were the arguments checked only after a
  // connection, every case would end in the wait for a router instead.
  const std::string server = "127.0.0.1:" + std::to_string(e2e::free_loopback_port());
  for (const Case& c : cases) {
    std::vector<std::string> args{kPlanClient, "--server", server, "--wait-s", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::ProcessResult result = e2e::run_process(args, {}, std::chrono::seconds(15));
    EXPECT_EQ(result.status, 2) << c.err;
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(PlanClient, NoRouterIsReportedWithTheAddressTried) {
  const std::string server = "127.0.0.1:" + std::to_string(e2e::free_loopback_port());
  struct Case {
    std::vector<std::string> wait;
    const char* waited;
  };
  const Case cases[] = {{{}, "5 s"}, {{"--wait-s", "1"}, "1 s"}};
  for (const Case& c : cases) {
    std::vector<std::string> args{kPlanClient, "--server", server, "--from", "48.1,11.5", "--to", "47.2,11.4"};
    args.insert(args.end(), c.wait.begin(), c.wait.end());
    const e2e::ProcessResult result = e2e::run_process(args, {}, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "no router answers at " + server + " (gave up after " + c.waited + "; --wait-s waits longer)\n");
  }
}

// A server that does not serve the router's methods answers each with
// UNIMPLEMENTED, as the compute node does: the client names the status and
// the address it tried.
TEST(PlanClient, AFailedCallIsReportedByItsStatusName) {
  nav_test::FakeComputeNode node;
  const std::string service = "/orven_router.OrvenEvRoutingService/";
  node.script(service + "PlanRoute", nav_test::refused(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")));
  node.script(service + "PlanRouteV2",
              nav_test::refused(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy")));
  const std::string server = "127.0.0.1:" + std::to_string(node.port());
  const std::string hint = "the server at " + server +
                           " does not serve this method: is that the compute node's address rather than the "
                           "router's? (--server names the router)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "PlanRoute failed: UNIMPLEMENTED\n" + hint},
      {{"plan2"}, "PlanRouteV2 failed: RESOURCE_EXHAUSTED: server busy\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{kPlanClient, "--server", server};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char* arg : {"--from", "48.1,11.5", "--to", "47.2,11.4"}) args.emplace_back(arg);
    const e2e::ProcessResult result = e2e::run_process(args, {}, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
