#include "rollout.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::uint64_t parse_version_number(std::string_view part, std::string_view what) {
  if (part.empty()) throw Error(fmt::format("empty {} version number", what));
  if (!all_digits(part)) throw Error(fmt::format("unexpected character in {} version number", what));
  if (part.size() > 1 && part.front() == '0') throw Error(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    throw Error(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

std::vector<std::string> parse_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) throw Error(fmt::format("empty identifier segment in {}", what));
    if (!std::all_of(id.begin(), id.end(), identifier_char)) {
      throw Error(fmt::format("unexpected character in {} identifier", what));
    }
    if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      throw Error("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Digits-only identifiers of any length by value; `count_zeros` breaks a tie by fewer leading
// zeros first (build metadata).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b, bool count_zeros) {
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  if (count_zeros) return a.size() <=> b.size();
  return std::strong_ordering::equal;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                              bool build) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool da = all_digits(a[i]);
    const bool db = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (da && db) {
      c = compare_numeric(a[i], b[i], build);
    } else if (da != db) {
      c = da ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join_identifiers(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

Version Version::parse(std::string_view text) {
  if (text.empty()) throw Error("empty string, expected a semver version");
  std::string_view core = text;
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  Version v;
  const auto first = core.find('.');
  if (first == std::string_view::npos) throw Error("unexpected end of input while parsing minor version number");
  const auto second = core.find('.', first + 1);
  if (second == std::string_view::npos) throw Error("unexpected end of input while parsing patch version number");
  v.major = parse_version_number(core.substr(0, first), "major");
  v.minor = parse_version_number(core.substr(first + 1, second - first - 1), "minor");
  v.patch = parse_version_number(core.substr(second + 1), "patch");
  if (pre) v.pre_release = parse_identifiers(*pre, true);
  if (build) v.build = parse_identifiers(*build, false);
  return v;
}

std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + join_identifiers(pre_release);
  if (!build.empty()) out += "+" + join_identifiers(build);
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto c = compare_identifier_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  // Build metadata: none ranks below any (empty lists fall out of the list comparison).
  return compare_identifier_lists(a.build, b.build, true);
}

bool is_upgrade(std::string_view current_text, const Manifest& manifest) {
  Version current;
  Version latest;
  try {
    current = Version::parse(current_text);
  } catch (...) {
    rethrow_with_context("parse current version");
  }
  try {
    latest = Version::parse(manifest.latest);
  } catch (...) {
    rethrow_with_context("parse manifest latest");
  }
  if (manifest.min_from_version) {
    Version floor;
    try {
      floor = Version::parse(*manifest.min_from_version);
    } catch (...) {
      rethrow_with_context("parse min_from_version");
    }
    if (compare_versions(current, floor) < 0) {
      throw Error(fmt::format(
          "current version {} is below min_from_version {}; a manual reinstall is required before auto-upgrading to {}",
          current.text(), floor.text(), latest.text()));
    }
  }
  return compare_versions(latest, current) > 0;
}

std::uint32_t rollout_bucket(std::string_view machine_guid, std::string_view latest) {
  const std::string input = fmt::format("{}:{}", machine_guid, latest);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return head % 100;
}

bool rollout_gate(std::optional<std::uint8_t> rollout_percent, std::string_view latest,
                  const platform::MachineGuidSource& machine_guid) {
  if (!rollout_percent || *rollout_percent >= 100) return true;
  if (*rollout_percent == 0) return false;
  std::string guid;
  try {
    guid = platform::read_machine_guid(machine_guid);
  } catch (const std::exception&) {
    BV_LOG_WARN(kRolloutLogTarget, "MachineGuid unavailable; skipping rollout gate, treating as in-rollout");
    return true;
  }
  return rollout_bucket(guid, latest) < *rollout_percent;
}

}  // namespace brimvale::updater
