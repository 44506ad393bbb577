#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "brimvale/platform/folder_lockdown.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "main/startup.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;

TEST(AgentCommandLine, FormsAndTheirOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    std::optional<std::string> pipe_path;
  };
  const std::vector<Case> cases = {
      {{}, -1, R"(\\.\pipe\brimvale-host-agent)"},
      {{"daemon", "my-pipe"}, -1, R"(\\.\pipe\my-pipe)"},
      {{"daemon", R"(\\.\pipe\x)"}, -1, R"(\\.\pipe\x)"},
      {{"daemon", R"(\\?\pipe\x)"}, -1, R"(\\?\pipe\x)"},
      {{"daemon", R"(\\.\PIPE\x)"}, -1, R"(\\.\pipe\\\.\PIPE\x)"},
      {{"daemon", R"(\\.\pipe\)"}, -1, R"(\\.\pipe\)"},
      {{"daemon", R"(\\.\pipe)"}, -1, R"(\\.\pipe\\\.\pipe)"},
      {{"daemon", ""}, -1, R"(\\.\pipe\)"},
      {{"probe"}, -1, std::nullopt},
      {{"daemon"}, 2, std::nullopt},
      {{"daemon", "a", "b"}, 2, std::nullopt},
      {{"probe", "extra"}, 2, std::nullopt},
      {{"capture"}, 2, std::nullopt},
      {{"--verbose"}, 2, std::nullopt},
      {{"--help"}, 0, std::nullopt},
      {{"daemon", "-h"}, 0, std::nullopt},
      {{"probe", "--help"}, 0, std::nullopt},
      {{"-V"}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = parse_agent_args(c.args);
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<AgentArgs>(parsed));
      const auto& args = std::get<AgentArgs>(parsed);
      if (c.pipe_path) {
        EXPECT_EQ(args.mode, AgentArgs::Mode::Daemon);
        EXPECT_EQ(resolve_pipe_path(args), *c.pipe_path);
      } else {
        EXPECT_EQ(args.mode, AgentArgs::Mode::Probe);
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<AgentCliExit>(parsed));
      const auto& exit = std::get<AgentCliExit>(parsed);
      EXPECT_EQ(exit.status, c.status);
      EXPECT_EQ(exit.out.empty(), c.status != 0);
      EXPECT_EQ(exit.err.empty(), c.status == 0);
    }
  }
}

TEST(AgentCommandLine, HelpCarriesTheTexts) {
  const auto top = std::get<AgentCliExit>(parse_agent_args(std::vector<std::string>{"-h"})).out;
  EXPECT_TRUE(top.starts_with("v51 capture-agent\n")) << top;
  EXPECT_NE(top.find("Long-running mode: connect to the named pipe, capture + encode + ship frames until the pipe "
                     "disconnects"),
            std::string::npos);
  const auto daemon = std::get<AgentCliExit>(parse_agent_args(std::vector<std::string>{"daemon", "--help"})).out;
  EXPECT_NE(daemon.find(R"(Pipe name. `\\.\pipe\` prefix is added automatically if the value is a bare name)"),
            std::string::npos)
      << daemon;
  EXPECT_EQ(std::get<AgentCliExit>(parse_agent_args(std::vector<std::string>{"--version"})).out,
            "brimvale-capture-agent 0.7.7\n");
}

EncoderCandidateReport row(std::string name, bool hardware, bool compiled, bool usable, std::string detail) {
  return {std::move(name), hardware, compiled, usable, std::move(detail)};
}

