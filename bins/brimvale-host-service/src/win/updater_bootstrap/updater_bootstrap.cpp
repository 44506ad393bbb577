#include "win/updater_bootstrap/updater_bootstrap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folder_lockdown.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/named_mutex.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "win/heartbeat/updater_files.hpp"

namespace brimvale::host_service::win::updater_bootstrap {
namespace {

constexpr std::uint32_t kBootstrapStateContinuePending = 5;
constexpr std::uint32_t kBootstrapStatePausePending = 6;
constexpr std::uint32_t kBootstrapStatePaused = 7;
constexpr std::size_t kBootstrapCopyChunk = 1 << 16;
// The folders under program data: readable by all, written by the service's account alone;
// logs is private to it.
constexpr mode_t kOwnedFolderMode = 0755;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kOwnedFolderWhat = "updater folder";

std::filesystem::path bootstrap_own_exe(const BootstrapEnv& env) {
  if (env.own_exe) return env.own_exe();
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(os_error_text(ec));
  return path;
}

// The service's folder; throws Error "current_exe" or the no-folder text.
std::filesystem::path bootstrap_service_dir(const BootstrapEnv& env) {
  const std::filesystem::path exe = with_context("current_exe", [&] { return bootstrap_own_exe(env); });
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    throw Error("current_exe has no parent dir — running from C:\\?");
  }
  return exe.parent_path();
}

[[noreturn]] void bootstrap_throw_errno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

// Copies `source` to a fresh file beside `target` and renames it over the target, so a
// reader of the target sees the old file or the new one, never a part. Throws
// std::system_error with the failed call's errno.
void bootstrap_copy_replacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) bootstrap_throw_errno(errno, "open " + source.string());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) bootstrap_throw_errno(errno, "stat " + source.string());
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) bootstrap_throw_errno(errno, "create " + temp);
  const auto discard = [&](int error_number, const std::string& what) {
    ::unlink(temp.c_str());
    bootstrap_throw_errno(error_number, what);
  };
  std::vector<char> buffer(kBootstrapCopyChunk);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) discard(errno, "read " + source.string());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) discard(errno, "write " + temp);
      done += w;
    }
  }
  // Programs keep their execute bits; nobody but the owner may write them.
  if (::fchmod(out.get(), st.st_mode & 0755) != 0) discard(errno, "chmod " + temp);
  if (::fsync(out.get()) != 0) discard(errno, "sync " + temp);
  out.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) discard(errno, "replace " + target.string());
}

// Busy or refused targets: the updater may hold them for a moment.
bool bootstrap_copy_retryable(const std::system_error& e) {
  const int code = e.code().value();
  return e.code().category() == std::generic_category() && (code == EACCES || code == EBUSY || code == ETXTBSY);
}

void bootstrap_create_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("create {}", dir.string()), std::make_exception_ptr(Error(os_error_text(ec))));
}

void bootstrap_sleep(const BootstrapEnv& env, std::chrono::milliseconds pause) {
  if (env.sleep) {
    env.sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

// Makes `folder` when missing (its parent has just passed the same check) and checks it as
// every shared place is checked: a real folder of the service's account that no other may
// write (write bits others have on it are taken away). Throws Error "create {}" with the system
// error, or the refusal naming the folder and its owner.
void bootstrap_owned_folder(const BootstrapEnv& env, const std::filesystem::path& folder, mode_t mode) {
  const auto create_failed = [&](int error_number) {
    return Error(fmt::format("create {}", folder.string()),
                 std::make_exception_ptr(Error(os_error_text(std::error_code(error_number, std::generic_category())))));
  };
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) throw create_failed(errno);
  try {
    if (!platform::open_owned_folder(folder, kOwnedFolderWhat, env.service_uid, platform::OpenToOthers::Repair, mode)) {
      throw create_failed(ENOENT);
    }
  } catch (const std::system_error& e) {
    throw create_failed(e.code().value());
  }
}

// Every folder the service and the updater use under program data: Brimvale, Updater and its
// bin, cache and logs, made where missing, each refused (ending the run before anything is
// copied, registered or started) unless it is the service account's alone. Whoever else
// controlled one of them could swap the program that runs as the service's account. The
// program-data folder itself is the machine's.
void bootstrap_prepare_folders(const BootstrapEnv& env, const std::filesystem::path& dir) {
  const std::filesystem::path brimvale = dir.parent_path();
  bootstrap_create_dir(brimvale.parent_path());
  bootstrap_owned_folder(env, brimvale, kOwnedFolderMode);
  bootstrap_owned_folder(env, dir, kOwnedFolderMode);
  bootstrap_owned_folder(env, dir / "bin", kOwnedFolderMode);
  bootstrap_owned_folder(env, dir / "cache", kOwnedFolderMode);
  bootstrap_owned_folder(env, dir / platform::kPrivateLogsFolder, kPrivateFolderMode);
}

// The lock-down of the updater folder (the icacls run); a failure is logged and the run goes
// on, as the folders have passed their checks already.
void bootstrap_lock_down(const BootstrapEnv& env, const std::filesystem::path& dir) {
  const int code = platform::lock_down_folder(dir, env.service_uid, env.service_gid);
  if (code != 0) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "couldn't lock down updater ACL",
                log::display("error", fmt::format("icacls returned Some({})", code)), log::field("path", dir.string()));
  }
}

