// The demo client's own refusals, with no router anywhere: a mistyped
// argument is named before any router is looked for, and a router that is
// not there is named with the address tried.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
