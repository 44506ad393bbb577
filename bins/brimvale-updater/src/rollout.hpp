#pragma once
// The version and rollout gates of an update check: whether the manifest's release is newer
// than the installed version and may be taken automatically, and whether this machine falls
// inside the share of machines the release is offered to now.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/machine_identity.hpp"
#include "manifest.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kRolloutLogTarget = "brimvale_updater::rollout";

// A Semantic Versioning 2.0.0 version, parsed strictly.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Throws Error describing the fault: missing numbers, a leading "v", blanks, leading zeros
  // (allowed in build metadata), empty identifiers, characters other than ASCII letters,
  // digits and hyphens, numbers past 64 bits.
  static Version parse(std::string_view text);
  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Semantic Versioning precedence, then build metadata: none ranks below any; digits-only
// identifiers by value, then by fewer leading zeros first; digits-only below the rest; ASCII
// order otherwise; a longer list above a matching shorter one.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Whether `latest` ranks above `current`. Throws Error "parse current version", "parse
// manifest latest", "parse min_from_version" (the parser's account as cause), or the
// min_from_version refusal, checked before the comparison.
bool is_upgrade(std::string_view current, const Manifest& manifest);

// The machine's bucket for a release: the first four bytes of SHA-256("<guid>:<latest>"),
// big-endian, modulo 100.
std::uint32_t rollout_bucket(std::string_view machine_guid, std::string_view latest);

// Whether this machine takes `latest` now. No percentage or 100 and more: yes; 0: no; neither
// reads the machine GUID. An unreadable GUID logs a warning and answers yes. Never throws.
bool rollout_gate(std::optional<std::uint8_t> rollout_percent, std::string_view latest,
                  const platform::MachineGuidSource& machine_guid);

}  // namespace brimvale::updater
