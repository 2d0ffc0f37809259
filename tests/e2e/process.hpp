#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// The server program the tests start; each test program compiles its path in.
inline constexpr const char* kServer = ORVEN_SERVER_BIN;

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed on time-out
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// Runs `args` (args[0] is the program) with exactly `env` as its environment,
// standard input closed, and waits at most `timeout`.
ProcessResult run_process(const std::vector<std::string>& args, const Env& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A process left running; killed (SIGKILL) when destroyed.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& args, const Env& env, const std::string& stdout_path,
                 const std::string& stderr_path);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool alive();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

std::string read_file(const std::string& path);

// The wall clock in Unix milliseconds, as a GPS fix is stamped.
std::int64_t now_unix_ms();

}  // namespace e2e
