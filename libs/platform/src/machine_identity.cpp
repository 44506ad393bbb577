#include "brimvale/platform/machine_identity.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "brimvale/base/error.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::platform {
namespace {

std::string machine_id_as_guid(const std::filesystem::path& file) {
  std::string id = read_file(file);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw Error(fmt::format("{} does not hold a machine id", file.string()));
  }
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

}  // namespace

std::string read_machine_guid(const MachineGuidSource& source) {
  std::string registry_reason;
  try {
    auto v = source.registry.get_value(kCryptographyKey, kMachineGuidValue);
    if (v && v->text()) {
      std::string text = *v->text();
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
    registry_reason = v ? "MachineGuid is not a text value" : "MachineGuid is not set";
  } catch (const std::exception& e) {
    registry_reason = describe(e);
  }
  try {
    return machine_id_as_guid(source.machine_id_file);
  } catch (const std::exception& e) {
    throw Error(fmt::format("machine GUID unavailable: {}; {}", registry_reason, describe(e)));
  }
}

std::string netbios_name_from_host_name(std::string_view host_name) {
  std::string_view label = host_name.substr(0, host_name.find('.'));
  std::string out(label.substr(0, kNetbiosNameMaxChars));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> netbios_computer_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name = netbios_name_from_host_name(buf.data());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> computer_name(const Environment& env, const HostNameSource& host_name) {
  if (auto name = env.raw("COMPUTERNAME"); name && is_valid_utf8(*name)) return name;
  if (!host_name) return std::nullopt;
  return host_name();
}

}  // namespace brimvale::platform
