/*
 * Host side of a connection to a service over an AF_UNIX stream socket. A RemoteConnection owns a
 * State and one thread that runs the State's io_context. A call is checked and encoded on the
 * caller's thread and then posted to that thread. There the call waits in a map keyed by call ID,
 * its frame is sent in batched gathered writes, and each reply, read as a header and then a body,
 * is matched to its pending call. The connection ends once, whether from a socket failure, a
 * contract breach, invalidate() or destruction: every pending call gets an error, then the
 * invalidation handler runs.
 */
#include "platform/xpc/remote_connection.h"

#include <pthread.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <system_error>

#include "platform/xpc/detail/frame_buffer.h"
#include "platform/xpc/detail/posix.h"
#include "platform/xpc/launcher.h"
#include "platform/xpc/wire.h"

namespace platform::xpc {

namespace {

using Socket = asio::local::stream_protocol::socket;

// Caps on one gathered write. With frames of 3 segments each, 21 frames make 63 buffers; a 22nd
// would make 66, over 64, so it waits for the next write. The first frame is always taken, however
// large.
constexpr std::size_t kMaxBuffersPerWrite = 64;
constexpr std::size_t kBytesPerWrite = 1024 * 1024;

// Builds an Error in the connection domain, with the text under the localized-description key.
Error connectionError(ConnectionErrorCode code, std::string description) {
  Error e;
  e.domain = std::string(kConnectionErrorDomain);
  e.code = static_cast<std::int64_t>(code);
  e.userInfo.emplace(std::string(kLocalizedDescriptionKey), std::move(description));
  return e;
}

}  // namespace

// Everything of one connection. Lives as long as the RemoteConnection or its I/O thread,
// whichever is longer. All members below `io` are touched on the I/O thread only, except the
// atomic call ID.
struct RemoteConnection::State {
  // io is declared before socket, so it is built first; the socket needs it.
  explicit State(const ProtocolDescription& protocol) : protocol(protocol), socket(io) {}

  // --- Set-up, before the thread starts ---------------------------------------------------

  void connect(const std::string& path) {
    // On failure the State starts out ended, so start() reads nothing and every call fails with
    // this reason. The socket takes the descriptor only after assign succeeds; until then UniqueFd
    // closes it.
    try {
      detail::UniqueFd fd = detail::connectTo(path);
      socket.assign(asio::local::stream_protocol(), fd.get());
      fd.release();
    } catch (const std::system_error& e) {
      endReason = std::string("it could not be made (") + e.what() + ")";
      ended = true;
    }
  }

  void failToStart(const std::string& why) {
    endReason = "the service could not be started (" + why + ")";
    ended = true;
  }

  // --- Calls, from any thread -------------------------------------------------------------

  void call(std::string_view selector, std::vector<Value>&& arguments, ReplyHandler onReply,
            ErrorHandler onError) {
    // Runs on the caller's thread. Even a refused call is answered on the I/O thread, never
    // inline.
    const MethodDescription* method = protocol.method(selector);
    std::optional<std::string> refusal;
    if (method == nullptr)
      refusal = "The protocol " + protocol.name + " has no method " + std::string(selector) + ".";
    else if (!wire::valuesFit(arguments, method->arguments))
      refusal = "The arguments do not fit " + std::string(selector) + ".";
    // Every call takes an ID, refused ones too, so IDs are unique but may skip.
    const std::uint64_t callID = nextCallID.fetch_add(1, std::memory_order_relaxed);
    std::optional<wire::Result<wire::EncodedFrame>> frame;
    if (!refusal) {
      frame.emplace(wire::encodeCall(callID, selector, std::move(arguments)));
      if (!frame->ok()) refusal = "The call " + std::string(selector) + " is too large to send.";
    }
    if (refusal) {
      asio::post(io, [onError = std::move(onError), refusal = std::move(*refusal)] {
        onError(connectionError(ConnectionErrorCode::invalidCall, refusal));
      });
      return;
    }
    // The method pointer stays valid because a ProtocolDescription lives for the whole process.
    asio::post(io, [this, callID, method, frame = std::move(*frame).value(),
                    onReply = std::move(onReply), onError = std::move(onError)]() mutable {
      send(callID, method, std::move(frame), std::move(onReply), std::move(onError));
    });
  }

  // --- The I/O thread ---------------------------------------------------------------------

  void start() {
    if (!ended) readHeader();
  }

