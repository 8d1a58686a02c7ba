/*
 * Keeps a process-wide maximum of the sizes passed to allocation. Under AddressSanitizer or
 * ThreadSanitizer, a malloc hook installed during static initialization feeds every size to
 * note(); otherwise the global operator new and delete are replaced by malloc and free wrappers
 * that note each size first. The counter is one relaxed atomic that reset and read act on
 * directly.
 */
#include "tests/xpc/allocation_tracker.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Under a sanitizer its runtime owns operator new; its allocation hook sees every allocation.
// Otherwise operator new and delete are replaced here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XPC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XPC_TEST_SANITIZED 1
#endif
#endif

#if defined(XPC_TEST_SANITIZED)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

std::atomic<std::size_t> largest{0};

// Raises `largest` to `size` if that is bigger. A failed compare_exchange_weak reloads `seen`, so
// the loop ends once the store succeeds or another thread has stored something at least as large.
void note(std::size_t size) noexcept {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

#if defined(XPC_TEST_SANITIZED)

void onMalloc(const volatile void*, std::size_t size) {
  note(size);
}
void onFree(const volatile void*) {}

// Runs during static initialization of this file; the value itself is never read.
const bool installed = [] {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return true;
}();

#else

// A zero-byte request still gets a unique pointer through malloc(1); failure throws bad_alloc, as
// a throwing operator new must.
void* allocate(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

#endif

}  // namespace

namespace xpc_test {

void resetLargestAllocation() noexcept {
  largest.store(0, std::memory_order_relaxed);
}
std::size_t largestAllocation() noexcept {
  return largest.load(std::memory_order_relaxed);
}

}  // namespace xpc_test

#if !defined(XPC_TEST_SANITIZED)

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// The nothrow forms return malloc's result, which may be null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
// Every replaced delete calls free, which matches the malloc behind every replaced new.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

#endif
