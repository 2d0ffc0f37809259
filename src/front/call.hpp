#pragma once

// What the network front hands the service for each gRPC call, and the way
// the service answers it. The front speaks HTTP/2 and gRPC's framing (the
// 5-byte message prefix, the status trailers, grpc-timeout); it knows no
// method and no message type. The service knows nothing of connections,
// streams or flow control.
//
// Threads: CallHandler's functions run on the front's event-loop thread and
// must not block. A Call's answering side (send, finish, and what it reads)
// may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"

namespace front {

// gRPC's status codes, by their numbers on the wire.
enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct CallStatus {
  StatusCode code = StatusCode::Ok;
  std::string message;  // plain text; the front percent-encodes it for grpc-message
};

// One call, shared by the front and the work done for it.
class Call {
 public:
  virtual ~Call() = default;

  // The request path as the client sent it (":path", with any "?query").
  virtual std::string_view path() const = 0;
  // The request's messages in order, each without its 5-byte prefix; their
  // bytes together are within the request limit. Taken once: a second call
  // returns nothing, and the front counts the bytes as released once taken.
  virtual std::vector<std::string> take_request() = 0;
  virtual std::size_t request_bytes() const = 0;

  // Set when the client reset the call, its deadline passed (the front then
  // answers DEADLINE_EXCEEDED itself), its connection closed, the front
  // stops, or its answer could not move towards the client (for 60 s, or
  // for 2 s while answers waiting for their clients fill the answer budget).
  // Nobody waits for the answer from then on.
  virtual const common::Cancellation& cancellation() const = 0;
  bool cancelled() const { return cancellation().cancelled(); }

  // Queues one answer message (without its prefix; the front frames it).
  // False, queuing nothing, when the call is over or the answer budget
  // refuses the bytes; in the latter case the call is over from then on and
  // the front ends it itself with RESOURCE_EXHAUSTED, after the messages
  // queued before.
  virtual bool send(std::string message) = 0;
  // Ends the call with `status` after the messages queued before it. Only
  // the first end counts; later ones (and ends after a cancellation) are
  // ignored.
  virtual void finish(CallStatus status) = 0;
  // Messages queued by send() that the connection has not yet taken.
  virtual std::size_t queued_messages() const = 0;
  // False when an answer carrying a route (megabytes at times) would most
  // likely be refused now: checked before planning, so that no search is
  // spent on an answer that cannot be delivered.
  virtual bool answer_room() const = 0;

  // `wake` runs on the front's thread each time a queued message has been
  // taken by the connection, and once when the call ends or is cancelled:
  // a stream sends its next message from it. Set before the first send().
  virtual void set_on_drained(std::function<void()> wake) = 0;
  // `on_cancel` runs once, on the front's thread, when the call is
  // cancelled; at once (on the caller's thread) when it already is. Work
  // still queued for the call should leave its queue from here.
  // Neither hook should throw: on the front's thread, an exception from one
  // is logged and goes no further (it would cross nghttp2's C frames), and
  // what the hook did not do is left to the stall time-outs.
  virtual void set_on_cancel(std::function<void()> on_cancel) = 0;
};

class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // When a request's header block has arrived: false answers UNIMPLEMENTED
  // at once with no message, the body unread.
  virtual bool knows(std::string_view path) const = 0;
  // When the request body has ended within the limits: the call's work is
  // queued here (never run here).
  virtual void start(std::shared_ptr<Call> call) = 0;
};

}  // namespace front
