#pragma once

// A compute node served in the test process: a real gRPC server on a loopback
// port that answers any method with scripted raw items, so tests can send
// exactly the bytes they mean (malformed ones too).

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace nav_test {

struct CallScript {
  enum class End { KeepOpen, FinishOk, Fail };

  std::vector<std::string> items;  // encoded items, written in order
  End end = End::KeepOpen;
  grpc::Status status;  // with End::Fail; without items it is a Trailers-Only answer
};

// A call that writes `items` and stays open.
inline CallScript held_open(std::vector<std::string> items = {}) {
  return {std::move(items), CallScript::End::KeepOpen, grpc::Status::OK};
}
// A call that writes `items` and ends with status OK.
inline CallScript finished(std::vector<std::string> items = {}) {
  return {std::move(items), CallScript::End::FinishOk, grpc::Status::OK};
}
// A call answered with `status` alone (Trailers-Only).
inline CallScript refused(grpc::Status status) {
  return {{}, CallScript::End::Fail, std::move(status)};
}

class FakeComputeNode {
 public:
  // Port 0 picks a free one.
  explicit FakeComputeNode(int port = 0);
  ~FakeComputeNode();  // cancels every open call
  FakeComputeNode(const FakeComputeNode&) = delete;
  FakeComputeNode& operator=(const FakeComputeNode&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts for the next calls of `method`, used in order; a call finding no
  // script left is held open without items.
  void script(const std::string& method, CallScript script);
  // Writes `item` on every open call of `method` after the items before it,
  // and on every later call of `method` after its script's items.
  void push(const std::string& method, const std::string& item);
  // Ends the open calls of `method` with status OK once their items are out.
  void finish_open_calls(const std::string& method);
  // The request bytes of every call of `method` so far.
  std::vector<std::string> requests(const std::string& method) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A loopback port nothing listens on (at the moment of the call).
int unused_port();

}  // namespace nav_test
