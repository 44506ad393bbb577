// The Windows Installer stand-in: installs an update package (see update_package.hpp) into
// <install dir>/versions/<version> and switches <install dir>/current to it, stopping and
// starting the host service around the switch. It takes only the updater's argument list:
//   msiexec /i <package> /quiet /norestart UPDATING=1 [NAME=value ...] /L*v <log>
// Secret properties come on standard input (when it is a file or a pipe), each NAME=value
// followed by a NUL byte, so that they never stand in the command line another account can
// read; the log shows them masked.
// Like Windows Installer with its signature policy, it installs only a package whose signature
// verifies against the trusted publishers (update-publisher.pem beside the registry file), on
// the bytes it read: a package that does not verify fails with 1603.
// Exit codes as Windows Installer's: 0 installed, 1603 failed (current unchanged), 1639 a
// command line it does not take. It never asks for a restart.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/platform/update_package.hpp"

namespace {

namespace fs = std::filesystem;
using brimvale::Error;
namespace platform = brimvale::platform;

constexpr int kInstalled = 0;
constexpr int kInstallFailed = 1603;
constexpr int kInvalidCommandLine = 1639;
constexpr const char* kInstallDirEnvVar = "BRIMVALE_INSTALL_DIR";
constexpr const char* kDefaultInstallDir = "/opt/brimvale";
constexpr std::string_view kHostServiceName = "BrimvaleHost";
constexpr std::string_view kHostServiceDisplayName = "Brimvale Host";
constexpr std::string_view kHostProgram = "brimvale-host-service";
constexpr auto kStopWait = std::chrono::seconds(30);
// Properties whose values are secrets: the log shows them masked, as a hidden property.
constexpr std::string_view kHiddenProperties[] = {"GF_INSTALL_TOKEN"};

struct Request {
  fs::path package;
  std::vector<std::string> properties;  // NAME=value
  std::vector<std::string> hidden_properties;  // NAME=value, from standard input
  fs::path log;
};

bool is_property(std::string_view text) {
  const auto eq = text.find('=');
  return eq != std::string_view::npos && eq != 0;
}

// The secret properties on standard input; nullopt when what is there is not that form. A
// terminal or /dev/null holds none.
std::optional<std::vector<std::string>> read_hidden_properties() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    return std::vector<std::string>{};
  }
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < input.size()) {
    const auto end = input.find('\0', start);
    if (end == std::string::npos) return std::nullopt;  // each one ends with its NUL
    std::string property = input.substr(start, end - start);
    if (!is_property(property)) return std::nullopt;
    out.push_back(std::move(property));
    start = end + 1;
  }
  return out;
}

std::optional<Request> parse(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 7 || args[0] != "/i" || args[2] != "/quiet" || args[3] != "/norestart" || args[4] != "UPDATING=1") {
    return std::nullopt;
  }
  if (args[args.size() - 2] != "/L*v") return std::nullopt;
  Request r{args[1], {}, {}, args.back()};
  for (std::size_t i = 4; i + 2 < args.size(); ++i) {
    if (!is_property(args[i])) return std::nullopt;
    r.properties.push_back(args[i]);
  }
  auto hidden = read_hidden_properties();
  if (!hidden) return std::nullopt;
  r.hidden_properties = std::move(*hidden);
  return r;
}

std::string shown_property(const std::string& property) {
  const auto eq = property.find('=');
  const std::string_view name = std::string_view(property).substr(0, eq);
  for (const auto hidden : kHiddenProperties) {
    if (name == hidden) return fmt::format("{}=**********", name);
  }
  return property;
}

class InstallLog {
 public:
  explicit InstallLog(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  void line(std::string_view text) {
    if (!fd_) return;
    const std::string l = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {}\n",
                                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), text);
    (void)!::write(fd_.get(), l.data(), l.size());
  }

 private:
  brimvale::UniqueFd fd_;
};

bool safe_version_folder(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 128) return false;
  for (const char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+' || c == '_')) {
      return false;
    }
  }
  return true;
}

