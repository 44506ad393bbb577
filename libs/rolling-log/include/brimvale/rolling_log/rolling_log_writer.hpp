#pragma once
// The rolling log file of the host service, the capture agent and the input
// dispatcher: one live file that is appended to, moved aside under a
// time-stamped name once it has grown past a size limit, and old moved-aside
// files deleted by age, then by count. Only files of this writer's base name
// are ever touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::rolling_log {

// The wall clock the writer stamps and ages files by; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Limits {
  std::uint64_t max_bytes;           // the live file is rotated once it holds this many bytes
  std::size_t max_files;             // rotated files kept
  std::chrono::nanoseconds max_age;  // rotated files last modified longer ago are deleted
};

// The limits every program of ours uses: 10 MiB, 30 files, 14 days.
inline constexpr Limits kProgramLogLimits{10'485'760, 30, std::chrono::seconds(1'209'600)};

// Log files are the writer's account's alone: a log records what its program did, and
// whatever outside text reached its lines.
inline constexpr unsigned kLogFileMode = 0600;

// An open live log file: appending, created when missing (mode kLogFileMode), never
// truncated; a file of this account with another mode is set to kLogFileMode. Other
// processes of the account may read, append to, rename or delete it while it is open.
// Owns its descriptor; movable, not copyable.
class LogFile {
 public:
  LogFile() = default;
  // Opens `path`; throws std::system_error when it cannot be opened.
  static LogFile open(const std::filesystem::path& path);

  bool is_open() const noexcept { return fd_.valid(); }
  // The file's current length, 0 when it cannot be read.
  std::uint64_t length() const noexcept;
  void close() noexcept { fd_.reset(); }
  // Appends all of `bytes` (an interrupted write is repeated); `written` grows by
  // every part written, also when a later part fails. Throws std::system_error.
  void write_all(std::string_view bytes, std::uint64_t& written);

 private:
  explicit LogFile(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The live path's folder: its parent, "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& live_path);
// The live file's name without its last extension; "log" when it has no name or
// the name is not valid UTF-8.
std::string base_name_of(const std::filesystem::path& live_path);
// "YYYYMMDD-hhmmssZ" of `now` in UTC, whole seconds; a time before 1970 reads as 1970-01-01 00:00:00.
std::string rotation_stamp(std::chrono::system_clock::time_point now);
// Whether a file of the folder is a rotated file of `base_name` that pruning may delete:
// valid UTF-8, begins with "<base_name>.", ends with ".log", and is not `live_name`
// nor "<base_name>.log".
bool is_rotated_file_name(std::string_view file_name, std::string_view base_name,
                          std::string_view live_name);

// One per process, shared by every thread that logs. All members are thread-safe:
// one lock covers the whole of one line (reopen, rotation, pruning and write), so
// lines never interleave and no line is split across two files. Nothing here throws
// on a file-system failure except the write of a line itself.
class RollingLogWriter {
 public:
  // Takes over the opened live file (closed or not) holding `size` bytes already.
  // `base_name` names the rotated files "<base_name>.<stamp>.log" in `folder`.
  // Prunes the folder once before returning. `clock` defaults to the system clock.
  RollingLogWriter(LogFile file, std::uint64_t size, std::filesystem::path folder,
                   std::string base_name, std::filesystem::path live_path, Limits limits,
                   Clock clock = {});
  RollingLogWriter(const RollingLogWriter&) = delete;
  RollingLogWriter& operator=(const RollingLogWriter&) = delete;

  // Writes one whole formatted line (its bytes as given, line feed included).
  // Reopens the live file when none is open, and rotates first when the live file
  // has reached max bytes. With no file open the line is dropped without error.
  // Throws std::system_error when the write fails; the line is lost.
  void write_line(std::string_view line);

  // Bytes in the live file as the writer counts them.
  std::uint64_t size() const;
  const std::filesystem::path& live_path() const noexcept { return live_path_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::string& base_name() const noexcept { return base_name_; }

 private:
  void open_live_locked();
  void rotate_locked();
  void prune_locked();
  std::chrono::system_clock::time_point now() const;

  mutable std::mutex mutex_;
  LogFile file_;
  std::uint64_t size_;
  const std::filesystem::path folder_;
  const std::string base_name_;
  const std::filesystem::path live_path_;
  const Limits limits_;
  const Clock clock_;
};

}  // namespace brimvale::rolling_log
