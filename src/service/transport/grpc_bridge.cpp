#include "service/transport/grpc_bridge.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "common/log.hpp"
#include "front/request_screen.hpp"
#include "service/transport/wire.hpp"

namespace service::transport {
namespace {

constexpr std::string_view kLogTarget = "orven_router::service";

const google::protobuf::Descriptor& request_type(Method method) {
  switch (method) {
    case Method::PlanRoute: return *orven_router::OrvenEvRouteRequest::descriptor();
    case Method::PlanRouteV2: return *orven_router::PlanRouteRequest::descriptor();
    case Method::StartNavigation: return *orven_router::StartNavigationRequest::descriptor();
    case Method::UpdateWaypoints: return *orven_router::UpdateWaypointsRequest::descriptor();
    case Method::StopNavigation: break;
  }
  return *orven_router::StopNavigationRequest::descriptor();
}

// A view of a received message as one run of bytes; keeps the slice alive.
class MessageBytes {
 public:
  explicit MessageBytes(grpc::ByteBuffer& buffer) {
    if (!buffer.TrySingleSlice(&slice_).ok()) (void)buffer.DumpToSingleSlice(&slice_);
  }
  std::span<const std::uint8_t> bytes() const { return {slice_.begin(), slice_.size()}; }

 private:
  grpc::Slice slice_;
};

grpc::Status oversized_status(std::uint64_t length) {
  return grpc::Status(
      grpc::StatusCode::OUT_OF_RANGE,
      fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes", length, kMaxRequestBytes));
}

// The answer to a message the request screen refused from its prefix.
grpc::Status refusal_status(front::RefusalNotice notice) {
  switch (notice.refusal) {
    case front::Refusal::Oversized: return oversized_status(notice.value);
    case front::Refusal::CompressedFlag:
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    case front::Refusal::BadFlag: break;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("protocol error: received message with compressed-flag {}", notice.value));
}

// Methods whose answer carries a route, megabytes at times.
bool answers_route(Method method) {
  return method == Method::PlanRoute || method == Method::PlanRouteV2 || method == Method::UpdateWaypoints;
}

grpc::Status answer_budget_status() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "server busy: answers waiting for their clients fill the answer budget");
}

// Answers a path outside the method table at once: UNIMPLEMENTED with no
// message text, the body left unread.
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethodReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One call of a method in the table. Reads the whole request body, then hands
// decoding and the operation to the worker pool; StartNavigation afterwards
// feeds its response stream from the session's queue, one write at a time.
class CallReactor final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<CallReactor> {
 public:
  CallReactor(Method method, std::shared_ptr<RoutingService> service, std::shared_ptr<WorkerPool> pool,
              std::shared_ptr<AnswerBudget> answers)
      : method_(method), service_(std::move(service)), pool_(std::move(pool)), answers_(std::move(answers)) {}

  // The reactor owns itself until gRPC reports it done; the pool task and the
  // stream's waker hold further references while they use it.
  static CallReactor* create(Method method, std::shared_ptr<RoutingService> service, std::shared_ptr<WorkerPool> pool,
                             std::shared_ptr<AnswerBudget> answers) {
    auto reactor = std::make_shared<CallReactor>(method, std::move(service), std::move(pool), std::move(answers));
    reactor->self_ = reactor;
    reactor->StartRead(&reactor->read_buffer_);
    return reactor.get();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      body_complete();
      return;
    }
    const std::uint64_t length = read_buffer_.Length();
    if (length == front::kRefusalMessageBytes) {
      MessageBytes bytes(read_buffer_);
      if (const auto notice = front::read_refusal(bytes.bytes())) {
        finish_once(refusal_status(*notice));
        return;
      }
    }
    // The screen refuses these from their prefix; a server reached some
    // other way still never runs an operation on one.
    if (length > kMaxRequestBytes) {
      finish_once(oversized_status(length));
      return;
    }
    if (!have_request_) {
      request_buffer_.Swap(&read_buffer_);
      have_request_ = true;
    } else if (!extra_error_) {
      // Later messages of a unary body are decoded and dropped; a malformed
      // one still fails the call.
      MessageBytes extra(read_buffer_);
      if (auto ok_extra = service::transport::validate(extra.bytes(), request_type(method_)); !ok_extra) {
        extra_error_ = ok_extra.error().message();
      }
    }
    read_buffer_.Clear();
    StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override {
    bool client_gone = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      answers_->give_back(answer_bytes_);
      answer_bytes_ = 0;
      if (!ok && !finishing_) {
        finishing_ = true;
        client_gone = true;
        receiver_.close();
      }
    }
    if (client_gone) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    pump();
  }