TEST(EncoderProbeReport, TableAndVerdicts) {
  struct Case {
    std::vector<EncoderCandidateReport> reports;
    std::string verdict;
  };
  const auto x264 = row("libx264", false, true, true, "opened OK");
  const auto x264_fails = row("libx264", false, true, false, "open failed: no");
  const auto absent = [](const char* name) { return row(name, true, false, false, "not compiled into this ffmpeg build"); };
  const std::vector<Case> cases = {
      {{absent("h264_nvenc"), absent("h264_qsv"), absent("h264_amf"), x264_fails},
       "VERDICT: ERROR - no encoder opened at all (not even software). The host cannot encode video on this machine; "
       "see details above."},
      {{row("h264_nvenc", true, true, true, "opened OK"), absent("h264_qsv"), absent("h264_amf"), x264},
       R"x(VERDICT: HARDWARE - this host would encode with h264_nvenc (hardware). Viewer should show "h264_nvenc (hardware)".)x"},
      {{row("h264_nvenc", true, true, false, "Generic error in an external library"), absent("h264_qsv"),
        absent("h264_amf"), x264},
       "VERDICT: SOFTWARE - hardware encoders exist in the build but none opened on this machine (see detail above: "
       "too-old GPU / missing driver / unsupported params). Falling back to libx264 (software) is correct given "
       "that. If you expected HW here, check the GPU + driver."},
      {{absent("h264_nvenc"), absent("h264_qsv"), absent("h264_amf"), x264},
       "VERDICT: SOFTWARE - no hardware H.264 encoder is compiled into this build, so libx264 (software) is "
       "correct/expected here."},
  };
  for (const auto& c : cases) {
    const auto report = probe_report(c.reports);
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u) << report;
    EXPECT_EQ(lines[0], "Brimvale encoder probe (candidate order = preference):");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "  encoder              kind       usable   detail");
    EXPECT_EQ(lines[3], "  " + std::string(20, '-') + " " + std::string(10, '-') + " " + std::string(8, '-') + " " +
                            std::string(40, '-'));
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], c.verdict);
  }
  const auto report = probe_report(cases[2].reports);
  EXPECT_NE(report.find("  h264_nvenc           hardware   no       Generic error in an external library\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  libx264              software   YES      opened OK\n"), std::string::npos);
  // A value longer than its column is written whole.
  EXPECT_NE(probe_report({row("an_encoder_name_longer_than_twenty", true, false, false, "d")})
                .find("  an_encoder_name_longer_than_twenty hardware   no       d\n"),
            std::string::npos);
}

