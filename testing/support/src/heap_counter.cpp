#include "brimvale/testing/heap_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

std::size_t g_live = 0;
std::size_t g_peak = 0;
std::size_t g_allocations = 0;
std::size_t g_allocated_bytes = 0;

void* counted_alloc(std::size_t size) {
  // A header in front of each block keeps its size for the matching delete.
  auto* p = static_cast<std::size_t*>(std::malloc(size + 16));
  if (!p) throw std::bad_alloc();
  *p = size;
  ++g_allocations;
  g_allocated_bytes += size;
  g_live += size;
  if (g_live > g_peak) g_peak = g_live;
  return reinterpret_cast<char*>(p) + 16;
}

void counted_free(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  g_live -= *p;
  std::free(p);
}

}  // namespace

namespace brimvale::testing {

std::size_t heap_live() noexcept { return g_live; }

std::size_t heap_allocations() noexcept { return g_allocations; }

std::size_t heap_allocated_bytes() noexcept { return g_allocated_bytes; }

std::size_t heap_mark() noexcept {
  g_peak = g_live;
  return g_live;
}

std::size_t heap_peak_since(std::size_t base) noexcept { return g_peak - base; }

}  // namespace brimvale::testing

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
