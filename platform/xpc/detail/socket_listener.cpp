#include "platform/xpc/detail/socket_listener.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/tasks/runtime.h"
#include "platform/xpc/detail/posix.h"

namespace platform::xpc::detail {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;
using Strand = asio::strand<asio::io_context::executor_type>;

// How long the accept loop rests after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Connections accepted in one go before the loop lets other work run.
constexpr int kAcceptBatch = 64;
// How long an I/O thread keeps polling after it last ran a handler before it waits in epoll.
// Long enough to bridge the gap between a reply and a busy host's next call (a round trip
// through a socket takes tens of microseconds), short enough that an idle service soon sleeps.
constexpr auto kPollTime = std::chrono::microseconds(200);

// Runs `io` until it has no work left. After each handler the thread polls without blocking
// for a short while before it waits in epoll again, so that a call arriving soon after the
// last one finds it awake: the host's write then wakes no sleeping thread, which in a virtual
// machine costs as much as the rest of the call.
//
// With a runtime, the thread takes part in its pool and runs the jobs that its handlers
// scheduled after each of them: the work a call starts then runs where the call was read, while
// its bytes are still in this processor's cache, and the replies of the calls of one read go
// out together.
void runContext(asio::io_context& io, tasks::Runtime* runtime) {
  std::optional<tasks::Runtime::Participation> participation;
  if (runtime != nullptr) participation.emplace(*runtime);
  const auto runOwnJobs = [runtime] { return runtime != nullptr && runtime->runOwnJobs(); };
  while (io.run_one() != 0) {
    runOwnJobs();
    auto deadline = std::chrono::steady_clock::now() + kPollTime;
    for (unsigned round = 1;; ++round) {
      if (io.poll() != 0) {
        runOwnJobs();
        deadline = std::chrono::steady_clock::now() + kPollTime;
        continue;
      }
      if (io.stopped() || std::chrono::steady_clock::now() >= deadline) break;
      // Other threads ready on this processor get their turn.
      if (round % 16 == 0) std::this_thread::yield();
    }
  }
}

}  // namespace

struct SocketListener::Impl {
  Impl(SocketListener& owner, ListenerOptions options, int listeningFd, Threads threads,
       std::string unlinkPath)
      : owner(owner),
        threadCount(options.ioThreads == 0 ? 1 : options.ioThreads),
        threads(threads),
        runtime(options.runtime),
        unlinkPath(std::move(unlinkPath)),
        ios(makeContexts(threadCount)),
        openCounts(makeCounts(threadCount)),
        acceptStrand(asio::make_strand(*ios.front())),
        retryTimer(acceptStrand) {
    if (listeningFd >= 0) {
      UniqueFd owned(listeningFd);
      acceptor.emplace(acceptStrand, asio::local::stream_protocol(), listeningFd);
      owned.release();
      acceptor->non_blocking(true);
    }
  }