// An installed updater that is not a file of the service's account that no other may write is
// not the program the service installed, whatever its version: it is logged as an error and
// replaced from the shipped program before anything may start it. Throws Error "replace {}"
// with the copy's error when it cannot be replaced, which ends the run.
void bootstrap_replace_foreign_copy(const BootstrapEnv& env, const std::filesystem::path& shipped,
                                    const std::filesystem::path& installed) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) return;  // missing: restored as such
  if (S_ISREG(st.st_mode) && st.st_uid == env.service_uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  BV_LOG_ERROR(kUpdaterBootstrapLogTarget, "installed updater is not the service's; replacing it from the shipped program",
               log::field("path", installed.string()), log::field("owner", st.st_uid),
               log::display("mode", fmt::format("{:04o}", st.st_mode & 07777)));
  with_context(fmt::format("replace {}", installed.string()), [&] { copy_updater_binary(env, shipped, installed); });
}

void bootstrap_deploy_missing_libraries(const BootstrapEnv& env, const std::filesystem::path& bin) {
  for (std::string_view name : kRuntimeLibraries) {
    std::error_code ec;
    if (!std::filesystem::exists(bin / name, ec)) {
      BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater is missing VC++ runtime DLLs; deploying them next to the exe");
      copy_crt_dlls(env, bin);
      return;
    }
  }
}

// Swaps in a newer shipped updater while the service is stopped; every failure is logged and
// left for the next run.
void bootstrap_refresh_updater(const BootstrapEnv& env, platform::ServiceHandle& service,
                               const std::filesystem::path& shipped, const std::filesystem::path& installed) {
  try {
    const platform::FileVersion bundled = get_file_version(shipped);
    const platform::FileVersion current = get_file_version(installed);
    if (!(bundled > current)) return;
    const std::uint32_t state = with_context("query_status", [&] { return service.query_status().current_state; });
    if (state != platform::kServiceStopped) {
      BV_LOG_INFO(kUpdaterBootstrapLogTarget,
                  "newer updater bundled but service is not Stopped; deferring swap to a Stopped window",
                  log::display("bundled", platform::file_version_text(bundled)),
                  log::display("installed", platform::file_version_text(current)),
                  log::display("state", updater_state_name(state)));
      return;
    }
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "refreshing updater binary",
                log::display("bundled", platform::file_version_text(bundled)),
                log::display("installed", platform::file_version_text(current)));
    copy_updater_binary(env, shipped, installed);
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater binary refreshed");
  } catch (const std::exception& e) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "updater binary refresh deferred; will retry next heartbeat",
                log::error_field("error", e));
  }
}

