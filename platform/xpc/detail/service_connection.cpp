#include "platform/xpc/detail/service_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/xpc/detail/frame_buffer.h"
#include "platform/xpc/detail/posix.h"
#include "platform/xpc/wire.h"

// No write of the connection layer raises SIGPIPE: a replying thread's own sendmsg() passes
// MSG_NOSIGNAL, and the queue's writes go through Asio's socket send, which adds it. A peer that
// has gone away makes a write fail with EPIPE, and the process's signal dispositions are left
// alone.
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
// Bytes are read into the I/O thread's scratch buffer, this much at a time.
constexpr std::size_t kScratchSize = 64 * 1024;
// A frame body with at least this much still to come is read straight into its own storage.
constexpr std::size_t kDirectBodyRead = 16 * 1024;
// Bytes one connection reads in one turn before the other connections of its thread get theirs.
constexpr std::size_t kBytesPerTurn = 1024 * 1024;
// Writes a replying thread makes in a row before it leaves the rest to the connection's queue.
constexpr unsigned kDirectWriteRounds = 8;
// How long a reply may wait unwritten for the replies of the connection's other calls, so that
// they go out in one write: the bound for a reply that is held behind a slow call.
constexpr auto kReplyHoldTime = std::chrono::milliseconds(1);

// The calling I/O thread's scratch buffer. It is read into and decoded from within one handler,
// so connections on one thread never see each other's bytes in it.
std::span<std::byte> threadScratch() {
  thread_local const std::unique_ptr<std::byte[]> scratch =
      std::make_unique_for_overwrite<std::byte[]>(kScratchSize);
  return {scratch.get(), kScratchSize};
}

