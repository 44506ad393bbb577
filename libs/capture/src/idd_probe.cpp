#include "brimvale/capture/idd_probe.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/logging/logging.hpp"
#include "idd_section.hpp"

namespace brimvale::capture {
namespace {

constexpr std::string_view kIddProbeTarget = "brimvale_capture::win_idd";

std::uint32_t probe_u32(const std::uint8_t* header, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

}  // namespace

IddSectionProbe idd_section_present(const IddNames& names) {
  detail::IddObject section = detail::open_idd_object(names.section, O_RDONLY);
  if (section.refusal) {
    BV_LOG_WARN(kIddProbeTarget, fmt::format("IDD shared section {} {}; treating the section as absent", names.section,
                                             *section.refusal));
    return IddSectionAbsent{};
  }
  if (!section.fd) {
    if (section.error == ENOENT) return IddSectionAbsent{};
    throw Error(fmt::format("OpenFileMappingW({}): {}", names.section, std::strerror(section.error)));
  }
  // Only the header is read, through the descriptor: a section shorter than that, or shrunk
  // meanwhile, cannot be read.
  std::array<std::uint8_t, kIddHeaderBytes> header{};
  if (detail::read_idd_object(section.fd.get(), header.data(), header.size(), 0) < header.size()) {
    throw Error(fmt::format("MapViewOfFile failed for {}", names.section));
  }
  const std::uint32_t magic = probe_u32(header.data(), kIddMagicOffset);
  const std::uint32_t version = probe_u32(header.data(), kIddVersionOffset);
  IddSectionHeader found;
  found.width = probe_u32(header.data(), kIddWidthOffset);
  found.height = probe_u32(header.data(), kIddHeightOffset);
  found.producer_pid = probe_u32(header.data(), kIddProducerPidOffset);
  std::memcpy(&found.producer_seq, header.data() + kIddSequenceOffset, sizeof found.producer_seq);
  if (magic != kIddMagic || version != kIddVersion) {
    throw Error(fmt::format("IDD shared header magic/version mismatch (magic={:#x}, version={}); expected {:#x}/{}", magic,
                            version, kIddMagic, kIddVersion));
  }
  return found;
}

}  // namespace brimvale::capture
