/*
 * Reads a process's memory figures, resets its peak resident size, and counts its open
 * descriptors, all through files under /proc. Each function opens, uses and closes its own
 * descriptor, and reports any failure as nullopt or false instead of throwing.
 */
#include "tests/support/process_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testing_support {

std::optional<MemoryFigures> readMemoryFigures(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Fails when the process is gone or the file cannot be opened.
  if (fd < 0) return std::nullopt;
  // The whole file is well under this; the figures come before the signal masks.
  char text[8192];
  // A single read, one byte short of the buffer, to leave room for the terminator; an empty or
  // failed read answers nothing.
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';

  MemoryFigures figures;
  bool resident = false, peakResident = false, peakVirtual = false;
  // Each figure is a line "Name:<blanks><number> kB".
  for (char* line = text; line != nullptr && *line != '\0';) {
    char* const end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    std::size_t kib = 0;
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) {
      figures.resident = kib * 1024;
      resident = true;
    } else if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) {
      figures.peakResident = kib * 1024;
      peakResident = true;
    } else if (std::sscanf(line, "VmPeak: %zu kB", &kib) == 1) {
      figures.peakVirtual = kib * 1024;
      peakVirtual = true;
    }
    line = end == nullptr ? nullptr : end + 1;
  }
  // All three figures must be present, or nothing is answered.
  if (!resident || !peakResident || !peakVirtual) return std::nullopt;
  return figures;
}

bool resetPeakResident(pid_t pid) {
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
    // Skips "." and ".."; every other entry is one open descriptor.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

}  // namespace testing_support
