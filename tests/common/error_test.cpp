/*
 * Checks common::Error as a chain of messages. context() wraps an error so that the new text
 * becomes the top message and the older ones become causes. report() prints the anyhow-style block
 * "Error: …" followed by "Caused by:"; chain() lists the messages outermost first, and full()
 * joins them with ": ". It also checks that with_context and fail work on Result values.
 */
#include "common/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using common::Error;

TEST(ErrorReport, TopMessageOnly) {
  EXPECT_EQ(Error("--spine-global-graph and --spine-overlay are required").report(),
            "Error: --spine-global-graph and --spine-overlay are required\n");
}

// With exactly one cause there is no number, only four spaces of indent.
TEST(ErrorReport, SingleCauseIndentedFourBlanks) {
  Error e = Error("No such file or directory (os error 2)").context("read vehicle YAML cfg/car.yaml");
  EXPECT_EQ(e.report(),
            "Error: read vehicle YAML cfg/car.yaml\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory (os error 2)\n");
}

// With two or more causes, each cause is numbered from 0, outermost first, and the number is
// right-aligned in a five-character field after the four-space margin.
TEST(ErrorReport, SeveralCausesNumberedInFieldOfFive) {
  Error e = Error("root").context("middle").context("outer").context("top");
  EXPECT_EQ(e.report(),
            "Error: top\n"
            "\n"
            "Caused by:\n"
            "    0: outer\n"
            "    1: middle\n"
            "    2: root\n");
}

// Later lines of a multi-line cause line up with the text of its first line: four spaces when
// there is no number, seven spaces ("    1: ") when numbered.
TEST(ErrorReport, MultiLineCauseContinuesAtSameColumn) {
  EXPECT_EQ(Error("line one\nline two").context("top").report(),
            "Error: top\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(Error("a\nb").context("c").context("top").report(),
            "Error: top\n\nCaused by:\n    0: c\n    1: a\n       b\n");
}

// The loop wraps c9 in c8 down to c0, so the causes under top run c0..c9 and each one's number
// equals its name. With index 9 still a single digit, the field width stays the same.
TEST(ErrorReport, TenCausesKeepTheFieldWidth) {
  Error e("c9");
  // fmt rather than "c" + std::to_string(i): g++ 12 reports a false buffer
  // overflow inside std::string's insert for that at higher optimisation levels.
  for (int i = 8; i >= 0; --i) e = std::move(e).context(fmt::format("c{}", i));
  e = std::move(e).context("top");
  const std::string report = e.report();
  EXPECT_NE(report.find("\n    0: c0\n"), std::string::npos);
  EXPECT_NE(report.find("\n    9: c9\n"), std::string::npos);
}

// chain() runs outermost first, and full() joins the messages with ": ".
TEST(ErrorChain, ContextKeepsInnerMessagesInOrder) {
  Error e = Error("inner").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(e.full(), "outer: inner");
  // Self-move through context must keep the chain.
  e = std::move(e).context("top");
  EXPECT_EQ(e.chain().size(), 3u);
}

// A success value passes through with_context untouched; an error gains "ctx" as its outer
// message. fail formats fmt-style, so "boom {}" with 1 reads "boom 1".
TEST(ErrorChain, WithContextOnResult) {
  common::Result<int> ok = 5;
  EXPECT_EQ(*common::with_context(std::move(ok), "ctx"), 5);
  common::Result<int> bad = common::fail("boom {}", 1);
  auto wrapped = common::with_context(std::move(bad), "ctx");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().full(), "ctx: boom 1");
}

}  // namespace