void wait_stopped(platform::ServiceHandle& service) {
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (service.query_status().current_state != platform::kServiceStopped) {
    if (std::chrono::steady_clock::now() >= deadline) throw Error("the host service did not stop within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Points `current` at `target` (relative to the install folder) by renaming a new link over it.
void switch_current(const fs::path& install, const fs::path& target) {
  const fs::path staged = install / fmt::format(".current-{}", ::getpid());
  std::error_code ec;
  fs::remove(staged, ec);
  fs::create_directory_symlink(target, staged);
  fs::rename(staged, install / "current");
}

int install(const Request& request, InstallLog& log) {
  const platform::Environment env = platform::Environment::of_process();
  const auto install_dir = fs::path(env.raw(kInstallDirEnvVar).value_or(kDefaultInstallDir));
  // What is installed is what was read once and verified here: the package's signature is
  // proved on these very bytes, whatever checked the file before (a swap after that check
  // changes nothing that runs).
  const std::string bytes = brimvale::read_file(request.package);
  platform::verify_package_signature(bytes, platform::update_publisher_file(env));
  const platform::PackageParts parts = platform::split_package(bytes);
  const platform::PackageInfo info = platform::read_package_info(parts.content);
  if (!safe_version_folder(info.version)) throw Error(fmt::format("package version {} names no folder", info.version));
  log.line(fmt::format("Product: {} -- version {}", info.product, info.version));

  const fs::path versions = install_dir / "versions";
  fs::create_directories(versions);
  const fs::path staging = versions / fmt::format(".staging-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  platform::unpack_payload(parts.content, staging);
  const fs::path version_dir = versions / info.version;
  if (fs::exists(version_dir)) {
    const fs::path old = versions / fmt::format(".old-{}", ::getpid());
    fs::rename(version_dir, old);
    fs::rename(staging, version_dir);
    fs::remove_all(old, ec);
  } else {
    fs::rename(staging, version_dir);
  }
  log.line(fmt::format("Unpacked into {}", version_dir.string()));

  const auto host = platform::Host::from_environment(env);
  auto manager = host->services().open(platform::kScManagerConnect | platform::kScManagerCreateService);
  std::optional<platform::ServiceHandle> service;
  try {
    service = manager.open_service(kHostServiceName, platform::kServiceStart | platform::kServiceStop |
                                                         platform::kServiceQueryStatus);
  } catch (const platform::WinApiError& e) {
    if (e.os_code() != platform::kErrorServiceDoesNotExist) throw;
    service = manager.create_service(
        platform::ServiceConfig{.name = std::string(kHostServiceName),
                                .display_name = std::string(kHostServiceDisplayName),
                                .command_line = platform::quote_windows_arg((install_dir / "current" / kHostProgram).string())},
        platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus);
    log.line(fmt::format("Registered service {}", kHostServiceName));
  }
  if (service->query_status().current_state != platform::kServiceStopped) {
    (void)service->control_stop();
    wait_stopped(*service);
    log.line("Stopped the host service");
  }
  std::optional<fs::path> before;
  if (fs::is_symlink(install_dir / "current")) before = fs::read_symlink(install_dir / "current");
  switch_current(install_dir, fs::path("versions") / info.version);
  try {
    service->start();
  } catch (...) {
    if (before) switch_current(install_dir, *before);
    throw;
  }
  log.line(fmt::format("Started the host service from {}", version_dir.string()));
  return kInstalled;
}

}  // namespace

int main(int argc, char** argv) {
  const auto request = parse(argc, argv);
  if (!request) {
    std::fputs("msiexec: unsupported command line\n", stderr);
    return kInvalidCommandLine;
  }
  InstallLog log(request->log);
  log.line("=== Verbose logging started ===");
  std::string shown = fmt::format("Command line: /i {} /quiet /norestart", request->package.string());
  for (const auto& p : request->properties) shown += " " + shown_property(p);
  log.line(shown);
  if (!request->hidden_properties.empty()) {
    std::string hidden = "Hidden properties:";
    for (const auto& p : request->hidden_properties) {
      hidden += fmt::format(" {}=**********", std::string_view(p).substr(0, p.find('=')));
    }
    log.line(hidden);
  }
  try {
    const int code = install(*request, log);
    log.line("Installation completed successfully. Exit code 0");
    return code;
  } catch (const std::exception& e) {
    log.line(fmt::format("Installation failed: {}", brimvale::describe(e)));
    log.line("Exit code 1603");
    return kInstallFailed;
  }
}