  // A call that comes after the end fails at once. A write starts only if none is in flight;
  // otherwise the current write's completion sends the newly queued frames.
  void send(std::uint64_t callID, const MethodDescription* method, wire::EncodedFrame frame,
            ReplyHandler onReply, ErrorHandler onError) {
    if (ended) {
      onError(endError());
      return;
    }
    pending.emplace(callID, Pending{method, std::move(onReply), std::move(onError)});
    writeQueue.push_back(std::move(frame));
    if (writing == 0) writeSome();
  }

  // buffers is a member because it must outlive async_write. It is rebuilt only after the previous
  // write has completed.
  void writeSome() {
    buffers.clear();
    std::size_t bytes = 0;
    std::size_t frames = 0;
    for (const auto& frame : writeQueue) {
      if (frames > 0 && (buffers.size() + frame.segments().size() > kMaxBuffersPerWrite ||
                         bytes >= kBytesPerWrite))
        break;
      for (auto segment : frame.segments()) buffers.emplace_back(segment.data(), segment.size());
      bytes += frame.size();
      ++frames;
    }
    writing = frames;
    asio::async_write(socket, buffers, [this](const asio::error_code& error, std::size_t) {
      // The frames held by this write are dropped whether it succeeded or failed; end() left them
      // in place for this.
      for (; writing > 0; --writing) writeQueue.pop_front();
      if (ended) return;
      if (error) return end("the service closed it");
      if (!writeQueue.empty()) writeSome();
    });
  }

  void readHeader() {
    asio::async_read(socket, asio::buffer(header),
                     [this](const asio::error_code& error, std::size_t) {
                       if (ended) return;
                       if (error) return end("the service closed it");
                       // The length is checked before any space is taken for the body.
                       const std::uint32_t length = wire::frameLength(header);
                       if (!wire::validFrameLength(length))
                         return breach(wire::Failure::badFrameLength);
                       body.begin(length);
                       readBody();
                     });
  }

  void readBody() {
    std::span<std::byte> space;
    try {
      // A length that passes the check may still be too large to allocate; that ends the
      // connection instead of throwing on the I/O thread.
      space = body.space();
    } catch (const std::bad_alloc&) {
      return end("a reply could not be stored");
    }
    socket.async_read_some(asio::buffer(space.data(), space.size()),
                           [this](const asio::error_code& error, std::size_t count) {
                             if (ended) return;
                             if (error) return end("the service closed it");
                             body.commit(count);
                             // Reads in pieces until the frame is whole; the body may span many
                             // reads.
                             if (!body.complete()) return readBody();
                             deliver();
                           });
  }

  void deliver() {
    auto decoded = wire::decodeOwnedBody(body.take());
    if (!decoded.ok()) return breach(decoded.failure());
    auto* reply = std::get_if<wire::Reply>(&decoded.value());
    // A host connection only ever receives replies.
    if (reply == nullptr) return end("the service broke the wire contract (it sent a call)");
    auto it = pending.find(reply->callID);
    if (it == pending.end())
      return end("the service broke the wire contract (a reply to no pending call)");
    if (!wire::valuesFit(reply->values, it->second.method->replyValues))
      return end("the service broke the wire contract (a reply that does not fit " +
                 it->second.method->selector + ")");
    // The handler is moved out and its entry erased before it runs, so the handler finds the map
    // without its own call.
    ReplyHandler onReply = std::move(it->second.onReply);
    pending.erase(it);
    onReply(std::move(reply->values));
    if (!ended) readHeader();
  }

  void breach(wire::Failure failure) {
    end("the service broke the wire contract (" + std::string(wire::describe(failure)) + ")");
  }

  Error endError() const {
    return connectionError(
        ConnectionErrorCode::connectionInvalid,
        "The connection to the service ended before the reply came: " + endReason + ".");
  }

  // Ends the connection once: every pending call gets its error, in call-ID order, then the
  // invalidation handler runs.
  void end(std::string reason) {
    if (ended) return;
    ended = true;
    endReason = std::move(reason);
    asio::error_code ignored;
    socket.close(ignored);
    while (writeQueue.size() > writing) writeQueue.pop_back();
    runEndCallbacks();
  }

