#pragma once

// What /proc says about another process: its memory figures from /proc/<pid>/status and how
// many files it holds open. Used by the tests and the load generator that watch the service
// process.
//
// Thread safety: the functions keep no state; any thread may call them.

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace testing_support {

// Figures from /proc/<pid>/status, in bytes.
struct MemoryFigures {
  std::size_t resident = 0;      // VmRSS
  std::size_t peakResident = 0;  // VmHWM: the most resident since start or the last reset
  std::size_t peakVirtual = 0;   // VmPeak: the most address space the process has ever held
};

// Reads VmRSS, VmHWM and VmPeak from /proc/<pid>/status; nothing if the process is gone or any
// of them is missing.
std::optional<MemoryFigures> readMemoryFigures(pid_t pid);

// Resets VmHWM to the current VmRSS (writes 5 to /proc/<pid>/clear_refs); false where the
// kernel or the permissions do not allow it.
bool resetPeakResident(pid_t pid);

// The number of entries in /proc/<pid>/fd; nothing if it cannot be read.
std::optional<std::size_t> openFileCount(pid_t pid);

}  // namespace testing_support
