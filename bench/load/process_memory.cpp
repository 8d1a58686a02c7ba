/*
 * Reads another process's memory figures and open-file count from its /proc entries.
 * readResidentMemory parses two labelled fields of the status file; resetPeakResidentMemory writes
 * to clear_refs so later VmHWM readings start again from the current RSS; openFileCount counts the
 * entries of the fd directory. Each call opens, uses and closes its own descriptor or directory,
 * so the functions share no state.
 */
#include "bench/load/process_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

std::optional<ResidentMemory> readResidentMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[8192];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  auto field = [&](const char* name) -> std::optional<std::size_t> {
    const char* at = std::strstr(text, name);
    if (at == nullptr) return std::nullopt;
    // The status file gives these values in kB, so the number after the label is multiplied by
    // 1024: "VmRSS:  2048 kB" becomes 2097152 bytes.
    return static_cast<std::size_t>(std::strtoull(at + std::strlen(name), nullptr, 10)) * 1024;
  };
  const auto current = field("VmRSS:");
  const auto peak = field("VmHWM:");
  if (!current || !peak) return std::nullopt;
  return ResidentMemory{*current, *peak};
}

bool resetPeakResidentMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

std::optional<std::size_t> openFileCount(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // Skips the "." and ".." entries, so only descriptor entries are counted.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

}  // namespace bench
