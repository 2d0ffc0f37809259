/*
 * Checks common::log. parse_filter reads comma-separated directives into a filter that answers
 * enabled(target, level). Capture collects written events as Event values whose line() renders
 * level, target, message and key=value fields. ThreadRecording calls a callback for events written
 * by its own thread, even when the process-wide filter set by set_filter would drop them, and
 * recordings nest.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using common::log::Level;
using common::log::parse_filter;

// One row per question: the directive string, the target, the level being asked about, and the
// expected answer.
struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

// A bare level sets the default, and target=level overrides it. A target matches itself and the
// paths below it at a "::" boundary, so quarvel_routing covers quarvel_routing::graph but not
// quarvel_routing_x. The more specific directive wins, level names ignore case, and a bare target
// name lets every level through for that target only.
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
  // Rejected forms include an empty string, an empty level or target, two '=' signs, an unknown
  // level name, and a space in a target, even after a valid directive.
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
  // Fields keep the order given, and the values shown are a string, an integer and a double,
  // printed as given.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].line(),
            "WARN orven_router_server: charger overlay path set but file missing; continuing without charger stops "
            "path=/tmp/x.json");
  EXPECT_EQ(events[1].line(), "INFO quarvel_routing::graph: Opened graph nodes=5 ratio=1.5");
  // messages() keeps only events whose target falls under the given prefix, so the WARN event from
  // orven_router_server is left out.
  EXPECT_EQ(capture.messages("quarvel_routing"), std::vector<std::string>{"Opened graph"});
}

// A recording sees what its own thread writes, whatever the filter, as does
// every recording it nests in; an event written again reads as it did.
TEST(LogThreadRecording, SeesItsOwnThreadsEventsAndWritesThemAgain) {
  // With the filter at "off", anything a recording sees has reached it past the filter.
  common::log::set_filter(*parse_filter("off"));
  std::vector<std::string> outer_lines;
  std::vector<std::string> inner_lines;
  std::vector<common::log::Event> kept;
  {
    const common::log::ThreadRecording outer([&](const common::log::Event& e) { outer_lines.push_back(e.line()); });
    {
      const common::log::ThreadRecording inner([&](const common::log::Event& e) {
        inner_lines.push_back(e.line());
        kept.push_back(e);
      });
      common::log::info("quarvel_routing::router", "Route search hit step limit (5 steps)", {{"leg", 2}});
      // This event comes from another thread, so neither recording sees it.
      std::thread([] { common::log::warn("orven_router::nav", "another thread's"); }).join();
    }
    // The inner recording has ended, so only the outer one sees this event, even at debug level.
    common::log::debug("orven_router::trip", "after the inner one");
  }
  common::log::info("orven_router::trip", "after both");
  // Restores the process-wide filter from the environment so that the "off" set above does not
  // carry into later tests.
  common::log::init_from_env();

  const std::string search_line = "INFO quarvel_routing::router: Route search hit step limit (5 steps) leg=2";
  EXPECT_EQ(inner_lines, std::vector<std::string>{search_line});
  EXPECT_EQ(outer_lines, (std::vector<std::string>{search_line, "DEBUG orven_router::trip: after the inner one"}));

  // The capture starts only after both recordings, so it sees only the event written again below.
  const common::log::Capture capture;
  ASSERT_EQ(kept.size(), 1u);
  // Writing the stored copy must give the same line, so an Event copy keeps its level, target,
  // message and fields.
  common::log::write(kept.front());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events().front().line(), search_line);
}

}  // namespace
