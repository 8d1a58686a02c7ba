#pragma once

// The baseline server: the least a server on this transport can do and still answer like the
// service. It accepts connections on the listening socket it was handed (only from peers with
// its own user ID), reads frames, checks each call's head (kind, selector, argument count and
// tags, exact length) and answers with the fixed reply frame the service sends to that
// selector, call ID copied in. It decodes no JSON, starts no task and keeps no table.
//
// A fixed set of threads, each with its own epoll instance, serves the connections: the first
// also accepts and hands each new connection to the threads in turn. A connection stays on its
// thread for life, so a call is read, answered and written on one thread with no hand-off.
// An idle connection costs its descriptor and an empty slot; a read lands in the thread's
// scratch buffer and only a partial frame is copied into the connection's own buffer.
//
// A connection that breaks the contract is closed alone. When the last open connection closes
// (after at least one), the process ends with status 0.
//
// Thread safety: the threads share only the count of open connections (atomic) and the epoll
// instances (the kernel's own locking); everything else belongs to one thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace bench {

class BaselineServer {
 public:
  // Takes the listening socket `listener` (non-blocking is set here) and `threads` threads.
  BaselineServer(int listener, unsigned threads);
  ~BaselineServer();

  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // Serves until the last connection closes, then ends the process with status 0.
  [[noreturn]] void run();

 private:
  struct Worker;
  void serve(Worker& worker);
  void acceptAll();
  void close(Worker& worker, int fd);

  int listener_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> open_{0};  // connections accepted and not yet closed
  std::size_t nextWorker_ = 0;        // touched only by the first worker, which accepts
};

}  // namespace bench
