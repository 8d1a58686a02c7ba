/*
 * Test support for end-to-end runs of a socket-activated service and for raw clients of its
 * socket. SocketActivatedService starts the service under systemd-socket-activate in a fresh
 * temporary directory and returns only once /proc/net/unix shows the socket listening. It reaps
 * the child with non-blocking waitpid calls and caches the wait status, which stops the destructor
 * from killing an already reaped process. PeerSocket and RawPeer connect to that socket; RawPeer
 * sends encoded calls and reads length-prefixed replies against one deadline. Free helpers build
 * hand-made frames and JSON bodies and check for a clean exit with no sanitizer report on standard
 * error.
 */
#include "e2e/service-process.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"

namespace testing_support {

namespace {

// Writes the lowest `bytes` bytes of `value`, least significant first, and drops higher bytes;
// value 0x0102 with bytes 4 gives 02 01 00 00.
void appendLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

SocketActivatedService::SocketActivatedService(const std::string& servicePath)
    : SocketActivatedService(servicePath, Options{}) {}

SocketActivatedService::SocketActivatedService(const std::string& servicePath,
                                               const Options& options) {
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created directory's path.
  char pattern[] = "/tmp/quolen-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  socketPath_ = directory_ + "/service.sock";
  // Everything the child needs is built before fork(): the child only opens, duplicates and
  // executes.
  std::vector<std::string> arguments = {"systemd-socket-activate", "-l", socketPath_};
  // Each entry becomes its own "-E" option placed before the service path.
  for (const auto& entry : options.environment) {
    arguments.emplace_back("-E");
    arguments.push_back(entry);
  }
  arguments.push_back(servicePath);
  std::vector<char*> argv;
  // argv points into `arguments`, which must stay alive and unchanged until execv.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (options.captureStderr) stderrPath_ = directory_ + "/service.stderr";
  const std::string errorPath = stderrPath_.empty() ? "/dev/null" : stderrPath_;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // By default quiet: systemd-socket-activate reports what it does on standard error.
    const int errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the file cannot be opened, the child keeps the inherited standard error.
    if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
    ::execv(QUOLEN_SOCKET_ACTIVATE_PATH, argv.data());
    ::_exit(127);
  }
  // A connection made between the socket's bind and its listen would be refused.
  if (!waitUntilListening(30s)) throw std::runtime_error("systemd-socket-activate did not listen");
}

SocketActivatedService::~SocketActivatedService() {
  // status_ is set only after waitpid has reaped the child; signalling a reaped PID could hit an
  // unrelated process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitForExit(30s);
  }
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(directory_, ignored);
}

std::string SocketActivatedService::stderrText() const {
  return stderrPath_.empty() ? std::string() : readWholeFile(stderrPath_);
}

void SocketActivatedService::openToEveryone() {
  ::chmod(directory_.c_str(), 0755);
  ::chmod(socketPath_.c_str(), 0777);
}

bool SocketActivatedService::running() {
  if (status_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child is still alive; once reaped, the status is cached and later
  // calls return false without calling waitpid.
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) status_ = status;
  return !status_;
}

bool SocketActivatedService::waitUntilListening(std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; flags 00010000 is a
    // listening socket.
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string num, refCount, protocol, flags, type, state, inode, path;
      // Lines without a path (unnamed sockets) leave `path` empty, and the header line's Path
      // column does not equal a socket path, so neither matches.
      fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> path;
      if (path == socketPath_ && flags == "00010000") return true;
    }
    // The table is scanned before the deadline is checked, so a socket already listening is
    // reported even after `bound` has passed; a process that has ended also stops the wait.
    if (std::chrono::steady_clock::now() > limit || !running()) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Gives the cached wait status once reaped, or nullopt if the process is still running when
// `bound` runs out, polling every millisecond.
std::optional<int> SocketActivatedService::waitForExit(std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (running()) {
    if (std::chrono::steady_clock::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return status_;
}

std::vector<std::string> sanitizerEnvironment() {
  std::vector<std::string> entries;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // Unset variables are skipped, so the service inherits only the settings this process has.
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // An unopened file inserts nothing, so the result is empty.
  content << in.rdbuf();
  return content.str();
}

std::optional<std::string> sanitizerReportIn(std::string_view text) {
  // Markers are tried in this order, so the first marker found wins, not the earliest in the text:
  // a "runtime error:" line before an AddressSanitizer line still yields the AddressSanitizer
  // line.
  for (const std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "WARNING: ThreadSanitizer", "runtime error:"}) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    const auto lineStart = text.rfind('\n', at);
    const auto begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    // With no newline after the marker, find gives npos and substr takes the rest of the text.
    return std::string(text.substr(begin, text.find('\n', at) - begin));
  }
  return std::nullopt;
}

