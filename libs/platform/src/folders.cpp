#include "brimvale/platform/folders.hpp"

#include <cstdlib>
#include <string>

#include "brimvale/base/text_forms.hpp"

namespace brimvale::platform {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> xdg_dir(const char* xdg_var, const char* home_relative) {
  if (auto v = env_text(xdg_var)) return std::filesystem::path(*v);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> program_data_dir() {
  auto v = env_text(kProgramDataEnvVar);
  if (!v) return std::filesystem::path(kDefaultProgramDataDir);
  if (!is_valid_utf8(*v)) return std::nullopt;
  return std::filesystem::path(*v);
}

std::filesystem::path run_dir() {
  if (auto v = env_text(kRunDirEnvVar)) return std::filesystem::path(*v);
  return std::filesystem::path(kDefaultRunDir);
}

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace brimvale::platform