void bootstrap_registered_run(const BootstrapEnv& env, platform::ServiceHandle& service,
                              const std::filesystem::path& shipped, const std::filesystem::path& installed) {
  std::error_code ec;
  if (!std::filesystem::exists(installed, ec)) {
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater service registered but binary missing; restoring");
    try {
      copy_updater_binary(env, shipped, installed);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kUpdaterBootstrapLogTarget, "failed to restore missing updater binary; will retry next heartbeat",
                  log::error_field("error", e));
    }
  } else {
    bootstrap_deploy_missing_libraries(env, installed.parent_path());
    bootstrap_refresh_updater(env, service, shipped, installed);
  }

  const std::uint32_t state = with_context("query_status", [&] { return service.query_status().current_state; });
  switch (state) {
    case platform::kServiceStopped:
      BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater service is stopped; starting it");
      with_context("start updater service", [&] { service.start(); });
      break;
    case platform::kServiceStopPending:
    case kBootstrapStateContinuePending:
    case kBootstrapStatePausePending:
    case kBootstrapStatePaused:
      BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater service transitional; will re-check next heartbeat",
                  log::display("state", updater_state_name(state)));
      break;
    default: break;  // start pending or running
  }
}

void bootstrap_first_run(const BootstrapEnv& env, platform::ServiceManager& manager,
                         const std::filesystem::path& shipped, const std::filesystem::path& installed) {
  try {
    bootstrap_copy_replacing(shipped, installed);
  } catch (const std::exception&) {
    rethrow_with_context(fmt::format("copy {} → {}", shipped.string(), installed.string()));
  }
  copy_companion_binary(shipped.parent_path(), installed.parent_path(), kCompanionProgram);
  copy_crt_dlls(env, installed.parent_path());

  platform::ServiceConfig config;
  config.name = std::string(kUpdaterServiceName);
  config.display_name = std::string(kUpdaterDisplayName);
  config.command_line = platform::quote_windows_arg(installed.string());
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  platform::ServiceHandle service = with_context("create_service", [&] {
    return manager.create_service(config, platform::kServiceChangeConfig | platform::kServiceStart);
  });
  try {
    service.set_description(kUpdaterDescription);
  } catch (const std::exception&) {
    // The description is only for people reading the service list.
  }
  with_context("start_service", [&] { service.start(); });
  BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater service registered + started");
}

}  // namespace

std::string updater_state_name(std::uint32_t state) {
  switch (state) {
    case platform::kServiceStopped: return "Stopped";
    case platform::kServiceStartPending: return "StartPending";
    case platform::kServiceStopPending: return "StopPending";
    case platform::kServiceRunning: return "Running";
    case kBootstrapStateContinuePending: return "ContinuePending";
    case kBootstrapStatePausePending: return "PausePending";
    case kBootstrapStatePaused: return "Paused";
    default: return std::to_string(state);
  }
}

void ensure_updater_service(const BootstrapEnv& env) {
  const platform::Host& host = *env.host;
  std::optional<platform::NamedMutexLock> lock;
  try {
    try {
      lock.emplace(platform::NamedMutexLock::acquire(host.folders().run_dir, kUpdaterLockName, env.lock_wait));
    } catch (const std::exception&) {
      rethrow_with_context("CreateMutexW");
    }
    if (!lock->held()) throw Error(fmt::format("timed out waiting for {}", kUpdaterLockName));
  } catch (const std::exception&) {
    rethrow_with_context("acquire updater lock");
  }

  const std::filesystem::path service_dir = bootstrap_service_dir(env);
  const std::filesystem::path shipped = service_dir / kShippedUpdaterFolder / kUpdaterProgram;
  std::error_code ec;
  if (!std::filesystem::exists(shipped, ec)) {
    throw Error(fmt::format("bundled updater not found at {}; the MSI is incomplete", shipped.string()));
  }
  const std::filesystem::path dir = heartbeat::updater_dir(host.folders());
  const std::filesystem::path installed = dir / "bin" / kUpdaterProgram;

  platform::ServiceManager manager = with_context("open SCM", [&] {
    return host.services().open(platform::kScManagerConnect | platform::kScManagerCreateService);
  });
  // Only "does not exist" means not registered: any other refusal ends the run before
  // anything is copied or registered over a service we cannot see.
  std::optional<platform::ServiceHandle> service;
  try {
    service.emplace(manager.open_service(kUpdaterServiceName, platform::kServiceQueryStatus |
                                                                  platform::kServiceChangeConfig |
                                                                  platform::kServiceStart | platform::kServiceStop));
  } catch (const platform::WinApiError& e) {
    if (e.os_code() != platform::kErrorServiceDoesNotExist) rethrow_with_context("open_service");
  }
  if (!service) {
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "BrimvaleUpdater not registered; installing",
                log::field("bundled", shipped.string()), log::field("runtime", installed.string()));
  }
  bootstrap_prepare_folders(env, dir);
  if (service) bootstrap_replace_foreign_copy(env, shipped, installed);
  bootstrap_lock_down(env, dir);
  if (service) {
    bootstrap_registered_run(env, *service, shipped, installed);
  } else {
    bootstrap_first_run(env, manager, shipped, installed);
  }
}

