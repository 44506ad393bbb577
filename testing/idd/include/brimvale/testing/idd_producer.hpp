#pragma once
// Plays the indirect-display driver for tests: creates the shared section and its ready
// semaphore under the given names, writes headers and pixels, and signals. Removes both
// names again when it goes. Not thread-safe; one test thread drives it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/capture/select.hpp"

namespace brimvale::testing {

// Names no other process uses, for one test: the section and semaphore names of
// `capture::IddNames` with the process id and a counter appended.
capture::IddNames unique_idd_names();

class IddProducer {
 public:
  // Creates the section of `section_bytes` (replacing any left over under that name) with a
  // valid header (magic, version 2, BGRA, sequence 0) and the semaphore at 0. Throws
  // brimvale::Error when either cannot be made.
  explicit IddProducer(capture::IddNames names, std::size_t section_bytes = capture::kIddViewBytes);
  ~IddProducer();
  IddProducer(const IddProducer&) = delete;
  IddProducer& operator=(const IddProducer&) = delete;

  const capture::IddNames& names() const noexcept { return names_; }

  void set_magic(std::uint32_t magic);
  void set_version(std::uint32_t version);
  void set_format(std::uint32_t format);
  // Width, height and stride of the next frame, as they stand (no checks: tests write bad ones).
  void set_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  void set_sequence(std::uint64_t sequence);
  std::uint64_t sequence() const;
  // Copies bytes to the start of the pixel area (as many as fit).
  void write_pixels(std::span<const std::uint8_t> pixels);
  // Posts the ready semaphore once.
  void signal();
  // Sizes the section anew, as a producer that shrinks (or grows) it under its readers would;
  // later writes past the new end are dropped.
  void resize(std::size_t section_bytes);
  // A whole frame: geometry, pixels, a new sequence (one more than the last), then a signal.
  void publish(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::span<const std::uint8_t> pixels);

 private:
  void store32(std::size_t offset, std::uint32_t value);

  capture::IddNames names_;
  std::size_t bytes_;
  std::uint8_t* view_ = nullptr;
  void* ready_ = nullptr;
};

}  // namespace brimvale::testing
