/*
 * Runs a gRPC callback generic server in which each incoming call, on any method, becomes a
 * self-owned Call reactor driven by a CallScript. CreateReactor takes the method's next queued
 * script, or a default that holds the call open with no items. It appends every item pushed so far
 * for that method and registers the call in the shared State. push and finish_open_calls reach
 * registered calls through State, and OnDone unregisters and deletes them. State is shared by the
 * node, the service and every call through shared_ptr, and is guarded by its mutex. Locks are
 * always taken State first, then Call.
 */
#include "fake_compute_node.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <grpcpp/generic/async_generic_service.h>

namespace nav_test {

// Declared ahead so State can hold Call pointers.
class Call;

struct FakeComputeNode::State {
  mutable std::mutex mutex;
  std::map<std::string, std::deque<CallScript>> scripts;
  std::map<std::string, std::vector<std::string>> requests;
  std::map<std::string, std::set<Call*>> calls;
  std::map<std::string, std::vector<std::string>> pushed;  // for calls still to come
};

namespace {

// Concatenates the buffer's slices; if Dump fails the request is recorded as an empty string.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// One call: reads the request, writes the script's items one at a time, then
// ends as the script says. Reactions may run on different threads and the
// test finishes calls from its own, hence the mutex.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  // A single read of the request; the reply starts only in OnReadDone.
  Call(std::shared_ptr<FakeComputeNode::State> state, std::string method, CallScript script)
      : state_(std::move(state)), method_(std::move(method)), script_(std::move(script)) {
    StartRead(&request_);
  }

  // Writes `item` after the items before it.
  void append(std::string item) {
    std::lock_guard lock(mutex_);
    // Items appended after the call has finished are dropped.
    if (finished_) return;
    script_.items.push_back(std::move(item));
    // held_ is set only when every item is out and the call is kept open, so a write must be
    // restarted here. While a write is in flight, OnWriteDone's write_next reaches the new item by
    // index instead.
    if (held_) {
      held_ = false;
      write_next();
    }
  }

  // Ends the call now if it is held open, else as soon as its items are out.
  void finish_when_written() {
    std::lock_guard lock(mutex_);
    // Even a Fail script now ends OK. If nothing is being written, the call ends at once;
    // otherwise write_next finishes it after the last item.
    script_.end = CallScript::End::FinishOk;
    if (held_) finish(grpc::Status::OK);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      // The State lock is released before the call's own lock is taken, which keeps the
      // State-then-Call order that push relies on.
      std::lock_guard lock(state_->mutex);
      state_->requests[method_].push_back(to_bytes(request_));
    }
    std::lock_guard lock(mutex_);
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    // Finishing before any metadata or write gives the Trailers-Only answer.
    if (script_.end == CallScript::End::Fail && script_.items.empty()) return finish(script_.status);
    StartSendInitialMetadata();
    write_next();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (!ok) return finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    write_next();
  }

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    // If Finish has already been called, finish ignores this.
    finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      // Unregistered under the State lock, so push and finish_open_calls can never reach the call
      // after it is deleted.
      std::lock_guard lock(state_->mutex);
      state_->calls[method_].erase(this);
    }
    delete this;
  }

 private:
  // Runs with mutex_ held and starts at most one write. out_ is a member because the buffer must
  // outlive the write.
  void write_next() {
    if (next_ < script_.items.size()) {
      grpc::Slice slice(script_.items[next_++]);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
      return;
    }
    switch (script_.end) {
      case CallScript::End::FinishOk: finish(grpc::Status::OK); break;
      case CallScript::End::Fail: finish(script_.status); break;
      case CallScript::End::KeepOpen: held_ = true; break;
    }
  }

  // Ensures Finish is called at most once, whichever of the paths gets here first.
  void finish(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    held_ = false;
    Finish(status);
  }

  std::shared_ptr<FakeComputeNode::State> state_;
  std::string method_;
  CallScript script_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;
  std::mutex mutex_;
  // Index of the next script item to write.
  std::size_t next_ = 0;
  bool held_ = false;
  bool finished_ = false;
};

namespace {

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<FakeComputeNode::State> state) : state_(std::move(state)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    std::lock_guard lock(state_->mutex);
    const std::string method = context->method();
    CallScript script;
    // Scripts are used in the order they were queued for the method.
    auto& queue = state_->scripts[method];
    if (!queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    }
    // Every item ever pushed for the method is kept, so each later call gets all of them after its
    // script's items.
    const auto& pushed = state_->pushed[method];
    script.items.insert(script.items.end(), pushed.begin(), pushed.end());
    auto* call = new Call(state_, method, std::move(script));
    state_->calls[method].insert(call);
    return call;
  }

 private:
  std::shared_ptr<FakeComputeNode::State> state_;
};

}  // namespace

FakeComputeNode::FakeComputeNode(int port)
    : state_(std::make_shared<State>()), service_(std::make_unique<Service>(state_)) {
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port; the bound port is written to port_, which stays 0 if
  // binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake compute node did not start");
}

FakeComputeNode::~FakeComputeNode() {
  // A deadline of now gives no grace period, so held calls are cancelled instead of awaited.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void FakeComputeNode::script(const std::string& method, CallScript script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[method].push_back(std::move(script));
}

void FakeComputeNode::push(const std::string& method, const std::string& item) {
  std::lock_guard lock(state_->mutex);
  state_->pushed[method].push_back(item);
  for (Call* call : state_->calls[method]) call->append(item);
}

void FakeComputeNode::finish_open_calls(const std::string& method) {
  std::lock_guard lock(state_->mutex);
  for (Call* call : state_->calls[method]) call->finish_when_written();
}

// Returns a copy; an unknown method gives an empty list.
std::vector<std::string> FakeComputeNode::requests(const std::string& method) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->requests.find(method);
  return it == state_->requests.end() ? std::vector<std::string>{} : it->second;
}

int unused_port() {
  // Binding to port 0 on loopback makes the system assign a free port, which getsockname reads
  // back before the socket is closed. The port may be taken again after this returns.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  // sin_port is in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace nav_test
