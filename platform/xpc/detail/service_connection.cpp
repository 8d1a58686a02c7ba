#include "platform/xpc/detail/service_connection.h"

#include <fcntl.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <new>
#include <variant>
#include <vector>

#include "platform/xpc/detail/frame_buffer.h"
#include "platform/xpc/detail/posix.h"
#include "platform/xpc/wire.h"

// Every write of the connection layer goes through Asio's socket send, which adds MSG_NOSIGNAL:
// a peer that has gone away makes a write fail with EPIPE instead of raising SIGPIPE, and the
// process's signal dispositions are left alone.
#if !defined(ASIO_HAS_MSG_NOSIGNAL)
#error "the connection layer needs Asio to send with MSG_NOSIGNAL"
#endif

namespace platform::xpc::detail {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

// Frames gathered into one write at most, and bytes after which no further frame is added.
constexpr std::size_t kMaxBuffersPerWrite = 64;
constexpr std::size_t kBytesPerWrite = 1024 * 1024;

class ConnectionImpl final : public ServiceConnection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<asio::io_context> io, UniqueFd fd)
      : io_(std::move(io)),
        strand_(asio::make_strand(*io_)),
        socket_(strand_, asio::local::stream_protocol(), fd.get()) {
    fd.release();  // the socket owns it now
  }

  // --- Connection -------------------------------------------------------------------------

  void setExportedInterface(std::shared_ptr<const Interface> interface) override {
    if (!resumed_.load(std::memory_order_acquire)) interface_ = std::move(interface);
  }
  void setExportedObject(std::shared_ptr<ExportedObject> object) override {
    if (!resumed_.load(std::memory_order_acquire)) object_ = std::move(object);
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    if (!resumed_.load(std::memory_order_acquire)) invalidationHandler_ = std::move(handler);
  }

  void resume() override {
    if (resumed_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand_, [self = shared_from_this()] { self->start(); });
  }

  void invalidate() override {
    invalidateRequested_.store(true, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

  // --- ServiceConnection ------------------------------------------------------------------

  void post(std::function<void()> job) override {
    asio::post(strand_, [self = shared_from_this(), job = std::move(job)] { job(); });
  }
  bool readingPaused() const noexcept override {
    return readingPaused_.load(std::memory_order_acquire);
  }
  std::size_t unsentReplyBytes() const noexcept override {
    return unsent_.load(std::memory_order_acquire);
  }

 private:
  enum class State : std::uint8_t { suspended, running, invalidated };

  // --- Reading, on the strand -------------------------------------------------------------

  void start() {
    if (state_ != State::suspended) return;  // invalidated before it was resumed
    state_ = State::running;
    readHeader();
  }

  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                       self->onHeader(error);
                     });
  }

  void onHeader(const asio::error_code& error) {
    if (state_ != State::running) return;
    if (error) return end();  // the peer closed the connection, or it failed
    const std::uint32_t length = wire::frameLength(header_);
    // Nothing is read or allocated for a frame whose prefix breaks the contract.
    if (!wire::validFrameLength(length)) return end();
    body_.begin(length);
    readBody();
  }

  void readBody() {
    std::span<std::byte> space;
    try {
      space = body_.space();
    } catch (const std::bad_alloc&) {
      return end();
    }
    socket_.async_read_some(
        asio::buffer(space.data(), space.size()),
        [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
          self->onBody(error, count);
        });
  }

  void onBody(const asio::error_code& error, std::size_t count) {
    if (state_ != State::running) return;
    if (error) return end();
    body_.commit(count);
    if (!body_.complete()) return readBody();
    deliver();
  }

  // Decodes the frame just read and delivers it, or ends the connection if it breaks the
  // contract. The call runs here, on the strand, and the next read starts only after it
  // returned: calls are delivered one at a time, in order.
  void deliver() {
    std::optional<wire::Result<wire::Message>> decoded;
    try {
      decoded.emplace(wire::decodeBody(body_.body()));
    } catch (const std::bad_alloc&) {
    }
    body_.finish();
    if (!decoded || !decoded->ok()) return end();
    auto* call = std::get_if<wire::Call>(&decoded->value());
    if (call == nullptr) return end();  // a reply: the host never sends one
    // invalidate() was called: deliver nothing more, and let its posted end() do the rest.
    if (invalidateRequested_.load(std::memory_order_acquire)) return;

    const MethodDescription* method = interface_ ? interface_->method(call->selector) : nullptr;
    if (method == nullptr || !method->invoke || !object_ ||
        !wire::valuesFit(call->arguments, method->arguments))
      return end();

    RawReply reply(
        [weak = weak_from_this(), callID = call->callID, method](std::vector<Value> values) {
          if (auto self = weak.lock()) self->sendReply(callID, *method, std::move(values));
        });
    try {
      method->invoke(*object_, std::move(call->arguments), std::move(reply));
    } catch (...) {
      // The method broke its own contract; the host gets errors for its pending calls rather
      // than waiting for a reply that cannot come.
      return end();
    }

    if (unsent_.load(std::memory_order_acquire) >= kMaxUnsentReplyBytes) {
      readingPaused_.store(true, std::memory_order_release);  // onWritten() resumes reading
      return;
    }
    readHeader();
  }

  // --- Writing ----------------------------------------------------------------------------

  // Any thread. Replies are posted to the strand in the order they are sent and written in
  // that order.
  void sendReply(std::uint64_t callID, const MethodDescription& method, std::vector<Value> values) {
    if (invalidateRequested_.load(std::memory_order_acquire)) return;  // dropped
    if (!wire::valuesFit(values, method.replyValues)) return invalidate();
    auto frame = wire::encodeReply(callID, std::move(values));
    if (!frame.ok()) return invalidate();
    unsent_.fetch_add(frame.value().size(), std::memory_order_acq_rel);
    // The posted job holds the connection until it has run, so that a reply in transit is not
    // lost to a connection that nothing else holds at that moment.
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame).value()]() mutable {
      self->queue(std::move(frame));
    });
  }

  void queue(wire::EncodedFrame frame) {
    if (state_ != State::running) {  // sent after the connection ended: dropped
      unsent_.fetch_sub(frame.size(), std::memory_order_acq_rel);
      return;
    }
    writeQueue_.push_back(std::move(frame));
    if (writing_ == 0) writeSome();
  }

  // Gathers the frames at the front of the queue into one write; their bytes are written from
  // where they are (payloads from their own Data).
  void writeSome() {
    buffers_.clear();
    std::size_t bytes = 0;
    std::size_t frames = 0;
    for (const auto& frame : writeQueue_) {
      if (frames > 0 && (buffers_.size() + frame.segments().size() > kMaxBuffersPerWrite ||
                         bytes >= kBytesPerWrite))
        break;
      for (auto segment : frame.segments()) buffers_.emplace_back(segment.data(), segment.size());
      bytes += frame.size();
      ++frames;
    }
    writing_ = frames;
    asio::async_write(socket_, buffers_,
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        self->onWritten(error);
                      });
  }

  void onWritten(const asio::error_code& error) {
    std::size_t written = 0;
    for (; writing_ > 0; --writing_) {
      written += writeQueue_.front().size();
      writeQueue_.pop_front();
    }
    unsent_.fetch_sub(written, std::memory_order_acq_rel);
    if (state_ != State::running) return;
    if (error) return end();
    if (!writeQueue_.empty()) writeSome();
    if (readingPaused_.load(std::memory_order_relaxed) &&
        unsent_.load(std::memory_order_acquire) < kMaxUnsentReplyBytes) {
      readingPaused_.store(false, std::memory_order_release);
      readHeader();
    }
  }

  // --- Invalidation, on the strand --------------------------------------------------------

  // Ends the connection once: closes the socket (pending reads and writes complete as
  // aborted), drops unsent replies, runs the invalidation handler, then lets go of the handler
  // and the exported object. Runs on the strand, so any delivered call has returned.
  void end() {
    if (state_ == State::invalidated) return;
    state_ = State::invalidated;
    invalidateRequested_.store(true, std::memory_order_release);
    readingPaused_.store(false, std::memory_order_release);

    asio::error_code ignored;
    socket_.close(ignored);
    // Frames of a write in flight stay until its handler runs: the write still names them.
    std::size_t dropped = 0;
    while (writeQueue_.size() > writing_) {
      dropped += writeQueue_.back().size();
      writeQueue_.pop_back();
    }
    unsent_.fetch_sub(dropped, std::memory_order_acq_rel);

    auto handler = std::move(invalidationHandler_);
    invalidationHandler_ = nullptr;
    if (handler) {
      try {
        handler();
      } catch (...) {
        // The handler's failure is its own; the connection has ended either way.
      }
    }
    handler = nullptr;
    object_.reset();
    interface_.reset();
  }

  // Declared first so that it outlives the strand and the socket.
  std::shared_ptr<asio::io_context> io_;
  Strand strand_;
  Socket socket_;

  // Set before resume() from the delegate; read on the strand after resume() (the post in
  // resume() orders them).
  std::shared_ptr<const Interface> interface_;
  std::shared_ptr<ExportedObject> object_;
  std::function<void()> invalidationHandler_;
  std::atomic<bool> resumed_{false};

  // Set by invalidate() from any thread before it posts end(): no call is delivered after it.
  std::atomic<bool> invalidateRequested_{false};
  // Reply bytes from sendReply() until they are written or dropped.
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> readingPaused_{false};

  // Strand only.
  State state_ = State::suspended;
  std::array<std::byte, wire::kFrameHeaderSize> header_{};
  FrameBuffer body_;
  std::deque<wire::EncodedFrame> writeQueue_;
  std::size_t writing_ = 0;  // frames at the front of writeQueue_ that the write in flight holds
  std::vector<asio::const_buffer> buffers_;
};

}  // namespace

std::shared_ptr<ServiceConnection> makeServiceConnection(std::shared_ptr<asio::io_context> io,
                                                         int fd) {
  UniqueFd owned(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw systemError("fcntl(F_SETFD)");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw systemError("fcntl(F_SETFL)");
  // Not make_shared: a reply block's weak reference then keeps only the control block, not
  // the connection's memory, once the connection is gone.
  return std::shared_ptr<ConnectionImpl>(new ConnectionImpl(std::move(io), std::move(owned)));
}

}  // namespace platform::xpc::detail
