// orven-router-server: the route planning and navigation server.

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "server/cli.hpp"
#include "server/startup.hpp"
#include "service/transport/server.hpp"
#include "service/transport/worker_pool.hpp"

namespace {
constexpr int kLargeBlockBytes = 1 << 20;
}  // namespace

int main(int argc, char** argv) {
  // Answers of some megabytes are built and freed all the time. After the
  // first such block is freed glibc would raise its mmap threshold and carve
  // later ones out of its heaps, whose fragments stay resident long after the
  // answers are gone; a fixed threshold keeps each large block in a mapping
  // of its own, given back to the kernel when freed.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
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