PeerSocket::PeerSocket(const std::string& socketPath, bool nonBlocking) {
  // SOCK_CLOEXEC keeps the descriptor out of any program this test process executes.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A connect that waits for room in the backlog gives up after the send timeout.
  const timeval bound{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-initialised address keeps a terminating NUL; longer paths are truncated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  int connected = -1;
  do {
    connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  const timeval none{0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // Any failure leaves fd() at -1.
  if (connected != 0 ||
      (nonBlocking && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0))
    close();
}

PeerSocket::~PeerSocket() {
  close();
}

void PeerSocket::close() {
  // Calling close twice is harmless because fd_ is set to -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawPeer::RawPeer(const std::string& socketPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  // If socket() failed, connect fails on -1 and close() does nothing, so connected() reports
  // false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawPeer::~RawPeer() {
  close();
}

void RawPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawPeer::sendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE ending
    // the test.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send of 0 counts as failure, which keeps the loop from spinning.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawPeer::sendCall(std::uint64_t callID, std::string_view selector,
                       std::vector<platform::xpc::Value> arguments) {
  auto encoded = platform::xpc::wire::encodeCall(callID, selector, std::move(arguments));
  if (!encoded) return false;
  // Segments go out in order; a failed send stops at once, possibly after part of the call is
  // written.
  for (const auto& segment : encoded.value().segments()) {
    if (!sendBytes({reinterpret_cast<const char*>(segment.data()), segment.size()})) return false;
  }
  return true;
}

bool RawPeer::readExactly(std::byte* into, std::size_t size,
                          std::chrono::steady_clock::time_point limit) {
  while (size > 0) {
    // Truncation to milliseconds means less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error goes back to recompute the time left, which ends the loop once the
    // deadline passes.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd_, into, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 from recv is an orderly close by the peer.
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<platform::xpc::wire::Reply> RawPeer::readReply(std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  std::array<std::byte, platform::xpc::wire::kFrameHeaderSize> prefix;
  // Header and body share one deadline, so `bound` covers the whole reply.
  if (!readExactly(prefix.data(), prefix.size(), limit)) return std::nullopt;
  const std::uint32_t length = platform::xpc::wire::frameLength(prefix);
  // The length is checked before the body buffer is allocated.
  if (!platform::xpc::wire::validFrameLength(length)) return std::nullopt;
  std::vector<std::byte> body(length);
  if (!readExactly(body.data(), body.size(), limit)) return std::nullopt;
  auto message = platform::xpc::wire::decodeBody(body);
  if (!message) return std::nullopt;
  // A well-formed message that is not a Reply also gives nothing.
  auto* reply = std::get_if<platform::xpc::wire::Reply>(&message.value());
  if (reply == nullptr) return std::nullopt;
  return std::move(*reply);
}

bool RawPeer::closedWithoutReply(std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < limit) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 100 ms slices until `bound` passes; timeouts and errors just retry.
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte;
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // Receiving any byte means the peer sent something, so the result is false; a reset counts as
    // closed.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  return false;
}

bool RawPeer::waitUntilAllRead(std::chrono::milliseconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // For a local stream socket: the bytes written that the other end has not yet read.
    int queued = 0;
    // SIOCOUTQ reports the bytes still queued for sending on this socket.
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::string frame(std::string_view body) {
  std::string out;
  // "abc" becomes 03 00 00 00 'a' 'b' 'c'; sizes above 32 bits lose their high bytes.
  appendLE(out, body.size(), 4);
  out.append(body);
  return out;
}

std::string callBody(std::uint64_t callID, std::string_view selector, std::uint8_t argumentCount,
                     std::string_view encodedArguments) {
  std::string out;
  // Callid 5, selector "ping", count 0 gives 01, 05 00 00 00 00 00 00 00, 04, "ping", 00;
  // selectors over 255 bytes wrap in the length byte.
  out.push_back(1);
  appendLE(out, callID, 8);
  out.push_back(static_cast<char>(selector.size()));
  out.append(selector);
  out.push_back(static_cast<char>(argumentCount));
  out.append(encodedArguments);
  return out;
}

std::string dataValue(std::string_view bytes) {
  std::string out;
  // Leading tag byte 1, then a 4-byte little-endian length and the bytes.
  out.push_back(1);
  appendLE(out, bytes.size(), 4);
  out.append(bytes);
  return out;
}

std::string prepareJSON(const std::string& id) {
  // `id` is inserted verbatim, so it must not hold characters that need JSON escaping.
  return R"({"requestID":")" + id + R"(","modelDirectoryPath":"/models/m","systemPrompt":"p"})";
}

std::string enhanceJSON(const std::string& id, const std::string& transcript) {
  // `id` and `transcript` are inserted verbatim, with no JSON escaping.
  return R"({"requestID":")" + id +
         R"(","modelDirectoryPath":"/models/m","systemPrompt":"p","transcript":")" + transcript +
         R"("})";
}

void expectCleanExit(SocketActivatedService& service) {
  const auto status = service.waitForExit(60s);
  // ASSERT_TRUE returns from this function on failure, so *status below is used only when a status
  // exists.
  ASSERT_TRUE(status.has_value()) << "the service did not exit after its last connection ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFEXITED(*status) ? "exit status " + std::to_string(WEXITSTATUS(*status))
                             : "ended by signal " + std::to_string(WTERMSIG(*status)));
  const std::string errors = service.stderrText();
  // Without captured standard error, stderrText() is empty and no report is found.
  if (const auto report = sanitizerReportIn(errors)) {
    ADD_FAILURE() << "the service reported: " << *report << "\n" << errors;
  }
}

}  // namespace testing_support
