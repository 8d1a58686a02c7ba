#pragma once

// A scratch directory for tests that put a socket on a path.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace xpc_test {

// A fresh directory under /tmp that another user may enter, removed at the end (once the test
// has removed what it put there). Thread safety: one thread at a time.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/xpc-test.XXXXXX";
    if (::mkdtemp(path) != nullptr) path_ = path;
    ::chmod(path_.c_str(), 0755);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { ::rmdir(path_.c_str()); }

  // The path of `name` in the directory.
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace xpc_test
