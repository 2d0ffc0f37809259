#include "service/transport/dispatch.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "service/transport/wire.hpp"

namespace service::transport {
namespace {

constexpr std::string_view kLogTarget = "orven_router::service";

struct MethodEntry {
  Method method;
  std::string_view path;
};

constexpr std::array<MethodEntry, 5> kMethods{{
    {Method::PlanRoute, "/orven_router.OrvenEvRoutingService/PlanRoute"},
    {Method::PlanRouteV2, "/orven_router.OrvenEvRoutingService/PlanRouteV2"},
    {Method::StartNavigation, "/orven_router.OrvenEvRoutingService/StartNavigation"},
    {Method::UpdateWaypoints, "/orven_router.OrvenEvRoutingService/UpdateWaypoints"},
    {Method::StopNavigation, "/orven_router.OrvenEvRoutingService/StopNavigation"},
}};

std::span<const std::uint8_t> bytes_of(const std::string& message) {
  return {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
}

// Methods whose answer carries a route, megabytes at times.
bool answers_route(Method method) {
  return method == Method::PlanRoute || method == Method::PlanRouteV2 || method == Method::UpdateWaypoints;
}

front::CallStatus call_status(const grpc::Status& status) {
  return {static_cast<front::StatusCode>(status.error_code()), status.error_message()};
}

front::CallStatus internal(std::string message) {
  return {front::StatusCode::Internal, std::move(message)};
}

// What the dispatch keeps of one call: the operation's inputs until the task
// runs, and for StartNavigation the stream it feeds. Owned by the task and by
// the functions the call holds (on_cancel, on_drained); it holds the call only
// weakly, so that nothing here keeps a call alive past the front's use of it.
class CallWork final : public std::enable_shared_from_this<CallWork> {
 public:
  CallWork(Method method, std::shared_ptr<RoutingService> service, const std::shared_ptr<front::Call>& call)
      : method_(method), service_(std::move(service)), call_(call) {}

  // On a worker thread.
  // The pool runs it only for a call not cancelled by then.
  void run(front::Call& call) {
    try {
      // A route's answer would not fit: no search is spent on it, so that
      // the workers stay free for the calls that can still be answered.
      if (answers_route(method_) && !call.answer_room()) {
        call.finish({front::StatusCode::ResourceExhausted,
                     "server busy: answers waiting for their clients fill the answer budget"});
        return;
      }
      switch (method_) {
        case Method::PlanRoute: unary(call, &RoutingService::plan_route); break;
        case Method::PlanRouteV2: unary(call, &RoutingService::plan_route_v2); break;
        case Method::UpdateWaypoints: unary(call, &RoutingService::update_waypoints); break;
        case Method::StopNavigation: unary(call, &RoutingService::stop_navigation); break;
        case Method::StartNavigation: start_stream(call); break;
      }
    } catch (const std::exception& e) {
      handler_failed(call, e.what());
    } catch (...) {
      handler_failed(call, "unknown exception");
    }
  }

  // Sends the next update when the connection has taken the one before, or
  // ends the stream. Called from the front's thread (drained, cancelled),
  // from the worker that starts the stream and from the session's thread
  // when it queues an update; one caller feeds at a time, the others leave
  // it a note to look again.
  void pump() {
    {
      std::lock_guard lock(mu_);
      if (!streaming_ || ended_) return;
      if (pumping_) {
        look_again_ = true;
        return;
      }
      pumping_ = true;
    }
    for (;;) {
      const bool ended = feed();
      std::lock_guard lock(mu_);
      if (ended) {
        ended_ = true;
        receiver_.close();
      }
      if (!look_again_ || ended_) {
        pumping_ = false;
        return;
      }
      look_again_ = false;
    }
  }

 private:
  void handler_failed(front::Call& call, std::string_view what) {
    common::log::warn(kLogTarget, "request handler failed",
                      {{"method", method_path(method_)}, {"error", std::string(what)}});
    call.finish(internal("request handler failed"));
  }

  // Decodes the first message; later ones are decoded and dropped, a
  // malformed one still failing the call. On failure the call is finished.
  template <typename Request>
  std::optional<Request> decode_request(front::Call& call) {
    const std::vector<std::string> messages = call.take_request();
    if (messages.empty()) {
      call.finish(internal("Missing request message."));
      return std::nullopt;
    }
    Request request;
    if (auto decoded = decode_into(bytes_of(messages.front()), request); !decoded) {
      call.finish(internal(decoded.error().message()));
      return std::nullopt;
    }
    for (std::size_t i = 1; i < messages.size(); ++i) {
      if (auto valid = validate(bytes_of(messages[i]), *Request::descriptor()); !valid) {
        call.finish(internal(valid.error().message()));
        return std::nullopt;
      }
    }
    return request;
  }

  template <typename Request, typename Response>
  void unary(front::Call& call, Unary<Response> (RoutingService::*operation)(Request)) {
    auto request = decode_request<Request>(call);
    if (!request) return;
    Unary<Response> result = ((*service_).*operation)(std::move(*request));
    // Nobody waits for it any more.
    if (call.cancelled()) return;
    if (!result) {
      call.finish(call_status(result.error()));
      return;
    }
    // A refused answer ends the call in the front.
    if (call.send(encode(std::move(*result)))) call.finish({});
  }

  void start_stream(front::Call& call) {
    auto request = decode_request<orven_router::StartNavigationRequest>(call);
    if (!request) return;
    Stream result = service_->start_navigation(std::move(*request));
    if (!result) {
      if (!call.cancelled()) call.finish(call_status(result.error()));
      return;
    }
    result->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
    {
      std::lock_guard lock(mu_);
      receiver_ = std::move(*result);
      streaming_ = true;
    }
    pump();
  }

  // One step of the stream, outside the lock; true when it has ended.
  bool feed() {
    const auto call = call_.lock();
    if (!call || call->cancelled()) return true;
    if (call->queued_messages() != 0) return false;
    nav::UpdateItem item;
    switch (receiver_.try_recv(item)) {
      case nav::UpdateReceiver::Poll::Pending: return false;
      case nav::UpdateReceiver::Poll::Ended: call->finish({}); return true;
      case nav::UpdateReceiver::Poll::Ready: break;
    }
    if (const auto* status = std::get_if<grpc::Status>(&item)) {
      call->finish(call_status(*status));
      return true;
    }
    // Refused: the call is over, or the front ends it for the answer budget.
    return !call->send(encode(std::move(std::get<orven_router::NavigationUpdate>(item))));
  }

  const Method method_;
  const std::shared_ptr<RoutingService> service_;
  const std::weak_ptr<front::Call> call_;

  std::mutex mu_;
  bool streaming_ = false;
  bool pumping_ = false;
  bool look_again_ = false;
  bool ended_ = false;
  // Set once, under mu_, before streaming_; then only closed concurrently,
  // which the queue's own lock allows.
  nav::UpdateReceiver receiver_;
};

}  // namespace

std::optional<Method> method_for_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (const auto& entry : kMethods) {
    if (entry.path == path) return entry.method;
  }
  return std::nullopt;
}

Lane lane_for(Method method, std::size_t request_bytes) {
  switch (method) {
    case Method::PlanRouteV2: return Lane::Heavy;
    case Method::PlanRoute: return request_bytes > kHeavyPlanRouteBytes ? Lane::Heavy : Lane::Light;
    case Method::StartNavigation:
    case Method::UpdateWaypoints:
    case Method::StopNavigation: break;
  }
  return Lane::Light;
}

std::string_view method_path(Method method) {
  for (const auto& entry : kMethods) {
    if (entry.method == method) return entry.path;
  }
  return {};
}

void Dispatcher::start(std::shared_ptr<front::Call> call) {
  const auto method = method_for_path(call->path());
  if (!method) {
    call->finish({front::StatusCode::Unimplemented, ""});
    return;
  }
  auto work = std::make_shared<CallWork>(*method, service_, call);
  const Lane lane = lane_for(*method, call->request_bytes());
  // The call owns its cancellation; the pool shares the call to read it.
  std::shared_ptr<const common::Cancellation> cancellation(call, &call->cancellation());
  if (*method == Method::StartNavigation) call->set_on_drained([work] { work->pump(); });
  const auto task = pool_->submit([work, call] { work->run(*call); }, lane, std::move(cancellation));
  if (!task) {
    call->finish({front::StatusCode::ResourceExhausted, "server busy: too many calls waiting for a worker"});
    return;
  }
  // A task still queued leaves it now, freeing its slot and the request; a
  // running one stops at its next checkpoint. A session blocked on a full
  // queue wakes: its sends fail from now on.
  call->set_on_cancel([work, pool = std::weak_ptr<WorkerPool>(pool_), id = *task] {
    if (auto owner = pool.lock()) owner->withdraw(id);
    work->pump();
  });
}

}  // namespace service::transport
