#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A file URL.
//
// Thread safety: a plain value.
class URL {
 public:
  // The file URL of `path`. A relative path (the empty one included) is resolved against the
  // working directory at the time of the call. The file system is not consulted otherwise: the
  // path need not exist.
  static URL fileURL(std::string_view path);

  // The absolute path of the URL.
  const std::string& path() const noexcept { return path_; }
  // "file://" followed by the percent-encoded path.
  std::string absoluteString() const;

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace platform
