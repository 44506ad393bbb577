#include "brimvale/base/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace brimvale {
namespace {

// The transparent huge page size of x86-64 and of most arm64 kernels.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
// Older kernels' headers lack it (Linux 5.14); the call then fails with EINVAL.
#ifndef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = 23;
#else
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#endif

}  // namespace

void prefault_for_write(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t huge_begin = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t huge_end = end & ~(kHugePageBytes - 1);
  if (huge_end > huge_begin) {
    (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  // Whole pages only: the partial pages at either end are shared with other allocations.
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
}

void prefault_for_reading(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
  // Volatile: the reads are the point, their values are not.
  const volatile std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
  std::uint8_t sink = 0;
  for (std::size_t at = 0; at < size; at += page) sink = static_cast<std::uint8_t>(sink ^ bytes[at]);
  (void)sink;
}

}  // namespace brimvale