// The real program, in a private machine: its exit status, standard output and error.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `as` runs it as another account ("setpriv ..."), empty as this one.
ProgramRun run_program(const std::filesystem::path& root, const std::string& args, const std::string& as = {}) {
  const auto out = root / "stdout";
  const auto err = root / "stderr";
  const std::string command = fmt::format(
      "{} env -u BRIMVALE_LOG BRIMVALE_RUN_DIR='{}' BRIMVALE_PROGRAM_DATA='{}' NO_COLOR=1 '{}' {} >'{}' 2>'{}' </dev/null",
      as, (root / "run").string(), (root / "programdata").string(), BRIMVALE_CAPTURE_AGENT_BIN, args, out.string(),
      err.string());
  const int raw = std::system(command.c_str());
  return ProgramRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(AgentProgram, ExitCodesAndOutputs) {
  brimvale::testing::TempDir root("bv-agent-prog");
  const auto log_file = root.path() / "programdata" / "Brimvale" / "brimvale-capture-agent.log";

  const auto version = run_program(root.path(), "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "brimvale-capture-agent 0.7.7\n");
  // Logging is set up before the command line is read.
  EXPECT_TRUE(std::filesystem::exists(log_file));

  const auto probe = run_program(root.path(), "probe");
  EXPECT_EQ(probe.status, 0);
  EXPECT_TRUE(probe.out.starts_with("Brimvale encoder probe (candidate order = preference):\n")) << probe.out;
  EXPECT_EQ(probe.out.find("brimvale-capture-agent starting"), std::string::npos);
  // The probe really opens the encoders: the software one opens on any machine.
  EXPECT_NE(probe.out.find("libx264              software   YES      opened OK\n"), std::string::npos) << probe.out;

  for (const auto* refused : {"daemon", "probe extra", "capture"}) {
    const auto run = run_program(root.path(), refused);
    EXPECT_EQ(run.status, 2) << refused;
    EXPECT_NE(run.err.find("Usage: brimvale-capture-agent"), std::string::npos) << run.err;
  }

  const auto failed = run_program(root.path(), "daemon gone");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: connect+handshake\n\nCaused by:\n    open \\\\.\\pipe\\gone: No such file or directory "
                        "(os error 2) (is brimvale-host-service running?)\n");
  // NO_COLOR does not take the colour off the console; the file never has any.
  EXPECT_NE(failed.out.find("\x1b["), std::string::npos);
  EXPECT_NE(failed.out.find("brimvale-capture-agent starting"), std::string::npos);
  EXPECT_NE(failed.out.find(R"(\\.\pipe\gone)"), std::string::npos) << failed.out;
  const auto file = slurp(log_file);
  EXPECT_NE(file.find(R"( INFO brimvale_capture_agent: brimvale-capture-agent starting pipe=\\.\pipe\gone)"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST(AgentProgram, UnopenableLogFileLeavesConsoleLoggingOnly) {
  brimvale::testing::TempDir root("bv-agent-prog");
  // The product folder is a file: the log cannot be made there.
  std::filesystem::create_directories(root.path() / "programdata");
  std::ofstream(root.path() / "programdata" / "Brimvale") << "in the way";
  const auto run = run_program(root.path(), "daemon gone");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("brimvale-capture-agent starting"), std::string::npos);
}

// An agent that runs as the session's user cannot write the service's program data: it logs
// into the folder the service prepared for its account, its own file, readable by it alone.
TEST(AgentProgram, AsASessionsUserItLogsIntoItsAccountsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another account";
  brimvale::testing::TempDir root("bv-agent-user");
  ::chmod(root.path().c_str(), 0755);
  const auto folders = platform::Folders::under(root.path());
  std::filesystem::create_directories(*folders.program_data);
  platform::prepare_account_log_dir(folders, "nobody", 65534, 65534);
  const auto run = run_program(root.path(), "daemon gone", "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(run.status, 1) << run.err;
  const auto log_file = *folders.account_log_dir("nobody", 65534) / "brimvale-capture-agent.log";
  EXPECT_NE(slurp(log_file).find("brimvale-capture-agent starting"), std::string::npos) << slurp(log_file);
  struct stat st {};
  ASSERT_EQ(::lstat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(*folders.product_data_dir() / "brimvale-capture-agent.log"));
}

// The agent's display host takes what it needs of the OS from the Host its main built: the
// display, the desktop and the audio server its environment names, its clock and command
// runner (shared, not copied), and the shared-section switch (capture::idd_enabled of the
// Host, whose once-per-process answer the capture tests check).
TEST(AgentDisplayHost, ItsPartsAreTheHosts) {
  brimvale::testing::TempDir root("bv-agent-host");
  const platform::Host host{platform::HostParts{
      .environment = platform::Environment{{"DISPLAY", ":41"},
                                           {"XDG_CURRENT_DESKTOP", "XFCE"},
                                           {"PULSE_SERVER", "unix:/nowhere"}},
      .folders = platform::Folders::under(root.path()),
      .sessions = std::make_shared<platform::InMemorySessionTable>()}};
  const DisplayHostOptions options = agent_display_host_options(host, nullptr, nullptr);
  EXPECT_EQ(options.display, ":41");
  EXPECT_EQ(options.desktop, "XFCE");
  EXPECT_EQ(options.pulse_server, "unix:/nowhere");
  EXPECT_EQ(options.clock.get(), &host.clock());
  EXPECT_EQ(options.system_commands.get(), &host.commands());
  // The programs started for a viewer are the console user's: with nobody logged on, none runs.
  ASSERT_NE(options.controls.commands, nullptr);
  EXPECT_NE(options.controls.commands.get(), &host.commands());
  EXPECT_FALSE(options.controls.commands->available("sh"));
  EXPECT_TRUE(options.idd_enabled);

  // A Host without a display names none: nothing falls back to the process's DISPLAY.
  const platform::Host headless{platform::HostParts{.folders = platform::Folders::under(root.path())}};
  EXPECT_EQ(agent_display_host_options(headless, nullptr, nullptr).display, std::nullopt);
}

}  // namespace
}  // namespace brimvale::capture_agent
