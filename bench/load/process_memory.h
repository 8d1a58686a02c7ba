#pragma once

// What /proc says about another process: its resident memory, its peak since the last reset,
// and how many files it holds open.
//
// Thread safety: the functions keep no state; any thread may call them.

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace bench {

struct ResidentMemory {
  std::size_t current = 0;  // VmRSS, bytes
  std::size_t peak = 0;     // VmHWM, bytes
};

// Reads VmRSS and VmHWM from /proc/<pid>/status; nothing if the process is gone.
std::optional<ResidentMemory> readResidentMemory(pid_t pid);

// Resets VmHWM to the current VmRSS (writes 5 to /proc/<pid>/clear_refs); false where the
// kernel or the permissions do not allow it.
bool resetPeakResidentMemory(pid_t pid);

// The number of entries in /proc/<pid>/fd; nothing if it cannot be read.
std::optional<std::size_t> openFileCount(pid_t pid);

}  // namespace bench
