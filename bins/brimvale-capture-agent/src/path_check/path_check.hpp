#pragma once
// The path check every file operation of the agent passes a viewer's path through before it
// touches the file system: the path becomes its canonical form (absolute, every link
// resolved) and, unless file transfer runs unrestricted, must contain no ".." component and
// lie inside the safe root. Canonical paths are for file-system calls only; answers quote the
// path as the viewer sent it.
//
// Log target of this module: "brimvale_capture_agent::path_check".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/platform/environment.hpp"

namespace brimvale::capture_agent::path_check {

inline constexpr std::string_view kLogTarget = "brimvale_capture_agent::path_check";
// The variable naming the safe root; the user's home (USERPROFILE, else HOMEDRIVE+HOMEPATH,
// else HOME) is the fallback.
inline constexpr std::string_view kSafeRootEnvVar = "HOST_FILE_SAFE_ROOT";

// The platform's path limit (PATH_MAX, its terminating NUL included): a longer path text is
// unresolvable at once.
inline constexpr std::size_t kPathLimitBytes = 4096;

// Why a check refused a path.
enum class PathCheckError : std::uint8_t {
  SafeRootUnset,    // restricted; the path resolved but there is no safe root
  OutsideSafeRoot,  // restricted; a ".." component, or the canonical form lies outside the root
  Unresolvable,     // the path (or, when it need not exist, every ancestor) does not canonicalise
};

// "<path as sent>: <reason>", the answer's message for a refused path.
std::string path_check_message(PathCheckError error, std::string_view path_as_sent);

// The safe root: computed once, on first use, from the environment snapshot it was built
// with; never again for the object's life. Thread-safe: concurrent first callers wait for
// the one computation. One object per process (built in main, shared by reference).
class SafeRoot {
 public:
  explicit SafeRoot(platform::Environment environment);
  SafeRoot(const SafeRoot&) = delete;
  SafeRoot& operator=(const SafeRoot&) = delete;

  // The canonical safe root, or none; computes it on the first call (logging which source
  // it came from). The reference stays valid for the object's life.
  const std::optional<std::filesystem::path>& get();
  // Whether get() has computed it (for tests: unrestricted checks never do).
  bool computed() const noexcept { return computed_.load(std::memory_order_acquire); }

 private:
  platform::Environment environment_;
  std::once_flag once_;
  std::atomic<bool> computed_{false};
  std::optional<std::filesystem::path> root_;
};

// The home directory text of the environment as the agent reports it: USERPROFILE when set
// (even empty), else HOMEDRIVE followed by HOMEPATH when both are set, else HOME when set;
// none otherwise. Not canonicalised.
std::optional<std::string> user_home_text(const platform::Environment& environment);

// The canonical form of `path` (realpath: absolute, links resolved, must exist), or none.
std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// Whether `path` is `prefix` or lies below it, comparing whole components ("/a/Data2" is not
// below "/a/Data"). Both are expected in canonical form.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The check. `path_text` is the path as the viewer sent it; `must_exist` false lets the
// final components name things not yet created, as long as an ancestor exists.
// `unrestricted` is read once at the start. Returns the canonical path or the refusal.
// Pure apart from reading the file system and the first computation of the root; any thread.
std::variant<std::filesystem::path, PathCheckError> resolve_file_op_path(std::string_view path_text, bool must_exist,
                                                                         SafeRoot& safe_root,
                                                                         const std::atomic<bool>& unrestricted);

}  // namespace brimvale::capture_agent::path_check
