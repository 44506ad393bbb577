#pragma once
// The update progress window in the active user's session, as the installer uses it: started
// with the version while a package installs, ended as soon as msiexec has finished.

#include <optional>
#include <string_view>

namespace brimvale::updater {

// A started window: its process, owned until end_progress_window.
struct ProgressWindow {
  int pid = -1;
  int pidfd = -1;
};

class ProgressWindows {
 public:
  virtual ~ProgressWindows() = default;
  // Starts the window showing `version`; nullopt when none could be started (nobody logged
  // on, no display): the install goes on without it. Logs its own failures.
  virtual std::optional<ProgressWindow> spawn_progress_window(std::string_view version) = 0;
  // Ends that window's process and releases it.
  virtual void end_progress_window(ProgressWindow window) = 0;
};

}  // namespace brimvale::updater
