#include "platform/foundation/url.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

std::string workingDirectory() {
  std::string buffer(256, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 256 bytes
  // until the path fits.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";  // the working directory is gone; resolve against the root
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

URL URL::fileURL(std::string_view path) {
  if (!path.empty() && path.front() == '/') return URL(std::string(path));
  std::string base = workingDirectory();
  if (path.empty()) return URL(std::move(base));
  // A root working directory already ends in a slash: "/" joined with "a" gives "/a", not "//a".
  if (base.back() != '/') base.push_back('/');
  base.append(path);
  return URL(std::move(base));
}

std::string URL::absoluteString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path_.size());
  for (unsigned char c : path_) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // A space (0x20) becomes "%20": the high nibble gives "2" and the low nibble gives "0".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace platform
