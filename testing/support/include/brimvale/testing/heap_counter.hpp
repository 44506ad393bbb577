#pragma once
// Counts the heap of the whole program: linking brimvale_testing_heap_counter replaces the
// global operator new and delete, so every allocation is counted. For single-threaded memory
// tests and benchmarks only (the counts are not atomic).

#include <cstddef>

namespace brimvale::testing {

// Bytes allocated and not yet freed.
std::size_t heap_live() noexcept;

// Allocations made so far (operator new calls) and the bytes they asked for, for tests of
// what a path allocates.
std::size_t heap_allocations() noexcept;
std::size_t heap_allocated_bytes() noexcept;

// Starts a measurement: returns the bytes live now, the base of the next heap_peak_since.
std::size_t heap_mark() noexcept;

// The most heap held at once since heap_mark(), beyond its base.
std::size_t heap_peak_since(std::size_t base) noexcept;

}  // namespace brimvale::testing