  void OnCancel() override {
    bool finish_now = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (streaming_ && !writing_ && !finishing_) {
        finishing_ = true;
        finish_now = true;
      }
      // Wakes a session blocked on a full queue; its sends fail from now on.
      receiver_.close();
    }
    if (finish_now) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard lock(mu_);
      receiver_.close();
      answers_->give_back(answer_bytes_);
      answer_bytes_ = 0;
    }
    auto last_reference = std::move(self_);
  }

 private:
  void body_complete() {
    if (!have_request_) {
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    const Lane lane = lane_for(method_, request_buffer_.Length());
    if (!pool_->submit([self = shared_from_this()] { self->run(); }, lane)) {
      finish_once(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy: too many calls waiting for a worker"));
    }
  }

  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  bool streaming_started() {
    std::lock_guard lock(mu_);
    return streaming_;
  }

  // On a worker thread.
  void run() {
    try {
      if (cancelled()) {
        finish_once(grpc::Status::CANCELLED);
        return;
      }
      // A route's answer would not fit: no search is spent on it, so that
      // the workers stay free for the calls that can still be answered.
      if (answers_route(method_) && answers_->nearly_full()) {
        finish_once(answer_budget_status());
        return;
      }
      switch (method_) {
        case Method::PlanRoute: unary(&RoutingService::plan_route); break;
        case Method::PlanRouteV2: unary(&RoutingService::plan_route_v2); break;
        case Method::UpdateWaypoints: unary(&RoutingService::update_waypoints); break;
        case Method::StopNavigation: unary(&RoutingService::stop_navigation); break;
        case Method::StartNavigation: start_stream(); break;
      }
    } catch (const std::exception& e) {
      handler_failed(e.what());
    } catch (...) {
      handler_failed("unknown exception");
    }
  }

  void handler_failed(std::string_view what) {
    common::log::warn(kLogTarget, "request handler failed",
                      {{"method", method_path(method_)}, {"error", std::string(what)}});
    finish_once(grpc::Status(grpc::StatusCode::INTERNAL, "request handler failed"));
  }

  // Decodes the request; on failure the call is finished and nullopt returned.
  template <typename Request>
  std::optional<Request> decode_request() {
    Request request;
    common::Status decoded;
    {
      MessageBytes bytes(request_buffer_);
      decoded = service::transport::decode_into(bytes.bytes(), request);
    }
    request_buffer_.Clear();
    if (!decoded) {
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message()));
      return std::nullopt;
    }
    if (extra_error_) {
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, *extra_error_));
      return std::nullopt;
    }
    return request;
  }

  template <typename Response>
  void serialize(Response& response, grpc::ByteBuffer& out) {
    service::transport::normalize_zeros(response);
    // A stream reuses its buffer once the write before has completed; gRPC
    // refuses to serialize a message of more than a few bytes into a buffer
    // that still holds one.
    out.Clear();
    bool own_buffer = false;
    (void)grpc::SerializationTraits<Response>::Serialize(response, &out, &own_buffer);
  }

  template <typename Request, typename Response>
  void unary(Unary<Response> (RoutingService::*operation)(Request)) {
    auto request = decode_request<Request>();
    if (!request) return;
    Unary<Response> result = ((*service_).*operation)(std::move(*request));
    if (!result) {
      finish_once(std::move(result.error()));
      return;
    }
    serialize(*result, write_buffer_);
    const std::size_t bytes = write_buffer_.Length();
    if (!answers_->take(bytes)) {
      write_buffer_.Clear();
      finish_once(answer_budget_status());
      return;
    }
    {
      std::lock_guard lock(mu_);
      answer_bytes_ = bytes;  // given back when gRPC is done with the call
      if (finishing_) return;
      finishing_ = true;
    }
    StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void start_stream() {
    auto request = decode_request<orven_router::StartNavigationRequest>();
    if (!request) return;
    Stream result = service_->start_navigation(std::move(*request));
    if (!result) {
      finish_once(std::move(result.error()));
      return;
    }
    result->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
    {
      std::lock_guard lock(mu_);
      if (cancelled_ || finishing_) {
        result->close();
        if (finishing_) return;
        finishing_ = true;
      } else {
        // Nobody else finishes the call before `streaming_` is set, so the
        // headers cannot follow a Finish.
        StartSendInitialMetadata();
        receiver_ = std::move(*result);
        streaming_ = true;
      }
    }
    if (!streaming_started()) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    pump();
  }

  // Starts the next write, or ends the stream, unless a write is in flight.
  // Called from the worker, from gRPC's write completions and from the
  // session's thread when it queues an update.
  void pump() {
    std::optional<grpc::Status> end;
    {
      std::lock_guard lock(mu_);
      if (!streaming_ || writing_ || finishing_) return;
      nav::UpdateItem item;
      switch (receiver_.try_recv(item)) {
        case nav::UpdateReceiver::Poll::Pending: return;
        case nav::UpdateReceiver::Poll::Ended: end = grpc::Status::OK; break;
        case nav::UpdateReceiver::Poll::Ready:
          if (auto* status = std::get_if<grpc::Status>(&item)) {
            end = std::move(*status);
          } else {
            serialize(std::get<orven_router::NavigationUpdate>(item), write_buffer_);
            if (answers_->take(write_buffer_.Length())) {
              answer_bytes_ = write_buffer_.Length();
              writing_ = true;
            } else {
              write_buffer_.Clear();
              end = answer_budget_status();
            }
          }
          break;
      }
      if (end) {
        finishing_ = true;
        receiver_.close();
      }
    }
    if (end) {
      Finish(*end);
      return;
    }
    StartWrite(&write_buffer_);
  }

  void finish_once(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      finishing_ = true;
    }
    Finish(std::move(status));
  }

  const Method method_;
  std::shared_ptr<RoutingService> service_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<AnswerBudget> answers_;
  std::shared_ptr<CallReactor> self_;

  // Touched only by gRPC's read completions, one at a time, and then by the
  // pool task that they start.
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer request_buffer_;
  bool have_request_ = false;
  std::optional<std::string> extra_error_;

  std::mutex mu_;
  bool cancelled_ = false;
  bool streaming_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  grpc::ByteBuffer write_buffer_;
  std::size_t answer_bytes_ = 0;  // of the answer budget, held by the write in flight
  nav::UpdateReceiver receiver_;
};

}  // namespace

bool AnswerBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

grpc::ServerGenericBidiReactor* GrpcDispatch::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const auto method = method_for_path(ctx->method());
  if (!method) return new UnknownMethodReactor();
  return CallReactor::create(*method, service_, pool_, answers_);
}

}  // namespace service::transport
