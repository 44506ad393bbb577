#pragma once
// What the updater's install and probation steps are given: the machine, the blocking pool
// msiexec runs on, the progress window, and the settings tests shorten.

#include <chrono>
#include <filesystem>

#include "brimvale/platform/host.hpp"
#include "progress_dialog.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::updater {

inline constexpr std::string_view kInstallLockName = "Global\\BrimvaleUpdaterLock";
inline constexpr std::chrono::milliseconds kInstallLockWait{30'000};

struct UpdaterContext {
  const platform::Host* host = nullptr;
  runtime::BlockingPool* pool = nullptr;
  // nullptr: no window is shown.
  ProgressWindows* progress = nullptr;
  // The trusted publishers of packages (update-publisher.pem beside the registry file).
  std::filesystem::path publisher_file;
  std::chrono::milliseconds install_lock_wait = kInstallLockWait;
};

}  // namespace brimvale::updater
