#include "brimvale/testing/idd_producer.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "brimvale/base/error.hpp"

namespace brimvale::testing {

capture::IddNames unique_idd_names() {
  static std::atomic<unsigned> counter{0};
  const unsigned n = counter++;
  capture::IddNames names;
  names.section += fmt::format("-test-{}-{}", ::getpid(), n);
  names.ready += fmt::format("-test-{}-{}", ::getpid(), n);
  return names;
}

IddProducer::IddProducer(capture::IddNames names, std::size_t section_bytes)
    : names_(std::move(names)), bytes_(section_bytes) {
  ::shm_unlink(names_.section.c_str());
  ::sem_unlink(names_.ready.c_str());
  const int fd = ::shm_open(names_.section.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("create shared section {}: {}", names_.section, std::strerror(errno)));
  void* view = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(bytes_)) == 0) {
    view = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int err = errno;
  ::close(fd);
  if (view == MAP_FAILED) {
    ::shm_unlink(names_.section.c_str());
    throw Error(fmt::format("size and map shared section {}: {}", names_.section, std::strerror(err)));
  }
  view_ = static_cast<std::uint8_t*>(view);
  sem_t* sem = ::sem_open(names_.ready.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) {
    const int sem_err = errno;
    ::munmap(view_, bytes_);
    ::shm_unlink(names_.section.c_str());
    throw Error(fmt::format("create semaphore {}: {}", names_.ready, std::strerror(sem_err)));
  }
  ready_ = sem;
  if (bytes_ >= capture::kIddHeaderBytes) {
    set_magic(capture::kIddMagic);
    set_version(capture::kIddVersion);
    set_format(capture::kIddFormatBgra);
    store32(capture::kIddProducerPidOffset, static_cast<std::uint32_t>(::getpid()));
  }
}

IddProducer::~IddProducer() {
  if (view_ != nullptr) ::munmap(view_, bytes_);
  ::shm_unlink(names_.section.c_str());
  ::sem_close(static_cast<sem_t*>(ready_));
  ::sem_unlink(names_.ready.c_str());
}

void IddProducer::store32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 > bytes_) return;
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(view_ + offset), value, __ATOMIC_RELAXED);
}

void IddProducer::set_magic(std::uint32_t magic) { store32(capture::kIddMagicOffset, magic); }
void IddProducer::set_version(std::uint32_t version) { store32(capture::kIddVersionOffset, version); }
void IddProducer::set_format(std::uint32_t format) { store32(capture::kIddFormatOffset, format); }

void IddProducer::set_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  store32(capture::kIddWidthOffset, width);
  store32(capture::kIddHeightOffset, height);
  store32(capture::kIddStrideOffset, stride);
}

void IddProducer::set_sequence(std::uint64_t sequence) {
  if (capture::kIddSequenceOffset + 8 > bytes_) return;
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(view_ + capture::kIddSequenceOffset), sequence, __ATOMIC_RELEASE);
}

std::uint64_t IddProducer::sequence() const {
  if (capture::kIddSequenceOffset + 8 > bytes_) return 0;
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(view_ + capture::kIddSequenceOffset),
                         __ATOMIC_ACQUIRE);
}

void IddProducer::write_pixels(std::span<const std::uint8_t> pixels) {
  if (bytes_ <= capture::kIddHeaderBytes) return;
  const std::size_t n = std::min(pixels.size(), bytes_ - capture::kIddHeaderBytes);
  std::memcpy(view_ + capture::kIddHeaderBytes, pixels.data(), n);
}

void IddProducer::signal() { ::sem_post(static_cast<sem_t*>(ready_)); }

void IddProducer::resize(std::size_t section_bytes) {
  const int fd = ::shm_open(names_.section.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("open shared section {}: {}", names_.section, std::strerror(errno)));
  const bool sized = ::ftruncate(fd, static_cast<off_t>(section_bytes)) == 0;
  const int err = errno;
  if (!sized) {
    ::close(fd);
    throw Error(fmt::format("resize shared section {}: {}", names_.section, std::strerror(err)));
  }
  if (view_ != nullptr) ::munmap(view_, bytes_);
  view_ = nullptr;
  bytes_ = 0;
  if (section_bytes > 0) {
    void* view = ::mmap(nullptr, section_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      view_ = static_cast<std::uint8_t*>(view);
      bytes_ = section_bytes;
    }
  }
  ::close(fd);
}

void IddProducer::publish(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                          std::span<const std::uint8_t> pixels) {
  set_geometry(width, height, stride);
  write_pixels(pixels);
  set_sequence(sequence() + 1);
  signal();
}

}  // namespace brimvale::testing
