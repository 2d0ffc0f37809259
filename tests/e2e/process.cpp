/*
 * Starts child programs for the end-to-end tests and collects their results. spawn is shared by
 * both entry points: standard input comes from /dev/null, standard output and error go to the
 * named files (truncated first), and the environment is only the given map. run_process waits for
 * the child up to a deadline and returns its status and outputs through temp files it then
 * removes. RunningProcess leaves the child running until alive() sees it exit or the destructor
 * kills and reaps it.
 */
#include "process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// Builds the null-terminated pointer array that posix_spawn takes for argv and envp; the pointers
// point into `storage`, which must outlive the result and must not be resized meanwhile.
std::vector<char*> to_argv(std::vector<std::string>& storage) {
  std::vector<char*> out;
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const Env& env, const std::string& out_path,
            const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> arg_storage = args;
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  auto argv = to_argv(arg_storage);
  auto envp = to_argv(env_storage);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be the program's path; envp holds only the
  // `env` pairs, as key=value.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + args[0]);
  return pid;
}

std::string temp_path(const char* suffix) {
  // The process id keeps concurrent test binaries apart and the counter keeps calls within one
  // apart: with pid 4321, run_process gets /tmp/orven-e2e-4321-0.out, then
  // /tmp/orven-e2e-4321-1.err.
  static int counter = 0;
  return "/tmp/orven-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProcessResult run_process(const std::vector<std::string>& args, const Env& env, std::chrono::milliseconds timeout) {
  const std::string out_path = temp_path(".out");
  const std::string err_path = temp_path(".err");
  const pid_t pid = spawn(args, env, out_path, err_path);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    // Polls every 10 ms with WNOHANG so the deadline can be checked between polls.
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child, and status keeps its default -1.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& args, const Env& env, const std::string& stdout_path,
                               const std::string& stderr_path)
    : pid_(spawn(args, env, stdout_path, stderr_path)) {}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
  }
}

bool RunningProcess::alive() {
  if (reaped_) return false;
  int wstatus = 0;
  // A reaped pid cannot be waited on again, so reaped_ records it and the destructor then skips
  // the kill.
  if (waitpid(pid_, &wstatus, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace e2e
