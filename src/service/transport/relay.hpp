#pragma once

// One thread per client connection that carries its bytes to and from gRPC's
// end of a socket pair through a RequestScreen.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace service::transport {

// Carries bytes between `client_fd` and `grpc_fd` until both directions
// have ended, either side fails, or `stop_fd` becomes readable; then closes
// both descriptors. Each direction holds at most a small fixed amount of data
// that the other side has not taken yet.
void relay_connection(int client_fd, int grpc_fd, int stop_fd, std::uint64_t max_message_bytes);

// The relays of one server, stopped together.
class RelaySet {
 public:
  RelaySet();
  ~RelaySet();
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  void start(int client_fd, int grpc_fd, std::uint64_t max_message_bytes);
  // Ends every relay and waits for them; no relay starts afterwards.
  void stop();

 private:
  struct Relay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  int stop_fd_ = -1;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Relay> relays_;
};

}  // namespace service::transport
