#include "win/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace brimvale::host_service::win {
namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::variant<Cli, CliExit> parse(const std::string& line) {
  const auto args = split(line);
  return parse_cli(args);
}

TEST(CommandLine, AcceptedLinesGiveTheseRecords) {
  struct Case {
    std::string line;
    Cli expected;
  };
  const Case cases[] = {
      {"", Cli{}},
      {"--use-capture-agent --headless", Cli{std::nullopt, true, true}},
      {"install --headless --clone", Cli{Install{true, true, false}, true, false}},
      {"--headless install", Cli{Install{true, false, false}, true, false}},
      {"--use-capture-agent install", Cli{Install{false, false, true}, false, true}},
      {"install --use-capture-agent", Cli{Install{false, false, true}, false, true}},
      {"install --clone", Cli{Install{false, true, false}, false, false}},
      {"uninstall", Cli{Uninstall{}, false, false}},
      {"stop --headless", Cli{Stop{}, true, false}},
      {"start --use-capture-agent", Cli{Start{}, false, true}},
      {"--headless --use-capture-agent start", Cli{Start{}, true, true}},
      {"debug", Cli{Debug{}, false, false}},
      {"debug --headless-smoke", Cli{Debug{false, true, 10, false, false}, false, false}},
      {"debug --smoke-secs 0 --headless-smoke", Cli{Debug{false, true, 0, false, false}, false, false}},
      {"debug --smoke-secs 30", Cli{Debug{false, false, 30, false, false}, false, false}},
      {"debug --smoke-secs=30", Cli{Debug{false, false, 30, false, false}, false, false}},
      {"debug --smoke-secs 18446744073709551615", Cli{Debug{false, false, 18446744073709551615u, false, false}}},
      {"debug --headless-smoke --input-smoke --spawn-agent", Cli{Debug{true, true, 10, false, true}, false, false}},
      {"debug --use-capture-agent", Cli{Debug{}, false, true}},
      {"debug --headless", Cli{Debug{false, false, 10, true, false}, true, false}},
      {"--headless debug", Cli{Debug{false, false, 10, true, false}, true, false}},
      {"debug --spawn-agent", Cli{Debug{true, false, 10, false, false}, false, false}},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.line);
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << c.line << ": " << std::get<CliExit>(result).err;
    EXPECT_EQ(std::get<Cli>(result), c.expected) << c.line;
  }
}

TEST(CommandLine, RefusedLinesEndWithTheParserError) {
  struct Case {
    std::string line;
    std::string first_line;
  };
  const Case cases[] = {
      {"debug --smoke-secs -5", "error: invalid value '-5' for '--smoke-secs <SMOKE_SECS>': invalid digit found in string"},
      {"debug --smoke-secs 1.5", "error: invalid value '1.5' for '--smoke-secs <SMOKE_SECS>': invalid digit found in string"},
      {"debug --smoke-secs ten", "error: invalid value 'ten' for '--smoke-secs <SMOKE_SECS>': invalid digit found in string"},
      {"debug --smoke-secs 18446744073709551616",
       "error: invalid value '18446744073709551616' for '--smoke-secs <SMOKE_SECS>': number too large to fit in target "
       "type"},
      {"debug --smoke-secs", "error: a value is required for '--smoke-secs <SMOKE_SECS>' but none was supplied"},
      {"debug --smoke-secs --headless", "error: a value is required for '--smoke-secs <SMOKE_SECS>' but none was supplied"},
      {"install --spawn-agent", "error: unexpected argument '--spawn-agent' found"},
      {"debug --clone", "error: unexpected argument '--clone' found"},
      {"uninstall --clone", "error: unexpected argument '--clone' found"},
      {"--clone install", "error: unexpected argument '--clone' found"},
      {"--smoke-secs 3 debug", "error: unexpected argument '--smoke-secs' found"},
      {"status", "error: unrecognized subcommand 'status'"},
      {"--headless=true", "error: unexpected value 'true' for '--headless' found; no more were expected"},
      {"install --version", "error: unexpected argument '--version' found"},
      {"start -V", "error: unexpected argument '-V' found"},
      {"install extra", "error: unexpected argument 'extra' found"},
      {"install --headless --headless", "error: the argument '--headless' cannot be used multiple times"},
      {"-x", "error: unexpected argument '-x' found"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.line);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << c.line;
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, kCliUsageErrorStatus) << c.line;
    EXPECT_TRUE(exit.out.empty());
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line) << c.line;
    EXPECT_TRUE(exit.err.ends_with("For more information, try '--help'.\n")) << exit.err;
  }
}

TEST(CommandLine, VersionIsTheNameAndNumber) {
  for (const auto* line : {"--version", "-V", "--headless -V"}) {
    const auto exit = std::get<CliExit>(parse(line));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "brimvale-host-service 0.7.7\n");
  }
}

CliExit help_of(const std::string& line) {
  auto result = parse(line);
  EXPECT_TRUE(std::holds_alternative<CliExit>(result)) << line;
  auto exit = std::get<CliExit>(result);
  EXPECT_EQ(exit.status, 0) << line;
  EXPECT_TRUE(exit.err.empty());
  return exit;
}

