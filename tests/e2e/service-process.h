#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/value.h"
#include "platform/xpc/wire.h"

namespace testing_support {

using namespace std::chrono_literals;

// The service started by systemd-socket-activate on a socket in a fresh directory. The process
// is systemd-socket-activate until the first connection arrives, then the service itself (the
// same process ID).
class SocketActivatedService {
 public:
  // How the process is started, beyond the defaults.
  struct Options {
    // Whether the standard error of systemd-socket-activate and of the service goes to a file
    // in the socket's directory (read with stderrText()) rather than to /dev/null.
    bool captureStderr = false;
    // NAME=VALUE entries set in the service's environment (systemd-socket-activate passes on
    // only a few variables of its own).
    std::vector<std::string> environment;
  };

  explicit SocketActivatedService(const std::string& servicePath);
  SocketActivatedService(const std::string& servicePath, const Options& options);
  ~SocketActivatedService();
  SocketActivatedService(const SocketActivatedService&) = delete;
  SocketActivatedService& operator=(const SocketActivatedService&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }
  // What the process has written on standard error so far, if Options::captureStderr.
  std::string stderrText() const;
  // Makes the socket and its directory reachable by any user (for the peer check).
  void openToEveryone();
  // Waits up to `bound` until the socket listens, without connecting to it. (The socket's file
  // exists from bind() on; until listen(), connections are refused.)
  bool waitUntilListening(std::chrono::milliseconds bound);
  // Waits up to `bound` for the process to end; gives its wait status.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  bool running();

 private:
  std::string directory_;
  std::string socketPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The sanitizer settings of this process (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS,
// TSAN_OPTIONS, those that are set) as NAME=VALUE entries, for Options::environment.
std::vector<std::string> sanitizerEnvironment();
// The whole content of a file; empty if it cannot be read.
std::string readWholeFile(const std::string& path);
// The first line of `text` that starts a sanitizer report, or nothing.
std::optional<std::string> sanitizerReportIn(std::string_view text);

// A connected AF_UNIX stream socket, closed on destruction.
class PeerSocket {
 public:
  // Connects to `socketPath` (waiting up to 30 s for a place in the backlog), then makes the
  // socket non-blocking if `nonBlocking`. fd() is -1 if the connection failed.
  PeerSocket(const std::string& socketPath, bool nonBlocking);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// A raw connection to a socket: writes bytes and frames, reads replies.
class RawPeer {
 public:
  explicit RawPeer(const std::string& socketPath);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool sendBytes(std::string_view bytes);
  bool sendCall(std::uint64_t callID, std::string_view selector,
                std::vector<platform::xpc::Value> arguments);
  // The next reply, or nothing if the connection closed (or `bound` passed) first.
  std::optional<platform::xpc::wire::Reply> readReply(std::chrono::milliseconds bound = 30s);
  // Whether the peer closed the connection, within `bound`, without sending anything.
  bool closedWithoutReply(std::chrono::milliseconds bound = 30s);
  // Waits up to `bound` until the other end has read every byte written so far (the send
  // queue is empty); false if it has not.
  bool waitUntilAllRead(std::chrono::milliseconds bound = 30s);
  void close();

 private:
  // Reads exactly `size` bytes; false on close, error or timeout.
  bool readExactly(std::byte* into, std::size_t size, std::chrono::steady_clock::time_point limit);
  int fd_ = -1;
};

// A little-endian u32 length prefix followed by `body`.
std::string frame(std::string_view body);
// The body of a call: kind 1, the call ID, the selector and raw argument bytes (each value
// already encoded, count given separately so that tests can lie about it).
std::string callBody(std::uint64_t callID, std::string_view selector, std::uint8_t argumentCount,
                     std::string_view encodedArguments);
std::string dataValue(std::string_view bytes);

std::string prepareJSON(const std::string& id);
std::string enhanceJSON(const std::string& id, const std::string& transcript = "um hello");

// Waits for `service` to exit after its last connection ended and checks that it exited with
// status 0 and that its standard error (when captured) holds no sanitizer report.
void expectCleanExit(SocketActivatedService& service);

}  // namespace testing_support
