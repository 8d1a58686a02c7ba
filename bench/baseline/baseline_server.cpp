#include "bench/baseline/baseline_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "bench/load/frames.h"

namespace bench {
namespace {

constexpr std::size_t kScratchSize = 64 * 1024;
// Past this many unsent reply bytes a connection is not read until its peer takes some.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
constexpr int kMaxEvents = 256;
// Reads served to one connection before the others get a turn.
constexpr int kReadsPerTurn = 16;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A connection's own bytes: the start of a frame whose rest has not arrived. Grows without
// zero-filling, so that holding a large frame costs one write of each byte. Thread safety: none;
// it belongs to its connection's worker.
class PartialFrame {
 public:
  std::byte* data() noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto fresh = std::make_unique_for_overwrite<std::byte[]>(n);
    if (size_ > 0) std::memcpy(fresh.get(), bytes_.get(), size_);
    bytes_ = std::move(fresh);
    capacity_ = n;
  }
  void append(const std::byte* p, std::size_t n) {
    reserve(size_ + n);
    std::memcpy(bytes_.get() + size_, p, n);
    size_ += n;
  }
  void commit(std::size_t n) noexcept { size_ += n; }
  void consume(std::size_t n) noexcept {
    if (n < size_) std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
    size_ -= n;
  }
  void release() noexcept {
    bytes_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One accepted connection's state. Thread safety: touched only by the worker it was handed to.
struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  int fd;
  PartialFrame in;
  std::vector<std::byte> out;
  std::size_t outSent = 0;
  std::uint32_t events = EPOLLIN;  // what the epoll instance watches for
};

// The service's reply frames, by method, call ID zero. Immutable after start-up.
const std::array<std::vector<std::byte>, 3>& replyFrames() {
  static const std::array<std::vector<std::byte>, 3> frames = {
      frames::encodeServiceReply(frames::Method::prepare, 0),
      frames::encodeServiceReply(frames::Method::enhance, 0),
      frames::encodeServiceReply(frames::Method::shutdown, 0),
  };
  return frames;
}

// Answers the whole frames at the front of `bytes` into `out`; returns the bytes they took, or
// nothing if one breaks the contract (a bad length prefix counts as soon as it has arrived).
std::optional<std::size_t> answer(std::span<const std::byte> bytes, std::vector<std::byte>& out) {
  const auto& replies = replyFrames();
  std::size_t at = 0;
  while (bytes.size() - at >= frames::kHeaderSize) {
    const std::uint32_t length = frames::loadU32(bytes.data() + at);
    if (!frames::validBodyLength(length)) return std::nullopt;
    if (bytes.size() - at - frames::kHeaderSize < length) break;
    const auto head = frames::readCall(bytes.subspan(at + frames::kHeaderSize, length));
    if (!head) return std::nullopt;
    const auto& reply = replies[static_cast<std::size_t>(head->method)];
    const std::size_t start = out.size();
    out.insert(out.end(), reply.begin(), reply.end());
    frames::setCallID(std::span(out).subspan(start), head->callID);
    at += frames::kHeaderSize + length;
  }
  return at;
}

// The room a partial frame needs: the whole frame once its length has arrived.
std::size_t wantedCapacity(PartialFrame& in) {
  if (in.size() < frames::kHeaderSize) return kScratchSize;
  return frames::kHeaderSize + frames::loadU32(in.data());
}

// Reads what has arrived and answers every whole call; false when the connection is over.
bool readAndAnswer(Connection& c, std::byte* scratch) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const bool direct = !c.in.empty();  // a partial frame is waiting: read into its buffer
    std::byte* into = scratch;
    std::size_t room = kScratchSize;
    if (direct) {
      c.in.reserve(wantedCapacity(c.in));
      into = c.in.data() + c.in.size();
      room = c.in.capacity() - c.in.size();
    }
    const ssize_t n = ::recv(c.fd, into, room, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const auto got = static_cast<std::size_t>(n);
    if (direct) {
      c.in.commit(got);
      const auto used = answer({c.in.data(), c.in.size()}, c.out);
      if (!used) return false;
      c.in.consume(*used);
      if (c.in.empty() && c.in.capacity() > kScratchSize) c.in.release();
    } else {
      const auto used = answer({scratch, got}, c.out);
      if (!used) return false;
      if (*used < got) {
        const std::byte* rest = scratch + *used;
        const std::size_t left = got - *used;
        c.in.reserve(left >= frames::kHeaderSize ? frames::kHeaderSize + frames::loadU32(rest)
                                                 : kScratchSize);
        c.in.append(rest, left);
      }
    }
    if (got < room) break;  // drained for now; level-triggered epoll reports the rest
  }
  return true;
}

}  // namespace

