#pragma once
// Counts heap allocations of the whole process, so benchmarks can report allocations per
// iteration after warm-up. Include in exactly one file of a benchmark executable: it replaces
// the global operator new.

#include <atomic>
#include <cstdlib>
#include <new>

namespace veltrin::bench {
inline std::atomic<long long> allocationCount{0};
}

// Not inlined: the compiler would otherwise see malloc() and free() meet the operators and
// warn about a mismatch that these very definitions rule out.
[[gnu::noinline]] void* operator new(std::size_t size) {
    veltrin::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
