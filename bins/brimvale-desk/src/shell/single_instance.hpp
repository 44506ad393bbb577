#pragma once
// One desk app per user: the first launch holds an flock'ed lock file and listens on a Unix
// socket in `$XDG_RUNTIME_DIR/<app_id>/` (mode 0700, owned by us; without the variable,
// a folder under the temporary folder named after the uid, checked the same way). A later
// launch connects, hands over its arguments and working directory and ends.
//
// Only a peer of our own uid (SO_PEERCRED) is heard. A socket left by an instance that died
// is taken over: the lock, not the socket, says whether an instance runs.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::desk::shell {

// A hand-over larger than this is refused (arguments and working directory together).
inline constexpr std::size_t kHandOverMaxBytes = 1024 * 1024;
inline constexpr std::size_t kHandOverMaxArgs = 4096;
// How long a second launch waits for the running instance to take its hand-over; only a
// hung instance reaches it.
inline constexpr int kHandOverTimeoutSeconds = 10;
// The socket's name inside the folder.
inline constexpr const char* kInstanceSocketName = "instance.sock";

// The folder of `app_id`: `<runtime_dir>/<app_id>` when `runtime_dir` (XDG_RUNTIME_DIR) is an
// absolute path, else `<temporary folder>/<app_id>-<uid>`. Throws brimvale::Error when
// `app_id` is not a plain name (letters, digits, ".", "-", "_"; not "." or "..").
std::filesystem::path single_instance_folder(std::string_view app_id, const std::optional<std::string>& runtime_dir);

class SingleInstance {
 public:
  // Called on the thread of the GLib default main context, once per hand-over, in the order
  // the hand-overs arrived.
  using OnSecond = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // Becomes the first instance (listening on the default main context; call it on the
  // thread that runs that context) or hands `argv` and `cwd` to the running one and returns
  // nullptr (the caller then exits with code 0). Throws brimvale::Error when it can do
  // neither (folder not ours, lock or socket failure, hand-over refused).
  // The folder is the one of `app_id` under `runtime_dir` (the program's XDG_RUNTIME_DIR, when
  // set).
  static std::unique_ptr<SingleInstance> acquire(std::string_view app_id, const std::optional<std::string>& runtime_dir,
                                                 const std::vector<std::string>& argv, const std::string& cwd,
                                                 OnSecond on_second);
  // The same in a given folder (made if missing; it must be ours and is narrowed to 0700).
  static std::unique_ptr<SingleInstance> acquire_in(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& argv, const std::string& cwd,
                                                    OnSecond on_second);

  // Stops listening, removes the socket and releases the lock. On the main context's thread.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::desk::shell
