#pragma once
// The product on a real desktop for run_end_to_end: the real host service started in the
// desktop's namespace as root, as the service manager starts it (its arguments after the
// program: none for the unit's own start, "--use-capture-agent" for broker mode), with the
// viewer's run on the desktop's display. The test target names the programs under test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/file_io.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/real_desktop.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN) || \
    !defined(BRIMVALE_INPUT_DISPATCHER_BIN) || !defined(BRIMVALE_CLIP_BRIDGE_BIN)
#error "the programs under test must be named"
#endif

namespace brimvale::testing::e2e {

// How the service runs: as its unit starts it (the capture agent as the console user), or in
// broker mode (the agent with the service's rights).
struct ProductMode {
  const char* name;
  std::vector<std::string> args;
  bool agent_as_user;
};
inline const auto kProductModes = ::testing::Values(ProductMode{"AsTheUnitStartsIt", {}, true},
                                                    ProductMode{"BrokerMode", {"--use-capture-agent"}, false});
inline std::string product_mode_name(const ::testing::TestParamInfo<ProductMode>& info) { return info.param.name; }

// A real desktop and the folder of the run (the installation and the service's folders go under
// out(); it is the machine's, so every account reaches it, as /opt and /run). This process's
// own X connections (the run's watcher among them) present the session's cookie, as a program
// the user allowed would: the file is named before the desktop's threads run, and filled once
// it is up. The console session's name is the run's own: the programs the service starts into
// the console session join the scope of that name, which another run's desktop at the same
// time must not have.
class ProductDesktop {
 public:
  explicit ProductDesktop(const std::string& prefix) : out_(prefix) {
    std::filesystem::copy_file(desktop_.host_path(desktop_.xauthority()), out_ / "Xauthority");
  }
  const TempDir& out() const { return out_; }
  RealDesktop& desktop() { return desktop_; }

 private:
  static bool name_authority(const TempDir& out) {
    std::filesystem::permissions(out.path(), std::filesystem::perms(0755));
    return ::setenv("XAUTHORITY", (out / "Xauthority").c_str(), 1) == 0;
  }

  TempDir out_;
  bool authority_named_ = name_authority(out_);
  RealDesktop desktop_{RealDesktopOptions{.session_name = "c" + std::to_string(::getpid())}};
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

// The run's options for the service with `args` on `desktop` (which must outlive the run),
// keeping the service's folders under `work_dir`; the files of the program's own output are
// put in `service_output` when it starts (which must outlive the run too). The caller adds its
// probe.
inline EndToEndOptions desktop_product_options(RealDesktop& desktop, std::vector<std::string> args,
                                               const std::filesystem::path& work_dir,
                                               std::vector<std::filesystem::path>& service_output) {
  using namespace std::chrono_literals;
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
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
  options.launch = launch;
  return options;
}

// The processes of the desktop's run (its cgroups) of `uid` whose environment names the
// display `display`, by name: what runs on the user's screen with that account's rights.
inline std::vector<std::string> processes_on_display(const RealDesktop& desktop, uid_t uid, const std::string& display) {
  const std::string slice = "/" + desktop.session_cgroup().parent_path().filename().string() + "/";
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    const std::string groups = file_text(entry.path() / "cgroup");
    if (groups.find(slice) == std::string::npos) continue;
    const std::string environ = file_text(entry.path() / "environ");
    if (environ.find("DISPLAY=" + display + '\0') == std::string::npos && !environ.starts_with("DISPLAY=" + display)) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    std::string cmdline = file_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back(command + " (" + name + "): " + cmdline);
  }
  return out;
}

// What the service program wrote to its own output (before its log file opened), for a failure.
inline std::string service_output_text(const std::vector<std::filesystem::path>& service_output) {
  std::string text;
  for (const auto& file : service_output) {
    try {
      text += read_file(file);
    } catch (const std::exception&) {
    }
  }
  return text;
}

}  // namespace brimvale::testing::e2e
