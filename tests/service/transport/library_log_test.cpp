/*
 * Checks that once the library log handlers are installed, messages logged through gRPC's gpr_log
 * and protobuf's GOOGLE_LOG reach the project logger's capture, each with a target naming its
 * library, a mapped level and the fully formatted text.
 */
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "service/transport/server.hpp"

namespace {

TEST(LibraryLogs, GrpcAndProtobufGoThroughOurLogger) {
  common::log::Capture capture;  // lets everything through, so gRPC formats its DEBUG and INFO lines too
  // Installed before any library call below logs, so each of the four messages goes through the
  // handlers rather than the libraries' own output.
  service::transport::install_library_log_handlers();
  gpr_log(GPR_ERROR, "listener %s", "failed");
  gpr_log(GPR_INFO, "channel up");
  GOOGLE_LOG(WARNING) << "odd field";
  GOOGLE_LOG(ERROR) << "bad utf-8";

  std::vector<std::pair<common::log::Level, std::string>> seen;
  for (const auto& e : capture.events()) {
    // The capture also holds events from other targets, so only the two library targets are kept,
    // and their order of arrival is preserved.
    if (e.target == "grpc" || e.target == "protobuf") seen.emplace_back(e.level, e.target + ": " + e.message);
  }
  using common::log::Level;
  // The expected pairs fix the level mapping: gRPC ERROR becomes Warn and INFO becomes Debug,
  // while protobuf WARNING and ERROR both become Warn, and printf arguments are already
  // substituted.
  EXPECT_EQ(seen, (std::vector<std::pair<Level, std::string>>{{Level::Warn, "grpc: listener failed"},
                                                              {Level::Debug, "grpc: channel up"},
                                                              {Level::Warn, "protobuf: odd field"},
                                                              {Level::Warn, "protobuf: bad utf-8"}}));
}

}  // namespace
