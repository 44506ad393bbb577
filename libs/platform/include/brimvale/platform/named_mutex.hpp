#pragma once
// The named mutex stand-in (`Global\<name>`): an exclusive flock on a 0600 lock file in the run
// folder. The kernel drops a lock whose holder dies, so an abandoned mutex is taken at once.
// The run folder is checked as the pipes check it, and the lock file must be this account's
// alone, so that no other local account can hold the mutex.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform {

// "Global\BrimvaleUpdaterLock" → <run dir>/BrimvaleUpdaterLock.lock.
std::filesystem::path named_mutex_file(const std::filesystem::path& run_dir, std::string_view name);

class NamedMutexLock {
 public:
  enum class Outcome { Acquired, TimedOut };

  // Waits up to `wait` for the mutex. Throws Error (the system's reason) when the lock file
  // cannot be opened ("CreateMutexW" in the callers' words), and at once, without waiting,
  // when the run folder is one that other accounts control ("run folder <dir> …; refusing to
  // use it") or the lock file belongs to another account ("lock file <file> belongs to another
  // account (uid N); refusing to use it"). A lock file of ours that others could open is
  // replaced.
  static NamedMutexLock acquire(const std::filesystem::path& run_dir, std::string_view name,
                                std::chrono::milliseconds wait);

  Outcome outcome() const { return outcome_; }
  bool held() const { return outcome_ == Outcome::Acquired; }
  // Releases the mutex now (also done on destruction).
  void release();

 private:
  NamedMutexLock(UniqueFd fd, Outcome outcome) : fd_(std::move(fd)), outcome_(outcome) {}
  UniqueFd fd_;
  Outcome outcome_;
};

}  // namespace brimvale::platform
