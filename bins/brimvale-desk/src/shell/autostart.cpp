#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::desk::shell {

namespace {

constexpr std::string_view kAutostartLogTarget = "brimvale_desk_lib";
constexpr const char* kMachineAutostartFolder = "/etc/xdg/autostart";
// Desktop files are read by every session manager of the user; they hold nothing secret.
constexpr auto kUserEntryMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The whole text of a file we can open and read; nullopt for anything else (missing, a
// folder, no permission).
std::optional<std::string> read_autostart_entry(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::filesystem::path autostart_self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

AutostartPaths AutostartPaths::from_environment(const platform::Environment& env) {
  AutostartPaths paths;
  paths.machine_entry = std::filesystem::path(kMachineAutostartFolder) / kAutostartEntryName;
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  const auto config = env.get("XDG_CONFIG_HOME");
  if (config && std::filesystem::path(*config).is_absolute()) {
    paths.user_entry = std::filesystem::path(*config) / "autostart" / kAutostartEntryName;
  } else if (const auto home = env.get("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    paths.user_entry = std::filesystem::path(*home) / ".config" / "autostart" / kAutostartEntryName;
  }
  paths.executable = autostart_self_executable();
  return paths;
}

std::string autostart_exec_value(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (!is_valid_utf8(path)) throw Error("the program's path is not UTF-8 text");
  std::string quoted = "\"";
  for (const char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += "\" --tray";
  // The string escapes of every value, applied over the quoting.
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          throw Error("the program's path holds a control character");
        }
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brimvale Host\n"
      "Exec={}\n"
      "Terminal=false\n",
      autostart_exec_value(executable));
}

std::optional<std::string> register_autostart(const AutostartPaths& paths) {
  if (paths.executable.empty()) return "current_exe: the running program's path is unknown";
  if (!paths.executable.is_absolute()) {
    return fmt::format("current_exe: not an absolute path: {}", paths.executable.string());
  }
  std::string text;
  std::string value;
  try {
    value = autostart_exec_value(paths.executable);
    text = autostart_entry_text(paths.executable);
  } catch (const std::exception& e) {
    return fmt::format("current_exe: {}", describe(e));
  }

  if (read_autostart_entry(paths.machine_entry)) {
    BV_LOG_INFO(kAutostartLogTarget, "HKLM autostart entry present (MSI); skipping HKCU self-registration");
    return std::nullopt;
  }

  if (paths.user_entry.empty()) return "open Run key: no configuration folder (XDG_CONFIG_HOME and HOME unset)";
  std::error_code ec;
  std::filesystem::create_directories(paths.user_entry.parent_path(), ec);
  if (ec) return fmt::format("open Run key: {}", os_error_text(ec));

  if (const auto existing = read_autostart_entry(paths.user_entry); existing && *existing == text) return std::nullopt;

  try {
    write_file_atomic(paths.user_entry, text, kUserEntryMode);
  } catch (const std::exception& e) {
    return fmt::format("set Run value: {}", describe(e));
  }
  BV_LOG_INFO(kAutostartLogTarget, "registered brimvale-desk logon-autostart (HKCU Run)", log::field("value", value));
  return std::nullopt;
}

}  // namespace brimvale::desk::shell
