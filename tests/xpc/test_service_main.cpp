// A stand-in service for the launcher's and the listener's tests.
//
//   xpc_test_service             takes the service listener (socket activation), exports a
//                                TestService on every connection and exits with status 0,
//                                from a thread of its own, when its last connection has ended
//   xpc_test_service --one-shot  accepts one connection from descriptor 3 by hand, echoes each
//                                call's arguments as its reply, and exits with status 0 when
//                                the peer closes; it never accepts a second connection
//   xpc_test_service --connections N
//                                as the first form, with its descriptor limit lowered so that
//                                exactly N connections fit: one more makes accept() fail with
//                                EMFILE until a connection ends
//   xpc_test_service --hang      does nothing until it is killed

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/listener.h"
#include "platform/xpc/wire.h"
#include "tests/xpc/test_protocol.h"

namespace {

using namespace platform::xpc;

class Delegate final : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
    {
      std::lock_guard lock(mutex_);
      ++open_;
    }
    c->setExportedInterface(Interface::withProtocol(xpc_test::testProtocol()));
    c->setExportedObject(std::make_shared<xpc_test::TestService>());
    c->setInvalidationHandler([this] {
      std::lock_guard lock(mutex_);
      if (--open_ == 0) {
        // Exit from another thread while the I/O threads run, as the service does from a
        // worker of its task runtime.
        std::thread([] { std::exit(0); }).detach();
      }
    });
    c->resume();
    return true;
  }

 private:
  std::mutex mutex_;
  int open_ = 0;
};

bool readExactly(int fd, void* out, std::size_t size) {
  auto* p = static_cast<std::byte*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Lowers the soft descriptor limit so that exactly `count` more descriptors can be opened: the
// limit sits just above the count-th lowest free descriptor number.
bool leaveRoomFor(int count) {
  std::set<int> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
      open.insert(std::atoi(entry->d_name));
  ::closedir(dir);
  int fd = 0;
  for (int free = 0; free < count; ++fd)
    if (!open.contains(fd)) ++free;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(fd);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int oneShot() {
  const int connection = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return 2;
  for (;;) {
    std::byte prefix[wire::kFrameHeaderSize];
    if (!readExactly(connection, prefix, sizeof prefix)) return 0;  // the peer closed
    const std::uint32_t length = wire::frameLength(std::span<const std::byte, 4>(prefix, 4));
    if (!wire::validFrameLength(length)) return 3;
    std::vector<std::byte> body(length);
    if (!readExactly(connection, body.data(), body.size())) return 0;
    auto message = wire::decodeBody(body);
    if (!message.ok() || !std::holds_alternative<wire::Call>(message.value())) return 3;
    auto& call = std::get<wire::Call>(message.value());
    auto frame = wire::encodeReply(call.callID, std::move(call.arguments));
    if (!frame.ok()) return 3;
    for (auto segment : frame.value().segments())
      if (::send(connection, segment.data(), segment.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(segment.size()))
        return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--one-shot") == 0) return oneShot();
  if (argc > 1 && std::strcmp(argv[1], "--hang") == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  // Never destroyed, as in the real service.
  static Delegate* const delegate = new Delegate;
  Listener& listener = Listener::serviceListener({.ioThreads = 2});
  if (argc > 2 && std::strcmp(argv[1], "--connections") == 0 && !leaveRoomFor(std::atoi(argv[2])))
    return 4;
  listener.setDelegate(delegate);
  listener.resume();
  return 0;
}
