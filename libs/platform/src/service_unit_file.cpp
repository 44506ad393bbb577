// The service record: a systemd unit in the service folder, with the Windows values kept
// verbatim in keys of our own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "service_internal.hpp"

namespace brimvale::platform::service_detail {
namespace {

constexpr std::string_view kCommandLineKey = "X-Brimvale-CommandLine";
constexpr std::string_view kDisplayNameKey = "X-Brimvale-DisplayName";
constexpr std::string_view kDescriptionKey = "X-Brimvale-Description";
// SERVICE_DEMAND_START: a record without [Install] is started only on request.
constexpr std::uint32_t kServiceDemandStart = 3;

// One line per value: backslash, line feed and carriage return escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// One argument of ExecStart in systemd's syntax: double-quoted with C escapes, and the
// specifier and variable characters doubled.
std::string systemd_quote(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string unit_file_name(std::string_view name) { return fmt::format("{}.service", name); }

std::string unit_text(const ServiceConfig& config) {
  std::string exec;
  for (const auto& arg : split_windows_command_line(config.command_line)) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_quote(arg);
  }
  std::string out;
  out += fmt::format("# Service record of {}.\n", escape_value(config.name));
  out += "[Unit]\n";
  out += fmt::format("Description={}\n", escape_value(config.display_name));
  out += "\n[Service]\n";
  // The service reports running through sd_notify when systemd starts it.
  out += "Type=notify\n";
  out += fmt::format("ExecStart={}\n", exec);
  out += fmt::format("{}={}\n", kCommandLineKey, escape_value(config.command_line));
  out += fmt::format("{}={}\n", kDisplayNameKey, escape_value(config.display_name));
  if (!config.description.empty()) {
    out += fmt::format("{}={}\n", kDescriptionKey, escape_value(config.description));
  }
  if (config.start_type == kServiceAutoStart) out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

ServiceConfig parse_unit(std::string_view name, std::string_view text) {
  ServiceConfig config;
  config.name = std::string(name);
  config.start_type = kServiceDemandStart;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string_view key(line.data(), eq);
    const std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    if (key == kCommandLineKey) {
      config.command_line = unescape_value(value);
    } else if (key == kDisplayNameKey) {
      config.display_name = unescape_value(value);
    } else if (key == kDescriptionKey) {
      config.description = unescape_value(value);
    } else if (key == "WantedBy") {
      config.start_type = kServiceAutoStart;
    }
  }
  return config;
}

void check_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw WinApiError(OsError(kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."));
  }
}

std::string read_record_file(const std::filesystem::path& path) {
  // Opened first, so that a missing record is told from a file that cannot be read.
  {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) throw windows_error(kErrorServiceDoesNotExist);
      throw errno_error(errno);
    }
  }
  try {
    return read_file(path);
  } catch (const Error& e) {
    throw WinApiError(std::make_exception_ptr(e));
  }
}

void create_exclusive(const std::filesystem::path& path, std::string_view contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) throw errno_error(errno);
  ::fchmod(fd.get(), 0644);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      fd.reset();
      ::unlink(path.c_str());
      throw errno_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed in every case; the first failure of the two is the one reported.
  const int synced = ::fsync(fd.get()) == 0 ? 0 : errno;
  const int closed = fd.close();
  if (synced != 0 || closed != 0) {
    ::unlink(path.c_str());
    throw errno_error(synced != 0 ? synced : closed);
  }
}

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  try {
    write_file_atomic(path, contents, std::filesystem::perms(0644));
  } catch (const Error& e) {
    // The cause names the system's reason; keep its errno when there is one.
    if (auto* sys = find_cause<std::system_error>(e)) throw errno_error(sys->code().value());
    throw WinApiError(std::make_exception_ptr(e));
  }
}

}  // namespace brimvale::platform::service_detail