class ConnectionImpl final : public ServiceConnection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<asio::io_context> io, UniqueFd fd,
                 std::shared_ptr<std::atomic<std::size_t>> openCount)
      : openCount_(std::move(openCount)),
        io_(std::move(io)),
        strand_(asio::make_strand(*io_)),
        socket_(strand_, asio::local::stream_protocol(), fd.get()),
        fd_(fd.get()),
        flushTimer_(strand_) {
    fd.release();  // the socket owns it now
    if (openCount_) openCount_->fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionImpl() override {
    if (openCount_) openCount_->fetch_sub(1, std::memory_order_relaxed);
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
  bool readingPaused() const noexcept override { return readingPaused_.load(); }
  std::size_t unsentReplyBytes() const noexcept override { return unsent_.load(); }
  std::size_t awaitedReplies() const noexcept override { return awaited_.load(); }

 private:
  enum class State : std::uint8_t { suspended, running, invalidated };

  // Where a delivered call's reply goes: the body of its reply block. It holds the connection
  // only weakly.
  struct ReplyRoute {
    std::weak_ptr<ConnectionImpl> connection;
    std::uint64_t callID;
    const MethodDescription* method;
    void operator()(std::vector<Value> values) const {
      if (auto self = connection.lock()) self->sendReply(callID, *method, std::move(values));
    }
  };
  // Who writes the connection's replies at the moment: nobody, a thread that sent a reply and
  // writes without waiting, or the connection's queue, waiting until the socket takes more.
  enum class Writer : std::uint8_t { none, direct, queue };

  // --- Reading, on the strand -------------------------------------------------------------
  //
  // The connection always waits for its socket to become readable, with no buffer of its own
  // while it waits. Once it is, the handler reads with non-blocking receives into the thread's
  // scratch buffer (or, while a large frame body comes in, straight into that body's storage)
  // until the socket has no more, and delivers every whole frame it finds. Only the bytes of a
  // frame that is cut off by the end of a read are copied to the connection's frame buffer.

  void start() {
    if (state_ != State::suspended) return;  // invalidated before it was resumed
    state_ = State::running;
    startRead();
  }

  // Whether the connection takes in more bytes now.
  bool reading() const noexcept {
    return state_ == State::running && !invalidateRequested_.load(std::memory_order_acquire) &&
           !readingPaused_.load();
  }

  // Where the next bytes go: straight into the body under way when much of it is still to
  // come, else `otherwise`. Null when the body's storage cannot be had.
  std::optional<std::span<std::byte>> readTarget(std::span<std::byte> otherwise, bool& intoBody) {
    intoBody = body_.active() && body_.remaining() >= kDirectBodyRead;
    if (!intoBody) return otherwise;
    try {
      return body_.space();
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }

  // Waits until the socket has bytes (or the peer has closed it), then reads.
  void startRead() {
    socket_.async_wait(
        Socket::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->onReadable(error); });
  }

  void onReadable(const asio::error_code& error) {
    if (state_ != State::running) return;
    if (error) return end();  // the socket failed, or was closed
    std::size_t budget = kBytesPerTurn;
    bool filled = true;  // the last read filled its buffer: the socket probably holds more
    while (filled && budget > 0 && reading()) {
      bool intoBody = false;
      const auto next = readTarget(threadScratch(), intoBody);
      if (!next) return end();
      const ssize_t n = ::recv(fd_, next->data(), next->size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return end();
      }
      if (n == 0) return end();  // the peer closed the connection
      const auto got = static_cast<std::size_t>(n);
      filled = got == next->size();
      if (!received(next->first(got), intoBody)) return;
      budget -= std::min(budget, got);
    }

    // Replies may have drained below the bound while this read delivered calls.
    if (readingPaused_.load() && unsent_.load() < kMaxUnsentReplyBytes) readingPaused_.store(false);
    if (!reading()) return;  // ended, ending, or paused until replies drain (resumeReading())
    if (budget == 0) {
      // The rest waits behind the other connections of this thread.
      asio::post(strand_, [self = shared_from_this()] {
        if (self->reading()) self->onReadable({});
      });
      return;
    }
    startRead();
  }

  // Takes in bytes just read; answers whether the connection still takes calls.
  bool received(std::span<const std::byte> bytes, bool intoBody) {
    if (!intoBody) return consume(bytes);
    body_.commit(bytes.size());
    return !body_.complete() || deliverBody();
  }

  // Splits read bytes into frames: whole frames are delivered from where they lie, the start of
  // a frame cut off at the end goes to the frame buffer. Answers whether the connection still
  // takes calls.
  bool consume(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      if (body_.active()) {
        try {
          bytes = bytes.subspan(body_.append(bytes));
        } catch (const std::bad_alloc&) {
          end();
          return false;
        }
        if (body_.complete() && !deliverBody()) return false;
        continue;
      }
      std::uint32_t length = 0;
      if (headerFilled_ != 0 || bytes.size() < wire::kFrameHeaderSize) {
        // A prefix cut off at the end of a read.
        const std::size_t count = std::min(wire::kFrameHeaderSize - headerFilled_, bytes.size());
        std::memcpy(header_.data() + headerFilled_, bytes.data(), count);
        headerFilled_ += count;
        bytes = bytes.subspan(count);
        if (headerFilled_ < wire::kFrameHeaderSize) return true;
        headerFilled_ = 0;
        length = wire::frameLength(header_);
      } else {
        length = wire::frameLength(bytes.first<wire::kFrameHeaderSize>());
        bytes = bytes.subspan(wire::kFrameHeaderSize);
      }
      // Nothing is read or allocated for a frame whose prefix breaks the contract.
      if (!wire::validFrameLength(length)) {
        end();
        return false;
      }
      if (bytes.size() >= length) {
        if (!deliverFrom(bytes.first(length))) return false;
        bytes = bytes.subspan(length);
      } else {
        body_.begin(length);
      }
    }
    return true;
  }

  bool deliverFrom(std::span<const std::byte> body) {
    std::optional<wire::Result<wire::Message>> decoded;
    try {
      decoded.emplace(wire::decodeBody(body));
    } catch (const std::bad_alloc&) {
    }
    return deliver(decoded);
  }

  // The frame buffer's complete body: a large argument keeps its storage.
  bool deliverBody() {
    std::optional<wire::Result<wire::Message>> decoded;
    try {
      decoded.emplace(wire::decodeOwnedBody(body_.take()));
    } catch (const std::bad_alloc&) {
    }
    return deliver(decoded);
  }

  // Delivers one decoded frame, or ends the connection if it breaks the contract. The call runs
  // here, on the strand: calls are delivered one at a time, in order. Answers whether the
  // connection still takes calls.
  bool deliver(std::optional<wire::Result<wire::Message>>& decoded) {
    if (!decoded || !decoded->ok()) {
      end();
      return false;
    }
    auto* call = std::get_if<wire::Call>(&decoded->value());
    if (call == nullptr) {  // a reply: the host never sends one
      end();
      return false;
    }
    // invalidate() was called: deliver nothing more, and let its posted end() do the rest.
    if (invalidateRequested_.load(std::memory_order_acquire)) return false;

    const MethodDescription* method = interface_ ? interface_->method(call->selector) : nullptr;
    if (method == nullptr || !method->invoke || !object_ ||
        !wire::valuesFit(call->arguments, method->arguments)) {
      end();
      return false;
    }

    awaited_.fetch_add(1, std::memory_order_relaxed);
    RawReply reply(ReplyRoute{weak_from_this(), call->callID, method}, [](ReplyRoute& route) {
      if (auto self = route.connection.lock()) self->replyDropped();
    });
    try {
      method->invoke(*object_, std::move(call->arguments), std::move(reply));
    } catch (...) {
      // The method broke its own contract; the host gets errors for its pending calls rather
      // than waiting for a reply that cannot come.
      end();
      return false;
    }
    // Too many replies wait unsent: the rest of what was read is still delivered, but nothing
    // more is read until they drain (resumeReading()).
    if (unsent_.load() >= kMaxUnsentReplyBytes) readingPaused_.store(true);
    return true;
  }

  // Strand. Reads again once the unsent replies dropped below the bound.
  void resumeReading() {
    if (state_ != State::running || !readingPaused_.load() ||
        unsent_.load() >= kMaxUnsentReplyBytes)
      return;
    readingPaused_.store(false);
    if (reading()) startRead();
  }

  // Any thread, after unsent reply bytes were written or dropped.
  void wrote(std::size_t bytes) {
    unsent_.fetch_sub(bytes);
    if (readingPaused_.load() && unsent_.load() < kMaxUnsentReplyBytes)
      asio::post(strand_, [self = shared_from_this()] { self->resumeReading(); });
  }

  // --- Writing, any thread ----------------------------------------------------------------
  //
  // Replies are queued in the order they are sent. The thread that queues a reply while nobody
  // writes becomes the writer: it writes what is queued with non-blocking sends, with no
  // hand-off to the I/O threads, while other senders only queue. When the socket takes no more,
  // the connection's queue takes over and writes the rest as the socket drains.
  //
  // A reply sent while other delivered calls of the connection still await theirs is held, for
  // kReplyHoldTime at most: the last awaited reply (or the timer) writes every held one with it
  // in one send. A host with many calls in flight then gets its replies in a few writes, each
  // waking it once, instead of one write and one wake-up per reply. A reply with no other call
  // awaited (a host that makes one call at a time) is written at once.

  void sendReply(std::uint64_t callID, const MethodDescription& method, std::vector<Value> values) {
    // A reply that is not written still settles its call.
    if (invalidateRequested_.load(std::memory_order_acquire)) return replyDropped();
    if (!wire::valuesFit(values, method.replyValues)) {
      replyDropped();
      return invalidate();
    }
    auto frame = wire::encodeReply(callID, std::move(values));
    if (!frame.ok()) {
      replyDropped();
      return invalidate();
    }
    std::unique_lock lock(writeMutex_);
    if (writeClosed_) return settleUnwritten(lock);  // sent after the connection ended: dropped
    unsent_.fetch_add(frame.value().size());
    writeQueue_.push_back(std::move(frame).value());
    // Settled under the lock, so that of two last replies sent at once, the later one to take
    // the lock finds none awaited and writes both.
    const bool othersAwaited = awaited_.fetch_sub(1, std::memory_order_relaxed) > 1;
    if (writer_ != Writer::none) return;  // the writer in charge writes it too
    if (othersAwaited) return holdQueued(lock);
    writeHeld(lock);
  }

  // A delivered call's reply went unwritten (its block was dropped unused, or its reply came
  // too late or broke the contract): the call is no longer awaited.
  void replyDropped() {
    std::unique_lock lock(writeMutex_);
    settleUnwritten(lock);
  }

  // Counts an unwritten reply's call down (writeMutex_ held as `lock`); if it was the last one
  // awaited, the held replies go out.
  void settleUnwritten(std::unique_lock<std::mutex>& lock) {
    if (awaited_.fetch_sub(1, std::memory_order_relaxed) == 1) writeHeld(lock);
  }

  // Leaves the queued replies for the replies still awaited, and makes sure that the timer
  // writes them if those take longer than kReplyHoldTime. Gives up `lock`.
  void holdQueued(std::unique_lock<std::mutex>& lock) {
    const bool arm = !flushArmed_;
    flushArmed_ = true;
    lock.unlock();
    if (!arm) return;
    asio::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::invalidated) return;
      self->flushTimer_.expires_after(kReplyHoldTime);
      self->flushTimer_.async_wait([self](const asio::error_code&) {
        std::unique_lock timerLock(self->writeMutex_);
        self->flushArmed_ = false;
        self->writeHeld(timerLock);
      });
    });
  }

  // Writes the queued replies unless a writer is at work already (writeMutex_ held as `lock`).
  void writeHeld(std::unique_lock<std::mutex>& lock) {
    if (writer_ != Writer::none || writeQueue_.empty() || writeClosed_) return;
    writer_ = Writer::direct;
    writeDirectly(lock);
  }

  // The writer's next frames, from the front of the queue (writeMutex_ held).
  void takeBatch() {
    std::size_t segments = 0;
    std::size_t bytes = 0;
    while (!writeQueue_.empty()) {
      const auto& frame = writeQueue_.front();
      if (!batch_.empty() &&
          (segments + frame.segments().size() > kMaxBuffersPerWrite || bytes >= kBytesPerWrite))
        break;
      segments += frame.segments().size();
      bytes += frame.size();
      batch_.push_back(std::move(writeQueue_.front()));
      writeQueue_.pop_front();
    }
  }

  std::size_t batchBytesLeft() const noexcept {
    std::size_t bytes = 0;
    for (const auto& frame : batch_) bytes += frame.size();
    return bytes - batchSent_;
  }

  // The batch's unsent bytes as buffers, into buffers_.
  void gatherBatch() {
    buffers_.clear();
    std::size_t skip = batchSent_;
    for (const auto& frame : batch_) {
      for (auto segment : frame.segments()) {
        if (skip >= segment.size()) {
          skip -= segment.size();
          continue;
        }
        buffers_.emplace_back(segment.data() + skip, segment.size() - skip);
        skip = 0;
      }
    }
  }

  // Drops the batch; answers its bytes that were not written (writeMutex_ held).
  std::size_t dropBatch() noexcept {
    const std::size_t left = batchBytesLeft();
    batch_.clear();
    batchSent_ = 0;
    return left;
  }

  // The calling thread holds the writer's role and `lock`; it gives both up before it returns.
  void writeDirectly(std::unique_lock<std::mutex>& lock) {
    for (unsigned round = 0;; ++round) {
      takeBatch();
      gatherBatch();
      const std::size_t total = batchBytesLeft();
      lock.unlock();

      // A frame of many values may need more buffers than one send takes: the rest is written
      // by the queue, as after a short write.
      std::array<iovec, kMaxBuffersPerWrite> iov{};
      const std::size_t count = std::min(buffers_.size(), iov.size());
      for (std::size_t i = 0; i < count; ++i)
        iov[i] = {const_cast<void*>(buffers_[i].data()), buffers_[i].size()};
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      ssize_t sent = 0;
      do {
        sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      const int error = sent < 0 ? errno : 0;
      const std::size_t written = sent < 0 ? 0 : static_cast<std::size_t>(sent);

      lock.lock();
      if (writeClosed_) {
        // The connection ended while this thread wrote, and left closing the socket to it.
        batchSent_ += written;
        const std::size_t dropped = dropBatch();
        writer_ = Writer::none;
        lock.unlock();
        wrote(written + dropped);
        asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
        return;
      }
      if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK) {
        // The peer has gone; the connection ends, its replies with it.
        const std::size_t dropped = dropBatch();
        writer_ = Writer::none;
        lock.unlock();
        wrote(dropped);
        return invalidate();
      }
      if (written < total) {
        // The socket is full: the connection's queue writes the rest once it drains.
        batchSent_ += written;
        writer_ = Writer::queue;
        lock.unlock();
        wrote(written);
        asio::post(strand_, [self = shared_from_this()] { self->writeFromQueue(); });
        return;
      }
      batch_.clear();
      batchSent_ = 0;
      if (writeQueue_.empty() || round + 1 == kDirectWriteRounds) {
        const bool more = !writeQueue_.empty();
        writer_ = more ? Writer::queue : Writer::none;
        lock.unlock();
        wrote(written);
        if (more) asio::post(strand_, [self = shared_from_this()] { self->writeFromQueue(); });
        return;
      }
      lock.unlock();
      wrote(written);
      lock.lock();
    }
  }

  // Strand; the queue holds the writer's role. Writes the batch's rest, then what is queued.
  void writeFromQueue() {
    {
      std::lock_guard lock(writeMutex_);
      if (writeClosed_) {
        unsent_.fetch_sub(dropBatch());
        writer_ = Writer::none;
        return;
      }
      if (batch_.empty()) takeBatch();
      if (batch_.empty()) {
        writer_ = Writer::none;
        return;
      }
      gatherBatch();
    }
    asio::async_write(
        socket_, buffers_,
        [self = shared_from_this()](const asio::error_code& error, std::size_t written) {
          self->onWritten(error, written);
        });
  }

  void onWritten(const asio::error_code& error, std::size_t written) {
    std::size_t dropped = 0;
    bool more = false;
    {
      std::lock_guard lock(writeMutex_);
      batchSent_ += written;
      dropped = dropBatch();
      more = !writeClosed_ && !error && !writeQueue_.empty();
      if (!more) writer_ = Writer::none;
    }
    wrote(written + dropped);
    if (error && state_ == State::running) return end();
    if (more) writeFromQueue();
  }

  // --- Invalidation, on the strand --------------------------------------------------------

  // Ends the connection once: stops reading and writing, drops unsent replies, runs the
  // invalidation handler, then lets go of the handler and the exported object. Runs on the
  // strand, so any delivered call has returned.
  void end() {
    if (state_ == State::invalidated) return;
    state_ = State::invalidated;
    invalidateRequested_.store(true, std::memory_order_release);
    readingPaused_.store(false);

    bool writerOutside = false;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(writeMutex_);
      writeClosed_ = true;
      for (const auto& frame : writeQueue_) dropped += frame.size();
      writeQueue_.clear();
      writerOutside = writer_ == Writer::direct;
    }
    unsent_.fetch_sub(dropped);
    flushTimer_.cancel();
    if (writerOutside) {
      // A replying thread is writing to the socket right now: the descriptor stays open until
      // it is done (it then closes the socket), so that its number cannot be reused meanwhile.
      // Shutting the socket down ends the peer's connection and the waiting read now.
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      closeSocket();  // pending reads and writes complete as aborted
    }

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

  void closeSocket() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<std::atomic<std::size_t>> openCount_;  // see makeServiceConnection()
  // Declared before the strand and the socket, so that it outlives them.
  std::shared_ptr<asio::io_context> io_;
  Strand strand_;
  Socket socket_;
  const int fd_;                   // the socket's descriptor, for the non-blocking reads and writes
  asio::steady_timer flushTimer_;  // strand only: writes held replies (holdQueued())

  // Set before resume() from the delegate; read on the strand after resume() (the post in
  // resume() orders them).
  std::shared_ptr<const Interface> interface_;
  std::shared_ptr<ExportedObject> object_;
  std::function<void()> invalidationHandler_;
  std::atomic<bool> resumed_{false};

  // Set by invalidate() from any thread before it posts end(): no call is delivered after it.
  std::atomic<bool> invalidateRequested_{false};
  // Reply bytes from sendReply() until they are written or dropped. With readingPaused_ it is
  // read and written sequentially consistently: a writer that drains it below the bound and a
  // reader that pauses at the bound cannot both miss each other.
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> readingPaused_{false};
  // Delivered calls whose reply has been neither sent nor dropped. Counted up on the strand and
  // down under writeMutex_.
  std::atomic<std::size_t> awaited_{0};

  // Strand only.
  State state_ = State::suspended;
  std::array<std::byte, wire::kFrameHeaderSize> header_{};
  std::size_t headerFilled_ = 0;  // bytes of a prefix cut off at the end of a read
  FrameBuffer body_;

  // Under writeMutex_.
  std::mutex writeMutex_;
  std::deque<wire::EncodedFrame> writeQueue_;
  Writer writer_ = Writer::none;
  bool writeClosed_ = false;  // the connection ended: replies are dropped
  bool flushArmed_ = false;   // the hold timer will write the held replies
  // The writer's own (whoever holds the role, which passes under writeMutex_): the frames it
  // writes, taken from the queue, how many of their bytes are already written, and their buffers.
  std::vector<wire::EncodedFrame> batch_;
  std::size_t batchSent_ = 0;
  std::vector<asio::const_buffer> buffers_;
};

}  // namespace

std::shared_ptr<ServiceConnection> makeServiceConnection(
    std::shared_ptr<asio::io_context> io, int fd,
    std::shared_ptr<std::atomic<std::size_t>> openCount) {
  UniqueFd owned(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw systemError("fcntl(F_SETFD)");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw systemError("fcntl(F_SETFL)");
  // Not make_shared: a reply block's weak reference then keeps only the control block, not
  // the connection's memory, once the connection is gone.
  return std::shared_ptr<ConnectionImpl>(
      new ConnectionImpl(std::move(io), std::move(owned), std::move(openCount)));
}

}  // namespace platform::xpc::detail
