#pragma once
// A look at the indirect display's shared section without starting a capture: whether the
// driver publishes there, and who and how far. Read-only: it never creates the section, never
// waits on its semaphore and keeps nothing open. Any thread.

#include <cstdint>
#include <string>
#include <variant>

#include "brimvale/capture/select.hpp"

namespace brimvale::capture {

struct IddSectionAbsent {
  bool operator==(const IddSectionAbsent&) const = default;
};

struct IddSectionHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t producer_pid = 0;
  std::uint64_t producer_seq = 0;
  bool operator==(const IddSectionHeader&) const = default;
};

// The section does not exist (or, with a WARN, it could have been made or changed by another
// account, as the reader judges it), or its header; throws brimvale::Error when it exists but
// cannot be read ("OpenFileMappingW({}): {}", "MapViewOfFile failed for {}") or its header is
// not the expected one ("IDD shared header magic/version mismatch (magic={:#x}, version={});
// expected {:#x}/{}").
using IddSectionProbe = std::variant<IddSectionAbsent, IddSectionHeader>;
IddSectionProbe idd_section_present(const IddNames& names);

}  // namespace brimvale::capture
