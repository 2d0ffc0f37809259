#include "common/log.hpp"

#include <gtest/gtest.h>

namespace {

using common::log::Level;
using common::log::parse_filter;

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

TEST(LogFilter, DirectivesTable) {
  const FilterCase cases[] = {
      {"info", "quarvel_routing::graph", Level::Info, true},
      {"info", "quarvel_routing::graph", Level::Debug, false},
      {"warn", "orven_router_server", Level::Info, false},
      {"warn", "orven_router_server", Level::Warn, true},
      {"WARN", "orven_router_server", Level::Warn, true},
      {"warn,quarvel_routing=debug", "quarvel_routing::graph", Level::Debug, true},
      {"warn,quarvel_routing=debug", "quarvel_routing_x", Level::Info, false},
      {"info,quarvel_routing::graph=off", "quarvel_routing::graph", Level::Warn, false},
      {"info,quarvel_routing::graph=off", "quarvel_routing::router", Level::Info, true},
      {"orven_router", "orven_router::spine", Level::Trace, true},
      {"orven_router", "grpc", Level::Error, false},
      {"off", "anything", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreRejected) {
  for (const char* bad : {"", "info=", "=info", "a=b=c", "foo=loud", "bad target", "info,x y"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogCapture, RecordsEventsWithFields) {
  common::log::Capture capture;
  common::log::warn("orven_router_server",
                    "charger overlay path set but file missing; continuing without charger stops",
                    {{"path", "/tmp/x.json"}});
  common::log::info("quarvel_routing::graph", "Opened graph", {{"nodes", 5}, {"ratio", 1.5}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].line(),
            "WARN orven_router_server: charger overlay path set but file missing; continuing without charger stops "
            "path=/tmp/x.json");
  EXPECT_EQ(events[1].line(), "INFO quarvel_routing::graph: Opened graph nodes=5 ratio=1.5");
  EXPECT_EQ(capture.messages("quarvel_routing"), std::vector<std::string>{"Opened graph"});
}

}  // namespace