TEST(CommandLine, TopLevelShortHelp) {
  const auto text = help_of("-h").out;
  EXPECT_TRUE(text.starts_with("Brimvale host service\n\nUsage: brimvale-host-service [OPTIONS] [COMMAND]\n\n"
                               "Commands:\n"
                               "  install    Register the service with the SCM. Idempotent\n"
                               "  uninstall  Unregister the service from the SCM\n"
                               "  start      Start the registered service\n"
                               "  stop       Stop the running service\n"
                               "  debug      Run the service body in the foreground (no SCM). For dev. Logs to "
                               "stderr, exits on Ctrl-C. Useful for iterating without round-tripping through the SCM "
                               "each time\n"
                               "  help       Print this message or the help of the given subcommand(s)\n\n"
                               "Options:\n"
                               "      --headless           SCM-mode flag. SCM passes"))
      << text;
  EXPECT_NE(text.find("In CLI mode (with a subcommand) it's ignored — use the subcommand's own `--headless` flag "
                      "for Install / Debug\n      --use-capture-agent  v51 broker mode: spawn"),
            std::string::npos);
  EXPECT_NE(text.find("through the binary's argv\n  -h, --help               Print help (see more with '--help')\n"
                      "  -V, --version            Print version\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Post-Phase-B"), std::string::npos);
}

TEST(CommandLine, TopLevelLongHelpHasTheSecondParagraph) {
  const auto text = help_of("--help").out;
  EXPECT_NE(text.find("  --use-capture-agent\n          v51 broker mode: spawn `brimvale-capture-agent.exe` into "
                      "the active console session's Default desktop, with a SYSTEM- token fallback"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sees it through the binary's argv.\n\n          Post-Phase-B (host-session consolidation, "
                      "2026-05-14) every spawn path routes to brimvale-capture-agent; host-agent was deleted when its "
                      "orchestration moved into `crates/host-session`. The flag is kept for backward- compat with "
                      "installs already in the field — the alternate SpawnMode arms now also target "
                      "brimvale-capture-agent (see `bins/brimvale-host-service/src/win/spawn::supervise_agent`).\n\n"
                      "  -h, --help\n          Print help (see a summary with '-h')\n\n  -V, --version\n"
                      "          Print version\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(help_of("help").out, text);
}

TEST(CommandLine, InstallHelpShortAndLong) {
  const auto short_text = help_of("install -h").out;
  const auto long_text = help_of("install --help").out;
  EXPECT_EQ(help_of("help install").out, long_text);
  EXPECT_TRUE(short_text.starts_with(
      "Register the service with the SCM. Idempotent\n\nUsage: brimvale-host-service install [OPTIONS]\n\nOptions:\n"
      "      --headless           G2.2b: install in headless mode."))
      << short_text;
  EXPECT_NE(short_text.find("so the chosen layout survives reboot\n      --use-capture-agent  v51: install in "
                            "capture-agent broker mode."),
            std::string::npos)
      << short_text;
  EXPECT_EQ(short_text.find("Ignored if"), std::string::npos);
  EXPECT_EQ(short_text.find("Right for workstation deployments"), std::string::npos);
  EXPECT_NE(long_text.find("so the chosen layout survives reboot.\n\n          Ignored if `--headless` is not "
                           "set.\n\n"),
            std::string::npos)
      << long_text;
  EXPECT_NE(long_text.find("(M0''-validated BitBlt path).\n\n          Right for workstation deployments. Cloud VMs "
                           "continue using the existing user-session agent path with auto-logon. Mutually compatible "
                           "with `--headless` — headless gates the in-process IDD capture and the "
                           "SDC_SAVE_TO_DATABASE hook; v51 broker chooses the agent shape. Both can be set, in which "
                           "case the service prefers the agent path when available.\n"),
            std::string::npos)
      << long_text;
  EXPECT_EQ(long_text.find("--version"), std::string::npos);
}

TEST(CommandLine, SubcommandHelpListsTheCopiedGlobals) {
  const auto debug = help_of("debug -h").out;
  EXPECT_NE(debug.find("      --spawn-agent              Auto-spawn the agent"), std::string::npos) << debug;
  EXPECT_NE(debug.find("      --smoke-secs <SMOKE_SECS>  How long the headless-smoke run lasts."), std::string::npos);
  EXPECT_NE(debug.find("gives up quickly [default: 10]\n      --headless                 G2.2b: skip the agent"),
            std::string::npos);
  EXPECT_NE(debug.find("Exits on stdin EOF\n      --use-capture-agent        v51 broker mode"), std::string::npos);

  const auto stop = help_of("stop -h").out;
  EXPECT_TRUE(stop.starts_with("Stop the running service\n\nUsage: brimvale-host-service stop [OPTIONS]\n\n"
                               "Options:\n      --headless           SCM-mode flag."))
      << stop;
}

}  // namespace
}  // namespace brimvale::host_service::win