// One serving thread: its epoll instance, its connections by descriptor, its scratch buffer.
// Thread safety: only its own thread touches it, except the acceptor adding descriptors to its
// epoll instance (the kernel's locking).
struct BaselineServer::Worker {
  int epoll = -1;
  std::vector<std::unique_ptr<Connection>> connections;  // by descriptor
  std::unique_ptr<std::byte[]> scratch = std::make_unique_for_overwrite<std::byte[]>(kScratchSize);

  ~Worker() {
    if (epoll >= 0) ::close(epoll);
  }

  // Writes what is pending; false when the connection is over. Watches for writability while
  // bytes are left, and stops reading while too many are.
  bool flush(Connection& c) {
    while (c.outSent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const std::size_t pending = c.out.size() - c.outSent;
        return watch(c, pending > kOutputLimit ? EPOLLOUT : EPOLLIN | EPOLLOUT);
      }
      c.outSent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outSent = 0;
    if (c.out.capacity() > kScratchSize) c.out = {};
    return watch(c, EPOLLIN);
  }

  bool watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return true;
    epoll_event change{};
    change.events = events;
    change.data.fd = c.fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &change) != 0) return false;
    c.events = events;
    return true;
  }
};

BaselineServer::BaselineServer(int listener, unsigned threads) : listener_(listener) {
  const int flags = ::fcntl(listener_, F_GETFL);
  if (flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
  replyFrames();
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    auto worker = std::make_unique<Worker>();
    worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (worker->epoll < 0) fail("epoll_create1");
    workers_.push_back(std::move(worker));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener_;
  if (::epoll_ctl(workers_[0]->epoll, EPOLL_CTL_ADD, listener_, &event) != 0) fail("epoll_ctl");
}

BaselineServer::~BaselineServer() = default;

void BaselineServer::run() {
  // run() never returns, so the helpers are never joined: the process ends under them.
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    std::thread([this, i] { serve(*workers_[i]); }).detach();
  }
  serve(*workers_[0]);
  std::abort();  // serve() does not return
}

void BaselineServer::serve(Worker& worker) {
  std::array<epoll_event, kMaxEvents> events;
  for (;;) {
    const int ready = ::epoll_wait(worker.epoll, events.data(), kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        acceptAll();
        continue;
      }
      // A connection gets its state at its first event; until then it costs only a slot.
      if (static_cast<std::size_t>(fd) >= worker.connections.size()) {
        worker.connections.resize(static_cast<std::size_t>(fd) + 1);
      }
      auto& slot = worker.connections[static_cast<std::size_t>(fd)];
      if (!slot) slot = std::make_unique<Connection>(fd);
      Connection& c = *slot;
      const std::uint32_t happened = events[i].events;
      bool alive = (happened & EPOLLERR) == 0;
      if (alive && (happened & (EPOLLIN | EPOLLHUP)) != 0 && (c.events & EPOLLIN) != 0) {
        alive = readAndAnswer(c, worker.scratch.get());
      }
      if (alive && (!c.out.empty() || (happened & EPOLLOUT) != 0)) alive = worker.flush(c);
      if (alive && (happened & EPOLLHUP) != 0 && (c.events & EPOLLIN) == 0) alive = false;
      if (!alive) close(worker, fd);
    }
  }
}

void BaselineServer::acceptAll() {
  const uid_t self = ::geteuid();
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; anything else: the next readiness retries
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != self) {
      ::close(fd);
      continue;
    }
    open_.fetch_add(1, std::memory_order_relaxed);
    Worker& target = *workers_[nextWorker_++ % workers_.size()];
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(target.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::_Exit(0);
    }
  }
}

void BaselineServer::close(Worker& worker, int fd) {
  worker.connections[static_cast<std::size_t>(fd)].reset();
  ::close(fd);  // also leaves the epoll instance
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::_Exit(0);
}

}  // namespace bench
