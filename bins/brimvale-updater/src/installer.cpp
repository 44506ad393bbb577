#include "installer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folder_lockdown.hpp"
#include "brimvale/platform/named_mutex.hpp"
#include "brimvale/platform/update_package.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "downloader.hpp"
#include "mode.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

struct PreservedValue {
  std::string_view property;
  std::string_view registry_value;
};
// Properties that are secrets: they reach msiexec on its standard input, never in its
// argument list, which any local account can read while it runs (/proc/<pid>/cmdline).
constexpr std::string_view kSecretProperties[] = {"GF_INSTALL_TOKEN"};

bool is_secret_property(std::string_view name) {
  for (const auto secret : kSecretProperties) {
    if (name == secret) return true;
  }
  return false;
}

constexpr PreservedValue kPreservedValues[] = {
    {"GF_INSTALL_TOKEN", "InstallToken"},
    {"GF_CONDUCTOR_URL", "ConductorUrl"},
    {"GF_ORG_ID", "OrganizationId"},
    {"GF_UPDATER_INSECURE", "InsecureMode"},
};

// Whether a version text can name the cache copy and the installer log as it stands.
bool plain_version_text(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  for (const char c : version) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '-' || c == '+' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The version the signed package.json declares. Throws Error when the package holds none, or
// one that could not name a file.
std::string signed_version_of(std::string_view package) {
  std::string version;
  try {
    version = platform::read_package_info(platform::split_package(package).content).version;
  } catch (...) {
    rethrow_with_context("the signed package declares no version");
  }
  if (!plain_version_text(version)) throw Error(fmt::format("the signed package's version {:?} names no file", version));
  return version;
}

// A package in the cache, read through one descriptor that was checked to be a file of this
// account's (or root's) that no other may write: one planted there before the cache was locked
// down is not read. Throws Error or std::system_error.
std::string read_cached_package(const std::filesystem::path& package) {
  const UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Error(fmt::format("cached package {} is not the updater's own (owner uid {}, mode {:04o})", package.string(),
                            st.st_uid, st.st_mode & 07777));
  }
  return read_open_file(fd.get(), package);
}

