#pragma once
// Fresh memory readied before a burst of writes. On some virtual machines each first touch of
// a page costs a fault of several microseconds, and every later access to small pages a slow
// table walk: a fresh full-screen picture (8 MB) then takes tens of milliseconds to fill.

#include <cstddef>

namespace brimvale {

// Readies [data, data + size) for its first writes: huge pages asked for over the part of
// the span that holds whole ones (where transparent huge pages are left to programs to ask
// for), then every page mapped in one call instead of one fault each. Meant for a large
// buffer just allocated, once: each call may split the process's memory areas. Best effort:
// on a kernel that offers neither, the pages are faulted in as they are touched. Contents
// are kept. Any thread.
void prefault_for_write(void* data, std::size_t size) noexcept;

// Readies [data, data + size), shared memory another process is about to fill, for reading
// here: its pages mapped in one call, then each page read once, which on such machines costs
// as much again as the mapping. Meant to run beside the other process's fill; reads after it
// then run at memory speed. Contents are kept. Any thread.
void prefault_for_reading(void* data, std::size_t size) noexcept;

}  // namespace brimvale