  void runEndCallbacks() {
    // Moving the map to a local means handlers see an empty map. std::map iterates in key order,
    // so errors go out in call-ID order.
    auto calls = std::move(pending);
    pending.clear();
    const Error error = endError();
    for (auto& [id, call] : calls) call.onError(error);
    // The handler runs at most once; handlerRan makes a later setInvalidationHandler do nothing.
    if (auto handler = std::move(invalidationHandler)) {
      invalidationHandler = nullptr;
      handlerRan = true;
      handler();
    }
  }

  void setInvalidationHandler(std::function<void()> handler) {
    if (handlerRan) return;
    invalidationHandler = std::move(handler);
    // A handler set after the end runs at once, on the I/O thread.
    if (ended) runEndCallbacks();
  }

  struct Pending {
    const MethodDescription* method;
    ReplyHandler onReply;
    ErrorHandler onError;
  };

  const ProtocolDescription& protocol;
  // Relaxed ordering is enough because only uniqueness of the IDs matters.
  std::atomic<std::uint64_t> nextCallID{1};

  asio::io_context io{1};
  Socket socket;
  // Keeps io.run() from returning while idle. The destructor resets it so that run() returns once
  // the queued work is done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;

  bool ended = false;
  std::string endReason;
  std::map<std::uint64_t, Pending> pending;
  std::function<void()> invalidationHandler;
  bool handlerRan = false;
  std::array<std::byte, wire::kFrameHeaderSize> header{};
  detail::FrameBuffer body;
  std::deque<wire::EncodedFrame> writeQueue;
  std::size_t writing = 0;  // frames at the front of writeQueue held by the write in flight
  std::vector<asio::const_buffer> buffers;
};

RemoteConnection::RemoteConnection(std::shared_ptr<State> state) : state_(std::move(state)) {
  // The guard is set before the thread starts, so run() does not return at once on an empty queue.
  state_->workGuard.emplace(state_->io.get_executor());
  asio::post(state_->io, [s = state_.get()] { s->start(); });
  // The thread holds the state, so that a connection destroyed on its own thread is freed
  // only once the thread has run out of work.
  thread_ = std::thread([state = state_] {
    ::pthread_setname_np(::pthread_self(), "xpc-host");
    state->io.run();
  });
}

std::unique_ptr<RemoteConnection> RemoteConnection::toPath(const std::string& socketPath,
                                                           const ProtocolDescription& protocol) {
  auto state = std::make_shared<State>(protocol);
  state->connect(socketPath);
  return std::unique_ptr<RemoteConnection>(new RemoteConnection(std::move(state)));
}

std::unique_ptr<RemoteConnection> RemoteConnection::toService(ServiceLauncher& launcher,
                                                              const ProtocolDescription& protocol) {
  auto state = std::make_shared<State>(protocol);
  try {
    // The first call makes sure a run exists before connecting. The second covers a run that was
    // reaped between that call and the connect: the monitor checked the backlog before this
    // connection arrived, so nothing would start the service for it.
    launcher.ensureRunning();
    state->connect(launcher.socketPath());
    if (!state->ended) launcher.ensureRunning();
  } catch (const std::system_error& e) {
    asio::error_code ignored;
    // The launcher failed, so the socket is closed and the connection starts out ended with the
    // launcher's error as its reason.
    state->socket.close(ignored);
    state->failToStart(e.what());
  }
  return std::unique_ptr<RemoteConnection>(new RemoteConnection(std::move(state)));
}

RemoteConnection::~RemoteConnection() {
  // The end is posted rather than run here because State is touched only on the I/O thread. Queued
  // calls posted earlier still run before it.
  asio::post(state_->io, [s = state_.get()] { s->end("it was invalidated"); });
  state_->workGuard.reset();
  // A thread cannot join itself: destroying from a handler on the I/O thread detaches, and the
  // thread's own shared_ptr frees the State.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread finishes the work and frees the state
  else
    thread_.join();
}

void RemoteConnection::setInvalidationHandler(std::function<void()> handler) {
  asio::post(state_->io, [s = state_.get(), handler = std::move(handler)]() mutable {
    s->setInvalidationHandler(std::move(handler));
  });
}

void RemoteConnection::call(std::string_view selector, std::vector<Value> arguments,
                            ReplyHandler onReply, ErrorHandler onError) {
  state_->call(selector, std::move(arguments), std::move(onReply), std::move(onError));
}

void RemoteConnection::invalidate() {
  asio::post(state_->io, [s = state_.get()] { s->end("it was invalidated"); });
}

}  // namespace platform::xpc