void copy_updater_binary(const BootstrapEnv& env, const std::filesystem::path& source,
                         const std::filesystem::path& target) {
  bootstrap_create_dir(target.parent_path());
  const platform::Clock& clock = env.host->clock();
  const auto deadline = clock.steady_now() + env.copy_retry_window;
  for (;;) {
    try {
      bootstrap_copy_replacing(source, target);
      break;
    } catch (const std::system_error& e) {
      if (bootstrap_copy_retryable(e) && clock.steady_now() < deadline) {
        bootstrap_sleep(env, kCopyRetryPause);
        continue;
      }
      rethrow_with_context(fmt::format("copy {} → {} (is the updater file locked?)", source.string(), target.string()));
    }
  }
  copy_companion_binary(source.parent_path(), target.parent_path(), kCompanionProgram);
  copy_crt_dlls(env, target.parent_path());
}

platform::FileVersion get_file_version(const std::filesystem::path& path) {
  return with_context(fmt::format("get_file_version {}", path.string()),
                      [&] { return platform::read_file_version(path); });
}

void copy_companion_binary(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                           std::string_view name) {
  const std::filesystem::path source = source_dir / name;
  const std::filesystem::path target = target_dir / name;
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "companion binary not found in MSI bundle; skipping copy",
                log::field("name", name), log::field("src", source.string()));
    return;
  }
  try {
    bootstrap_copy_replacing(source, target);
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "copied companion binary", log::field("name", name),
                log::field("dst", target.string()));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "failed to copy companion binary", log::error_field("error", e),
                log::field("src", source.string()), log::field("dst", target.string()));
  }
}

void copy_crt_dlls(const BootstrapEnv& env, const std::filesystem::path& target_dir) {
  std::filesystem::path service_dir;
  try {
    service_dir = bootstrap_service_dir(env);
  } catch (const std::exception&) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "can't resolve brimvale-host-service install dir; skipping CRT DLL copy");
    return;
  }
  for (std::string_view name : kRuntimeLibraries) copy_companion_binary(service_dir, target_dir, name);
}

std::optional<bool> query_updater_service_running(const platform::Host& host) {
  try {
    platform::ServiceManager manager = host.services().open(platform::kScManagerConnect);
    platform::ServiceHandle service = manager.open_service(kUpdaterServiceName, platform::kServiceQueryStatus);
    const std::uint32_t state = service.query_status().current_state;
    if (state < platform::kServiceStopped || state > kBootstrapStatePaused) return std::nullopt;
    return state == platform::kServiceRunning;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<void> updater_bootstrap_task(runtime::BlockingPool& pool, BootstrapEnv env) {
  std::exception_ptr failure;
  try {
    co_await pool.run([env] { ensure_updater_service(env); });
  } catch (const Error&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the task itself is being stopped
    failure = std::make_exception_ptr(Error(fmt::format("updater bootstrap panicked: {}", e.what())));
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(Error(fmt::format("updater bootstrap panicked: {}", e.what())));
  } catch (...) {
    failure = std::make_exception_ptr(Error("updater bootstrap panicked: unknown failure"));
  }
  if (failure) {
    BV_LOG_WARN(kUpdaterBootstrapLogTarget, "updater bootstrap failed (non-fatal)", log::error_field("error", failure));
  } else {
    BV_LOG_INFO(kUpdaterBootstrapLogTarget, "updater bootstrap finished");
  }
}

}  // namespace brimvale::host_service::win::updater_bootstrap