void prune_cache(const UpdaterContext& context, std::string_view kept_version) {
  std::error_code ec;
  const std::filesystem::path cache = updater_dir(context.host->folders()) / "cache";
  std::optional<std::string> previous;
  try {
    previous = load_state(context.host->folders()).previous_msi_path;
  } catch (const std::exception&) {
  }
  const std::string keep = fmt::format("brimvale-host-{}.msi", kept_version);
  std::filesystem::directory_iterator it(cache, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("brimvale-host-") || !name.ends_with(".msi") || name == keep) continue;
    if (previous && entry.path().string() == *previous) continue;
    if (!entry.is_regular_file(ec)) continue;  // folders are never removed
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

InstallerProperties preserved_install_values(const platform::Registry& registry) {
  InstallerProperties out;
  std::optional<platform::RegKey> key;
  try {
    key = registry.open_key(kInstallKey);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& v : kPreservedValues) {
    const platform::RegValue* value = key->value(v.registry_value);
    const std::string* text = value ? value->text() : nullptr;
    if (text == nullptr || text->find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    out.emplace_back(std::string(v.property), *text);
  }
  return out;
}

std::vector<std::string> msiexec_arguments(const std::filesystem::path& package, const std::filesystem::path& log,
                                           const InstallerProperties& properties) {
  std::vector<std::string> args = {"/i", package.string(), "/quiet", "/norestart", "UPDATING=1"};
  for (const auto& [name, value] : properties) {
    if (!is_secret_property(name)) args.push_back(name + "=" + value);
  }
  args.emplace_back("/L*v");
  args.push_back(log.string());
  return args;
}

std::string msiexec_secret_input(const InstallerProperties& properties) {
  std::string input;
  for (const auto& [name, value] : properties) {
    if (!is_secret_property(name)) continue;
    input += name + "=" + value;
    input.push_back('\0');
  }
  return input;
}

std::filesystem::path msiexec_program(const platform::Folders& folders) { return folders.system_dir / kMsiexecProgram; }

// The installer runs with the updater's rights (root): it must be a program that no other
// account can replace. Its folder passes the shared folder check for root (or the updater's own
// account), and it is a real file of one of them that nobody else may write. Throws Error or
// std::system_error (ENOENT when it is not there).
void check_installer_program(const std::filesystem::path& program) {
  const uid_t self = ::geteuid();
  const std::filesystem::path folder = program.parent_path();
  struct stat st {};
  const uid_t folder_owner = ::lstat(folder.c_str(), &st) == 0 && st.st_uid == 0 ? 0 : self;
  if (!platform::open_owned_folder(folder, "system folder", folder_owner, platform::OpenToOthers::Refuse, 0)) {
    throw std::system_error(ENOENT, std::generic_category());
  }
  if (::lstat(program.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != self) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw Error(fmt::format("{} could be replaced by another account (owner uid {}, mode {:04o}); refusing to run it",
                            program.string(), st.st_uid, st.st_mode & 07777));
  }
}

MsiexecOutcome run_msiexec_locked(platform::CommandRunner& runner, const std::filesystem::path& run_dir,
                                  const std::filesystem::path& program, std::chrono::milliseconds lock_wait,
                                  const std::filesystem::path& package, const std::filesystem::path& log,
                                  const InstallerProperties& properties) {
  std::optional<platform::NamedMutexLock> lock;
  std::optional<Error> lock_error;
  try {
    lock.emplace(platform::NamedMutexLock::acquire(run_dir, kInstallLockName, lock_wait));
    if (!lock->held()) lock_error.emplace(fmt::format("timed out waiting for {}", kInstallLockName));
  } catch (const std::exception& e) {
    lock_error.emplace("CreateMutexW", std::make_exception_ptr(Error(e.what())));
  }
  if (lock_error) {
    BV_LOG_WARN(kInstallerLogTarget, "couldn't acquire install lock; proceeding with install anyway",
                log::error_field("error", *lock_error));
  }

  std::vector<std::string> args = msiexec_arguments(package, log, properties);
  args.insert(args.begin(), program.string());
  MsiexecOutcome outcome = SpawnFailure{};
  try {
    check_installer_program(program);
    outcome = platform::installer_exit_code(runner.run_with_input(args, msiexec_secret_input(properties)).status);
  } catch (const std::system_error& e) {
    outcome = SpawnFailure{fmt::format("{}: {}", program.string(), e.code().message())};
  } catch (const std::exception& e) {
    outcome = SpawnFailure{e.what()};
  }
  if (lock) lock->release();
  return outcome;
}

void record_install(const UpdaterContext& context, std::string_view version, bool reboot_pending,
                    const std::optional<std::string>& declared_version) {
  const platform::Folders& folders = context.host->folders();
  UpdaterState state = load_state_or_default(folders);
  std::optional<std::string> installed(version);
  // A package installed from the command line names no version: the signed package says which.
  if (version == kUnknownVersion) installed = declared_version;
  if (installed) {
    const std::optional<std::string> former = state.current_version;
    state.previous_version = former;
    state.previous_msi_path.reset();
    if (former) {
      try {
        state.previous_msi_path = package_path(updater_dir(folders) / "cache", *former).string();
      } catch (const std::exception&) {
      }
    }
    state.current_version = installed;
  }
  state.last_check = unix_now(context.host->clock());
  state.last_check_result = reboot_pending ? "installed (reboot pending)" : "installed";
  state.reboot_pending = reboot_pending;
  save_state(folders, state);
  if (installed) prune_cache(context, *installed);
}

boost::asio::awaitable<void> run_installer(const UpdaterContext& context, std::filesystem::path package,
                                           std::string version, std::string expected_sha256) {
  const platform::Folders& folders = context.host->folders();
  const std::filesystem::path cache = updater_dir(folders) / "cache";
  // Nothing is written on the install path or run from it before every folder and file of it
  // has passed its check: whoever else controlled one could swap what runs as root.
  with_context("check the install folders", [&] { check_install_path(folders); });
  std::error_code ignored;
  const bool cached = std::filesystem::weakly_canonical(package.parent_path(), ignored) ==
                      std::filesystem::weakly_canonical(cache, ignored);
  std::string bytes;
  bool read = false;
  std::string signed_version;
  try {
    try {
      bytes = cached ? read_cached_package(package) : read_file(package);
      read = true;
    } catch (...) {
      rethrow_with_context(fmt::format("read {}", package.string()));
    }
    const std::string computed = sha256_hex(bytes);
    if (!digest_matches(computed, expected_sha256)) {
      throw Error(fmt::format("sha256 re-check failed: expected {}, got {}; the file changed between download and install",
                              expected_sha256, computed));
    }
    platform::verify_package_signature(bytes, context.publisher_file);
    // The signed package decides which version this is; whoever announced it (a manifest,
    // a rollback record) must agree, or an old package would be recorded as a new version.
    signed_version = signed_version_of(bytes);
    if (version != kUnknownVersion && signed_version != version) {
      throw Error(fmt::format("the signed package is version {}, not the announced {}", signed_version, version));
    }
  } catch (...) {
    // A refused package is not kept in the cache, to be taken for a good one again.
    if (cached && read) std::filesystem::remove(package, ignored);
    rethrow_with_context(fmt::format("verify {}", package.string()));
  }
  const std::optional<std::string> declared = signed_version;
  // A command-line install names no version: its log keeps the "unknown" name.
  if (version != kUnknownVersion) version = signed_version;

  const std::filesystem::path log_path = updater_dir(folders) / "logs" / fmt::format("msi-{}.log", version);

  // msiexec reads only the root-only cache: a package from elsewhere goes there, from the
  // very bytes that were just proved.
  std::filesystem::path installed_from = package;
  if (!cached) {
    installed_from = package_path(cache, signed_version);
    write_file_atomic(installed_from, bytes, kAtomicFileDefaultMode);
  }
  bytes.clear();

  const InstallerProperties properties = preserved_install_values(context.host->registry());
  BV_LOG_INFO(kInstallerLogTarget, "invoking msiexec", log::display("msi", installed_from.string()),
              log::field("version", version), log::display("log", log_path.string()),
              log::field("preserving", properties.size()));

  std::optional<ProgressWindow> window;
  if (context.progress != nullptr) window = context.progress->spawn_progress_window(version);

  std::optional<MsiexecOutcome> outcome;
  std::exception_ptr join_failure;
  try {
    const std::filesystem::path run_dir = context.host->folders().run_dir;
    const std::filesystem::path program = msiexec_program(context.host->folders());
    const auto lock_wait = context.install_lock_wait;
    platform::CommandRunner* runner = &context.host->commands();
    outcome = co_await context.pool->run([runner, run_dir, program, lock_wait, installed_from, log_path, properties] {
      return run_msiexec_locked(*runner, run_dir, program, lock_wait, installed_from, log_path, properties);
    });
  } catch (...) {
    join_failure = std::current_exception();
  }
  if (window) context.progress->end_progress_window(*window);

  if (join_failure) throw Error("join msiexec task", join_failure);
  if (const auto* failed = std::get_if<SpawnFailure>(&*outcome)) {
    throw Error("run msiexec", std::make_exception_ptr(Error("spawn msiexec", std::make_exception_ptr(Error(failed->reason)))));
  }
  const std::int32_t code = std::get<std::int32_t>(*outcome);
  switch (code) {
    case 0:
      BV_LOG_INFO(kInstallerLogTarget, "msiexec succeeded", log::field("version", version));
      record_install(context, version, false, declared);
      co_return;
    case 3010:
      BV_LOG_INFO(kInstallerLogTarget, "msiexec succeeded; reboot required", log::field("version", version));
      record_install(context, version, true, declared);
      co_return;
    case 1641:
      BV_LOG_INFO(kInstallerLogTarget, "msiexec succeeded; reboot initiated", log::field("version", version));
      record_install(context, version, true, declared);
      co_return;
    default:
      break;
  }
  BV_LOG_WARN(kInstallerLogTarget, "msiexec failed", log::field("code", code), log::display("log", log_path.string()));
  UpdaterState state = load_state_or_default(folders);
  state.last_check_result = fmt::format("failed: msiexec exit {}", code);
  try {
    save_state(folders, state);
  } catch (const std::exception&) {
  }
  throw Error(fmt::format("msiexec exited with code {} (see {})", code, log_path.string()));
}

}  // namespace brimvale::updater
