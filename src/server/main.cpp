// orven-router-server: the route planning and navigation server.

#include <cstdio>
#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "server/cli.hpp"
#include "server/startup.hpp"
#include "service/transport/server.hpp"
#include "service/transport/worker_pool.hpp"

int main(int argc, char** argv) {
  // The worker threads that run every call; without them nothing can serve.
  std::shared_ptr<service::transport::WorkerPool> pool;
  try {
    pool = std::make_shared<service::transport::WorkerPool>(service::transport::worker_thread_count());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  common::log::init_from_env();
  service::transport::install_library_log_handlers();
  const server::Cli cli = server::parse_cli_or_exit(argc, argv);

  auto status = server::run(cli, std::move(pool));
  if (!status) {
    std::fputs(status.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
