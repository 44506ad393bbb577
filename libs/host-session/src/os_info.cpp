#include "brimvale/host_session/os_info.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::host_session {
namespace {

constexpr std::string_view kSpaceChars = " \t\r\n\v\f";

std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(kSpaceChars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpaceChars);
  return text.substr(first, last - first + 1);
}

std::string edition_name(std::string_view edition) {
  struct Row {
    std::string_view id;
    std::string_view name;
  };
  static constexpr std::array<Row, 11> kEditions{{{"Core", "Home"},
                                                  {"CoreN", "Home"},
                                                  {"CoreSingleLanguage", "Home"},
                                                  {"CoreCountrySpecific", "Home"},
                                                  {"Professional", "Pro"},
                                                  {"ProfessionalN", "Pro"},
                                                  {"ProfessionalWorkstation", "Pro for Workstations"},
                                                  {"Enterprise", "Enterprise"},
                                                  {"EnterpriseN", "Enterprise"},
                                                  {"Education", "Education"},
                                                  {"EducationN", "Education"}}};
  for (const auto& row : kEditions) {
    if (row.id == edition) return std::string(row.name);
  }
  return std::string(edition);
}

std::string join_present(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// A value of a text type; anything else (or none) counts as missing.
std::optional<std::string> text_value(const platform::RegKey& key, std::string_view name) {
  const platform::RegValue* value = key.value(name);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->text()) return *text;
  if (const auto* lines = value->lines()) return lines->empty() ? std::string() : lines->front();
  return std::nullopt;
}

bool sys_class_net_has_wireless() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/class/net", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code probe;
    if (std::filesystem::exists(it->path() / "wireless", probe)) return true;
  }
  return false;
}

// One value of an os-release line: double or single quotes removed, backslash escapes undone.
std::string unquote_os_release(std::string_view raw) {
  raw = trim_space(raw);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::uint32_t parse_build_number(std::string_view text) noexcept {
  text = trim_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string windows_version_line(std::uint32_t build, std::string_view edition, std::string_view release) {
  const std::string_view family = build >= 22000 ? "Windows 11" : "Windows 10";
  const std::string name = edition_name(edition);
  return join_present({family, name, release});
}

proto::HostInfo host_info_from_os_release(std::string_view document) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream lines{std::string(document)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view view = trim_space(line);
    if (view.empty() || view.front() == '#') continue;
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    fields.emplace_back(std::string(view.substr(0, eq)), unquote_os_release(view.substr(eq + 1)));
  }
  const auto get = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return {};
  };
  proto::HostInfo info;
  info.os = "linux";
  info.edition = get("VARIANT");
  const std::string name = get("NAME");
  info.version = name.empty() ? get("PRETTY_NAME") : join_present({name, info.edition, get("VERSION_ID")});
  return info;
}

proto::HostInfo detect_host_info(const HostInfoSources& sources) {
  proto::HostInfo info;
  info.os = "windows";
  info.has_wifi = sources.has_wifi ? sources.has_wifi() : sys_class_net_has_wireless();

  std::optional<platform::RegKey> key;
  if (sources.registry != nullptr) {
    try {
      key.emplace(sources.registry->open_key(kWindowsVersionKey));
    } catch (const std::exception&) {
    }
  }
  if (!key) {
    BV_LOG_WARN(kOsInfoLogTarget, fmt::format("detect_host_info: could not open {}; reporting family only",
                                              kWindowsVersionKey));
    // No version values: not a Windows-shaped machine. The system describes itself instead.
    if (const auto document = read_whole(sources.os_release)) {
      const bool wifi = info.has_wifi;
      info = host_info_from_os_release(*document);
      info.has_wifi = wifi;
      BV_LOG_INFO(kOsInfoLogTarget, "detect_host_info (os-release)", log::field("edition", info.edition),
                  log::field("version", info.version));
    }
    return info;
  }

  info.build = parse_build_number(text_value(*key, "CurrentBuildNumber").value_or(""));
  info.edition = text_value(*key, "EditionID").value_or("");
  auto release = text_value(*key, "DisplayVersion");
  if (!release) release = text_value(*key, "ReleaseId");
  info.version = windows_version_line(info.build, info.edition, trim_space(release.value_or("")));
  BV_LOG_INFO(kOsInfoLogTarget, "detect_host_info (windows)", log::field("build", info.build),
              log::field("edition", info.edition), log::field("version", info.version));
  return info;
}

}  // namespace brimvale::host_session
