#pragma once
// What the real-desktop system tests share: the real service launched in the desktop's
// namespace as its unit starts it (root, the service manager's variables, the private system
// bus), and its own output for a failed run's message. The including test names the programs
// under test (BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN, BRIMVALE_CLIP_BRIDGE_BIN).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/file_io.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/real_desktop.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing::e2e {

// The run's folder: the installation's (the service's folder, its run folder), which every
// account reaches, as /opt and /run. This process's own X connections (the run's watcher)
// present the session's cookie, as a program the user allowed would: XAUTHORITY names a file
// here from construction, before any thread runs, which admit() fills once the desktop is up.
class DesktopRunFolder {
 public:
  explicit DesktopRunFolder(const std::string& name) : dir_(name), authority_(dir_ / "Xauthority") {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    ::setenv("XAUTHORITY", authority_.c_str(), 1);
  }
  void admit(const RealDesktop& desktop) const {
    std::filesystem::copy_file(desktop.host_path(desktop.xauthority()), authority_);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::filesystem::path authority_;
};

// The service the desktop's namespace runs as root, as the service manager would.
class DesktopService final : public StartedService {
 public:
  explicit DesktopService(std::unique_ptr<DesktopProgram> program) : program_(std::move(program)) {}
  pid_t pid() const override { return program_->pid(); }
  void signal(int sig) override { program_->signal(sig); }
  std::optional<int> wait(std::chrono::milliseconds limit) override { return program_->wait(limit); }

 private:
  std::unique_ptr<DesktopProgram> program_;
};

// A run of the real service on `desktop` with `args` after the program (none: as its unit
// starts it; "--use-capture-agent": broker mode), keeping its folders in `work_dir`, at the
// desktop's size. `service_output` gets the program's own output files once it runs; it must
// outlive the run.
inline EndToEndOptions desktop_run_options(RealDesktop& desktop, std::vector<std::string> args,
                                           const std::filesystem::path& work_dir,
                                           std::vector<std::filesystem::path>& service_output) {
  using namespace std::chrono_literals;
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.clip_bridge_program = BRIMVALE_CLIP_BRIDGE_BIN;
  options.display = desktop.display();
  options.width = 1280;
  options.height = 800;
  options.watch = 500ms;
  options.min_pictures = 1;
  options.work_dir = work_dir;
  options.step_limit = 30s;
  ServiceLaunch launch;
  launch.args = std::move(args);
  launch.env = desktop.root_environment();
  // What the service manager gives every service it starts.
  launch.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  launch.start = [&desktop, &service_output](const std::vector<std::string>& argv,
                                             std::map<std::string, std::string> env) {
    auto program = desktop.start_as_root(argv, env);
    service_output = {program->out_path(), program->err_path()};
    return std::make_unique<DesktopService>(std::move(program));
  };
  options.launch = std::move(launch);
  return options;
}

// What the service wrote to its own output files, as far as they can be read.
inline std::string service_output_text(const std::vector<std::filesystem::path>& files) {
  std::string text;
  for (const auto& file : files) {
    try {
      text += read_file(file);
    } catch (const std::exception&) {
      // gone with the run's folder
    }
  }
  return text;
}

}  // namespace brimvale::testing::e2e
