#pragma once

#include <cstdint>

namespace platform::tasks {

// The priority at which a task runs. When jobs of both priorities are ready, a worker takes the
// user-initiated one first; within one priority, jobs run in the order in which they became
// ready.
enum class Priority : std::uint8_t {
  utility = 0,
  userInitiated = 1,
};

}  // namespace platform::tasks
