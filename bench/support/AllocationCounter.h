#pragma once
// Counts heap allocations of the whole process, so benchmarks can report allocations per
// iteration after warm-up. Include in exactly one file of a benchmark executable: it replaces
// the global operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace veltrin::bench {
inline std::atomic<long long> allocationCount{0};

/// Sets the "allocs/iter" counter: allocations since `before` (a reading of allocationCount
/// taken after warm-up) per iteration, in the whole process, worker threads included.
inline void countAllocations(benchmark::State& state, long long before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(double(allocationCount.load() - before) / double(state.iterations()));
}
}  // namespace veltrin::bench

// Not inlined: GCC would otherwise see malloc() or free() pair up with operator new or
// delete across the boundary and warn of a mismatch.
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