  // One io_context for each I/O thread, each run by that thread alone: a connection's reads,
  // deliveries and strand jobs stay on one thread, with no hand-offs between I/O threads.
  static std::vector<std::shared_ptr<asio::io_context>> makeContexts(unsigned count) {
    std::vector<std::shared_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_shared<asio::io_context>(1));
      // A timer brings up the context's reactor and its descriptors now, not with its first
      // connection: the process's descriptor count does not grow later, and a connection is
      // never refused for want of a descriptor for them.
      asio::steady_timer bringUp(*contexts.back());
    }
    return contexts;
  }

  static std::vector<std::shared_ptr<std::atomic<std::size_t>>> makeCounts(unsigned count) {
    std::vector<std::shared_ptr<std::atomic<std::size_t>>> counts;
    for (unsigned i = 0; i < count; ++i)
      counts.push_back(std::make_shared<std::atomic<std::size_t>>(0));
    return counts;
  }

  // A connection on the I/O thread that has the fewest open, the first of those if several
  // have: busy connections spread over the threads, while a host that opens one connection
  // after another (each closed before the next) keeps finding the same thread, still awake from
  // the last, instead of waking each thread in turn.
  std::shared_ptr<ServiceConnection> makeConnection(UniqueFd fd) {
    std::size_t chosen = 0;
    std::size_t fewest = openCounts.front()->load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < ios.size() && fewest != 0; ++i) {
      const std::size_t open = openCounts[i]->load(std::memory_order_relaxed);
      if (open < fewest) {
        chosen = i;
        fewest = open;
      }
    }
    return makeServiceConnection(ios[chosen], fd.release(), openCounts[chosen]);
  }

  // --- Accepting, on acceptStrand ---------------------------------------------------------

  void armAccept() {
    if (closing.load(std::memory_order_acquire) || !acceptor || !acceptor->is_open()) return;
    acceptor->async_wait(Acceptor::wait_read,
                         [this](const asio::error_code& error) { onReadable(error); });
  }

  void onReadable(const asio::error_code& error) {
    if (closing.load(std::memory_order_acquire) || error == asio::error::operation_aborted ||
        !acceptor->is_open())
      return;  // closed: stop, do not re-arm
    if (error) return retryLater();
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd =
          ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        offer(UniqueFd(fd));
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return armAccept();
        // That one connection failed; the next may not.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        // Out of descriptors or memory: retrying at once would spin.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return retryLater();
        // EBADF, EINVAL, ENOTSOCK and the like: the listening socket is unusable.
        default:
          return;
      }
    }
    armAccept();
  }

  void retryLater() {
    retryTimer.expires_after(kAcceptRetryDelay);
    retryTimer.async_wait([this](const asio::error_code& error) {
      if (!error) armAccept();
    });
  }

  void closeAcceptor() {
    asio::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    retryTimer.cancel();
  }

  // --- Offering, any thread ---------------------------------------------------------------

  // The peer check, then the delegate on the new connection's queue.
  void offer(UniqueFd fd) {
    const auto peer = peerUserID(fd.get());
    if (!peer || *peer != ::geteuid()) return;  // closed before any delegate sees it
    std::shared_ptr<ServiceConnection> connection;
    try {
      connection = makeConnection(std::move(fd));
    } catch (const std::system_error&) {
      return;
    }
    remember(connection);
    connection->post([this, connection] { offerToDelegate(connection); });
  }

  void offerToDelegate(const std::shared_ptr<ServiceConnection>& connection) {
    bool accepted = false;
    ListenerDelegate* d = delegate.load(std::memory_order_acquire);
    if (d != nullptr && !closing.load(std::memory_order_acquire)) {
      try {
        accepted = d->shouldAcceptNewConnection(owner, connection);
      } catch (...) {
        accepted = false;
      }
    }
    if (!accepted) connection->invalidate();
  }

  void remember(const std::shared_ptr<ServiceConnection>& connection) {
    std::lock_guard lock(registryLock);
    if (connections.size() >= pruneAt) {
      std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
      pruneAt = std::max<std::size_t>(64, connections.size() * 2);
    }
    connections.push_back(connection);
  }

  // Runs the contexts from `first` on, one thread each, each kept running until the guards go.
  void startThreads(std::size_t first) {
    for (std::size_t i = first; i < ios.size(); ++i) {
      workGuards.emplace_back(ios[i]->get_executor());
      workers.emplace_back([io = ios[i], runtime = runtime] {
        ::pthread_setname_np(::pthread_self(), "xpc-io");
        runContext(*io, runtime);
      });
    }
  }

  SocketListener& owner;
  const unsigned threadCount;
  const Threads threads;
  tasks::Runtime* const runtime;  // the pool the I/O threads take part in, if any
  const std::string unlinkPath;

  // Declared before the I/O objects so that they outlive them; connections hold theirs too.
  // The first also runs the accept loop.
  const std::vector<std::shared_ptr<asio::io_context>> ios;
  // For each I/O thread, its connections that have not been destroyed yet.
  const std::vector<std::shared_ptr<std::atomic<std::size_t>>> openCounts;
  Strand acceptStrand;
  std::optional<Acceptor> acceptor;  // acceptStrand only
  asio::steady_timer retryTimer;     // acceptStrand only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> workGuards;

  std::atomic<ListenerDelegate*> delegate{nullptr};
  std::atomic<bool> closing{false};
  bool resumed = false;
  std::vector<std::thread> workers;

  std::mutex registryLock;
  std::vector<std::weak_ptr<ServiceConnection>> connections;  // guarded by registryLock
  std::size_t pruneAt = 64;                                   // guarded by registryLock
};

SocketListener::SocketListener(ListenerOptions options, int listeningFd, Threads threads,
                               std::string unlinkPath)
    : impl_(std::make_unique<Impl>(*this, options, listeningFd, threads, std::move(unlinkPath))) {}

SocketListener::~SocketListener() {
  Impl& m = *impl_;
  m.closing.store(true, std::memory_order_release);
  if (!m.workers.empty()) {
    std::promise<void> closed;
    asio::post(m.acceptStrand, [&] {
      m.closeAcceptor();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    m.closeAcceptor();
  }

  std::vector<std::shared_ptr<ServiceConnection>> open;
  {
    std::lock_guard lock(m.registryLock);
    for (const auto& weak : m.connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    m.connections.clear();
  }
  for (const auto& c : open) c->invalidate();
  open.clear();

  // With the acceptor closed and every connection ending, the io_contexts run out of work.
  m.workGuards.clear();
  if (m.workers.empty()) {
    for (const auto& io : m.ios) {
      io->restart();
      io->run();
    }
  }
  for (auto& t : m.workers) t.join();
  if (!m.unlinkPath.empty()) ::unlink(m.unlinkPath.c_str());
}

void SocketListener::setDelegate(ListenerDelegate* delegate) {
  impl_->delegate.store(delegate, std::memory_order_release);
}

void SocketListener::resume() {
  Impl& m = *impl_;
  if (m.resumed) return;
  m.resumed = true;
  if (m.acceptor) asio::post(m.acceptStrand, [&m] { m.armAccept(); });
  if (m.threads == Threads::own) {
    m.startThreads(0);
    return;
  }
  // The service listener: the calling thread runs the first context, and this returns only
  // once nothing is left to do (the listening socket is gone and every connection on it has
  // ended); then the other threads finish what they have and stop.
  m.startThreads(1);
  runContext(*m.ios.front(), m.runtime);
  m.workGuards.clear();
  for (auto& t : m.workers) t.join();
  m.workers.clear();
}

void SocketListener::adopt(int fd) {
  impl_->offer(UniqueFd(fd));
}

std::shared_ptr<ServiceConnection> SocketListener::connectionOn(int fd) {
  auto connection = impl_->makeConnection(UniqueFd(fd));
  impl_->remember(connection);
  return connection;
}

}  // namespace platform::xpc::detail
