#pragma once

// The server process from its parsed command line to serving gRPC: every
// step runs once, in order, on the main thread.

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "server/cli.hpp"
#include "service/transport/worker_pool.hpp"

namespace server {

inline constexpr std::string_view kLogTarget = "orven_router_server";

// Loads everything the command line names, starts the telemetry subscription
// and serves on `pool` until the process is ended. Returns only on a start-up
// failure (or should serving ever end).
common::Status run(const Cli& cli, std::shared_ptr<service::transport::WorkerPool> pool);

}  // namespace server
