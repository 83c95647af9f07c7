/*
 * Counts each call to the replaced operator new forms with a relaxed atomic increment and takes
 * the memory from malloc, so every delete form just hands it to free. load::Allocations reads the
 * running total; callers subtract two reads to get allocations per operation.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};

void* Allocate(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte so new does not return null for it; a failed
  // malloc throws bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace load {
uint64_t Allocations() { return g_allocations.load(); }
}  // namespace load

// Out of line, so GCC does not see free() meet a pointer from new.
[[gnu::noinline]] void* operator new(std::size_t n) { return Allocate(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return Allocate(n); }
[[gnu::noinline]] void* operator new(std::size_t n,
                                     const std::nothrow_t&) noexcept {
  // The nothrow form still counts the attempt, then turns bad_alloc into nullptr.
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
