#include "brimvale/rolling_log/rolling_log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "brimvale/base/utf8.hpp"

namespace brimvale::rolling_log {
namespace {

using std::chrono::system_clock;

std::optional<system_clock::time_point> modification_time(const std::filesystem::path& path,
                                                         bool& is_directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  is_directory = S_ISDIR(st.st_mode);
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

}  // namespace

// ---- LogFile ----

LogFile LogFile::open(const std::filesystem::path& path) {
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
  } while (!fd && errno == EINTR);
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), "opening " + path.string());
  }
  // A live file of this account that an older version left readable to others is closed to
  // them from now on; one of another account is left as it is.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kLogFileMode) {
    (void)::fchmod(fd.get(), kLogFileMode);
  }
  return LogFile(std::move(fd));
}

std::uint64_t LogFile::length() const noexcept {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void LogFile::write_all(std::string_view bytes, std::uint64_t& written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing the log file");
    }
    if (n == 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "writing the log file");
    }
    written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- names ----

std::filesystem::path folder_of(const std::filesystem::path& live_path) {
  auto parent = live_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string base_name_of(const std::filesystem::path& live_path) {
  if (!live_path.has_filename()) return "log";
  std::string stem = live_path.stem().native();
  if (!is_valid_utf8(stem)) return "log";
  return stem;
}

std::string rotation_stamp(system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  if (secs.time_since_epoch().count() < 0) secs = sys_seconds{};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool is_rotated_file_name(std::string_view file_name, std::string_view base_name,
                          std::string_view live_name) {
  if (!is_valid_utf8(file_name)) return false;
  if (file_name.size() <= base_name.size() ||
      file_name.substr(0, base_name.size()) != base_name || file_name[base_name.size()] != '.') {
    return false;
  }
  if (!file_name.ends_with(".log")) return false;
  // "<base_name>.log" is the only name that both begins and ends that way with
  // the dot shared: it is the live file of this base name.
  if (file_name == live_name || file_name.size() == base_name.size() + 4) return false;
  return true;
}

// ---- RollingLogWriter ----

RollingLogWriter::RollingLogWriter(LogFile file, std::uint64_t size, std::filesystem::path folder,
                                   std::string base_name, std::filesystem::path live_path,
                                   Limits limits, Clock clock)
    : file_(std::move(file)),
      size_(size),
      folder_(std::move(folder)),
      base_name_(std::move(base_name)),
      live_path_(std::move(live_path)),
      limits_(limits),
      clock_(std::move(clock)) {
  std::lock_guard lock(mutex_);
  prune_locked();
}

std::uint64_t RollingLogWriter::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

system_clock::time_point RollingLogWriter::now() const {
  return clock_ ? clock_() : system_clock::now();
}

void RollingLogWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!file_.is_open()) open_live_locked();
  if (size_ >= limits_.max_bytes) rotate_locked();
  if (!file_.is_open()) return;  // dropped; the next line tries to open the file again
  file_.write_all(line, size_);
}

void RollingLogWriter::open_live_locked() {
  try {
    file_ = LogFile::open(live_path_);
    size_ = file_.length();
  } catch (const std::system_error&) {
    file_ = LogFile();
    size_ = 0;
  }
}

void RollingLogWriter::rotate_locked() {
  file_.close();
  const auto rotated = folder_ / (base_name_ + "." + rotation_stamp(now()) + ".log");
  std::error_code ec;
  // rename() replaces a file of the same name (two rotations in one second).
  // A failure leaves the old file in place: it is reopened with its full size
  // and the next line tries again.
  std::filesystem::rename(live_path_, rotated, ec);
  open_live_locked();
  prune_locked();
}

void RollingLogWriter::prune_locked() {
  struct Candidate {
    std::filesystem::path path;
    system_clock::time_point modified;
  };
  std::vector<Candidate> candidates;
  const std::string live_name = live_path_.filename().native();

  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!is_rotated_file_name(path.filename().native(), base_name_, live_name)) continue;
    bool is_directory = false;
    const auto modified = modification_time(path, is_directory);
    if (!modified || is_directory) continue;
    candidates.push_back({path, *modified});
  }

  // Age. The cutoff is skipped when it would fall outside the clock's range.
  const auto current = now();
  const auto max_age = std::chrono::duration_cast<system_clock::duration>(limits_.max_age);
  const auto lowest = system_clock::time_point::min().time_since_epoch();
  if (max_age.count() >= 0 && current.time_since_epoch() >= lowest + max_age) {
    const auto cutoff = current - max_age;
    std::erase_if(candidates, [&](const Candidate& c) {
      if (c.modified >= cutoff) return false;
      std::error_code remove_ec;
      std::filesystem::remove(c.path, remove_ec);
      return true;
    });
  }

  // Count: oldest first; equal times keep the listing's order.
  if (candidates.size() > limits_.max_files) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
    const std::size_t excess = candidates.size() - limits_.max_files;
    for (std::size_t i = 0; i < excess; ++i) {
      std::error_code remove_ec;
      std::filesystem::remove(candidates[i].path, remove_ec);
    }
  }
}

}  // namespace brimvale::rolling_log
