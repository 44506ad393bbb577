#include "brimvale/platform/folders.hpp"

#include <string>

#include "brimvale/base/text_forms.hpp"

namespace brimvale::platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const Environment& env, const char* xdg_var, const char* home_relative) {
  if (auto v = env.get(xdg_var)) return std::filesystem::path(*v);
  if (auto home = env.get("HOME")) return std::filesystem::path(*home) / home_relative;
  return std::nullopt;
}

}  // namespace

Folders Folders::from_environment(const Environment& env) {
  Folders f;
  if (auto v = env.get(kProgramDataEnvVar)) {
    if (is_valid_utf8(*v)) f.program_data = std::filesystem::path(*v);
  } else {
    f.program_data = std::filesystem::path(kDefaultProgramDataDir);
  }
  if (auto v = env.get(kRunDirEnvVar)) f.run_dir = *v;
  f.local_app_data = xdg_dir(env, "XDG_STATE_HOME", ".local/state");
  f.roaming_app_data = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  if (auto v = env.get(kServiceDirEnvVar)) f.service_dir = *v;
  if (auto v = env.get(kSystemDirEnvVar)) f.system_dir = *v;
  return f;
}

Folders Folders::under(const std::filesystem::path& root) {
  return Folders{root / "programdata", root / "run", root / "local", root / "roaming", root / "services",
                 root / "system"};
}

std::optional<std::filesystem::path> Folders::product_data_dir() const {
  if (!program_data) return std::nullopt;
  return *program_data / kProductFolderName;
}

std::optional<std::filesystem::path> Folders::account_log_dir(std::string_view name, unsigned uid) const {
  auto product = product_data_dir();
  if (!product) return std::nullopt;
  const bool usable = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                      name.find('\0') == std::string_view::npos;
  return *product / kAccountLogsFolderName / (usable ? std::string(name) : std::to_string(uid));
}

}  // namespace brimvale::platform
