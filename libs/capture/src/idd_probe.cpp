#include "brimvale/capture/idd_probe.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/idd_layout.hpp"

namespace brimvale::capture {
namespace {

std::uint32_t probe_u32(const std::uint8_t* view, std::size_t offset) {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(view + offset), __ATOMIC_RELAXED);
}

}  // namespace

IddSectionProbe idd_section_present(const IddNames& names) {
  UniqueFd fd(::shm_open(names.section.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return IddSectionAbsent{};
    throw Error(fmt::format("OpenFileMappingW({}): {}", names.section, std::strerror(err)));
  }
  // Only the header is mapped; a section shorter than that cannot be read.
  struct stat info {};
  void* view = MAP_FAILED;
  if (::fstat(fd.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= kIddHeaderBytes) {
    view = ::mmap(nullptr, kIddHeaderBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  }
  fd.reset();  // the mapping keeps the object
  if (view == MAP_FAILED) throw Error(fmt::format("MapViewOfFile failed for {}", names.section));
  const auto* bytes = static_cast<const std::uint8_t*>(view);
  const std::uint32_t magic = probe_u32(bytes, kIddMagicOffset);
  const std::uint32_t version = probe_u32(bytes, kIddVersionOffset);
  IddSectionHeader header;
  header.width = probe_u32(bytes, kIddWidthOffset);
  header.height = probe_u32(bytes, kIddHeightOffset);
  header.producer_pid = probe_u32(bytes, kIddProducerPidOffset);
  header.producer_seq = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(bytes + kIddSequenceOffset), __ATOMIC_ACQUIRE);
  ::munmap(view, kIddHeaderBytes);
  if (magic != kIddMagic || version != kIddVersion) {
    throw Error(fmt::format("IDD shared header magic/version mismatch (magic={:#x}, version={}); expected {:#x}/{}", magic,
                            version, kIddMagic, kIddVersion));
  }
  return header;
}

}  // namespace brimvale::capture
