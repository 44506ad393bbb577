#include "path_check/path_check.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::capture_agent::path_check {

static_assert(kPathLimitBytes == PATH_MAX);

std::string path_check_message(PathCheckError error, std::string_view path_as_sent) {
  std::string message(path_as_sent);
  switch (error) {
    case PathCheckError::SafeRootUnset:
      message += ": file-op safe-root unset on host; ask the operator to configure it";
      break;
    case PathCheckError::OutsideSafeRoot:
      message += ": path is outside the configured safe-root";
      break;
    case PathCheckError::Unresolvable:
      message += ": path could not be resolved";
      break;
  }
  return message;
}

std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

namespace {

// A variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> unicode_var(const platform::Environment& environment, std::string_view name) {
  auto value = environment.raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> user_home_text(const platform::Environment& environment) {
  if (auto profile = unicode_var(environment, "USERPROFILE")) return profile;
  auto drive = unicode_var(environment, "HOMEDRIVE");
  auto home_path = unicode_var(environment, "HOMEPATH");
  if (drive && home_path) return *drive + *home_path;
  return unicode_var(environment, "HOME");
}

SafeRoot::SafeRoot(platform::Environment environment) : environment_(std::move(environment)) {}

const std::optional<std::filesystem::path>& SafeRoot::get() {
  std::call_once(once_, [this] {
    auto configured = unicode_var(environment_, kSafeRootEnvVar);
    if (configured && !configured->empty()) {
      if (auto root = canonicalize(*configured)) {
        root_ = std::move(root);
        BV_LOG_INFO(kLogTarget, "file-op safe-root from HOST_FILE_SAFE_ROOT", log::field("safe_root", root_->string()));
        computed_.store(true, std::memory_order_release);
        return;
      }
      BV_LOG_WARN(kLogTarget, "HOST_FILE_SAFE_ROOT set but canonicalize failed; falling back to home",
                  log::field("value", *configured));
    }
    if (auto home = user_home_text(environment_)) {
      if (auto root = canonicalize(*home)) {
        root_ = std::move(root);
        BV_LOG_INFO(kLogTarget, "file-op safe-root defaults to user home", log::field("safe_root", root_->string()));
      }
    }
    computed_.store(true, std::memory_order_release);
  });
  return root_;
}

namespace {

// Whether the text has a ".." component; '\' separates too, as a viewer on another system
// may write it, so that no spelling of a parent step gets through.
bool has_parent_component(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The canonical form of a path whose final names may not exist yet: the deepest ancestor that
// canonicalises, with the names below it appended. Existence only shrinks along the path (a
// prefix that resolves has every shorter prefix resolving), so that ancestor is found by halving
// the range of candidate prefixes: a few realpath calls, each no longer than the path, instead of
// one per component. A "." among the appended names leaves the path unresolvable, as does a
// relative path none of whose prefixes exists.
std::optional<std::filesystem::path> resolve_canonical(const std::filesystem::path& path, bool must_exist) {
  if (must_exist) return canonicalize(path);
  if (auto whole = canonicalize(path)) return whole;
  const std::string& text = path.native();
  // The end of each component in `text`, separators collapsed; prefix i is text[0, ends[i]).
  std::vector<std::size_t> ends;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    if (i == text.size()) break;
    while (i < text.size() && text[i] != '/') ++i;
    ends.push_back(i);
  }
  const auto prefix = [&](std::size_t count) {
    return std::filesystem::path(count == 0 ? std::string(path.has_root_directory() ? "/" : "")
                                            : text.substr(0, ends[count - 1]));
  };
  // Components [0, resolved) resolve (the root always does); [unresolved, ends.size()] do not.
  std::size_t resolved = 0;
  std::optional<std::filesystem::path> found = canonicalize(prefix(0));
  std::size_t unresolved = ends.size();
  while (unresolved - resolved > 1) {
    const std::size_t middle = resolved + (unresolved - resolved) / 2;
    if (auto canonical = canonicalize(prefix(middle))) {
      resolved = middle;
      found = std::move(canonical);
    } else {
      unresolved = middle;
    }
  }
  if (!found) return std::nullopt;
  // Appended as text and made a path once: a path appended to name by name would be split
  // again on every step.
  std::string out = found->native();
  for (std::size_t n = resolved; n < ends.size(); ++n) {
    const std::size_t start = n == 0 ? 0 : ends[n - 1];
    std::string_view name(text.data() + start, ends[n] - start);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name == ".") return std::nullopt;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  return std::filesystem::path(std::move(out));
}

}  // namespace

std::variant<std::filesystem::path, PathCheckError> resolve_file_op_path(std::string_view path_text, bool must_exist,
                                                                         SafeRoot& safe_root,
                                                                         const std::atomic<bool>& unrestricted) {
  const bool open = unrestricted.load(std::memory_order_relaxed);
  // Longer than the platform lets any file call take: refused before the file system is asked.
  if (path_text.size() >= kPathLimitBytes) return PathCheckError::Unresolvable;
  const std::filesystem::path path{std::string(path_text)};
  if (!open && has_parent_component(path_text)) return PathCheckError::OutsideSafeRoot;
  auto resolved = resolve_canonical(path, must_exist);
  if (!resolved) return PathCheckError::Unresolvable;
  if (open) return std::move(*resolved);
  const auto& root = safe_root.get();
  if (!root) return PathCheckError::SafeRootUnset;
  if (!is_within(*resolved, *root)) return PathCheckError::OutsideSafeRoot;
  return std::move(*resolved);
}

}  // namespace brimvale::capture_agent::path_check
