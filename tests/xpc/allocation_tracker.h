#pragma once

// Records the largest single heap allocation made through operator new by any thread. Linking
// allocation_tracker.cpp into a test binary replaces the global operator new and delete.

#include <cstddef>

namespace xpc_test {

// Forgets the allocations seen so far.
void resetLargestAllocation() noexcept;
// The size of the largest allocation since the last reset.
std::size_t largestAllocation() noexcept;

}  // namespace xpc_test
