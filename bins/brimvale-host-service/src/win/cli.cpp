#include "win/cli.hpp"

#include "version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace brimvale::host_service::win {
namespace {

// ---- help texts ----

constexpr std::string_view kHelpT1 =
    R"txt(SCM-mode flag. SCM passes the launch arguments we recorded at install time straight back into our process — so when the service was installed with `brimvale-host-service install --headless`, the binary is started as `brimvale-host-service.exe --headless` (no subcommand). The command-line parser has to accept the flag at the top level for that path to work. In CLI mode (with a subcommand) it's ignored — use the subcommand's own `--headless` flag for Install / Debug)txt";
constexpr std::string_view kHelpT2 =
    R"txt(v51 broker mode: spawn `brimvale-capture-agent.exe` into the active console session's Default desktop, with a SYSTEM- token fallback so capture works pre-logon. Same SCM-bridge story as `--headless` — the Install command writes this flag into the recorded ImagePath so service-mode start sees it through the binary's argv)txt";
constexpr std::string_view kHelpT2Long =
    R"txt(Post-Phase-B (host-session consolidation, 2026-05-14) every spawn path routes to brimvale-capture-agent; host-agent was deleted when its orchestration moved into `crates/host-session`. The flag is kept for backward- compat with installs already in the field — the alternate SpawnMode arms now also target brimvale-capture-agent (see `bins/brimvale-host-service/src/win/spawn::supervise_agent`).)txt";
constexpr std::string_view kHelpI1 =
    R"txt(G2.2b: install in headless mode. Adds `--headless` to the SCM-recorded launch arguments so the service runs in-process capture+encode (no host-agent), suitable for cloud VMs with no logged-in user. The same binary can also serve agent-driven sessions afterwards if `Uninstall` + reinstall without the flag)txt";
constexpr std::string_view kHelpI2 =
    R"txt(v50: choose the IDD layout strategy when `--headless` is set. Default (no `--clone`) calls `set_as_persistent_primary` — IDD becomes primary at (0, 0) and other monitors shift right. Right for cloud VMs with no interactive user. With `--clone`, calls `clone_to_primary_persistent` — IDD shares the existing primary's source mode, monitors stay where the user arranged them. Right for workstations with a real user. Both write to the display database via `SDC_SAVE_TO_DATABASE`, so the chosen layout survives reboot)txt";
constexpr std::string_view kHelpI2Long =
    R"txt(Ignored if `--headless` is not set.)txt";
constexpr std::string_view kHelpI3 =
    R"txt(v51: install in capture-agent broker mode. Adds `--use-capture-agent` to the SCM-recorded launch args so service-mode start uses `SpawnMode::CaptureAgentBroker` — spawns `brimvale-capture-agent.exe` (lean, focused) into the active console session's Default desktop, with a SYSTEM-token fallback so capture works pre-logon (M0''-validated BitBlt path))txt";
constexpr std::string_view kHelpI3Long =
    R"txt(Right for workstation deployments. Cloud VMs continue using the existing user-session agent path with auto-logon. Mutually compatible with `--headless` — headless gates the in-process IDD capture and the SDC_SAVE_TO_DATABASE hook; v51 broker chooses the agent shape. Both can be set, in which case the service prefers the agent path when available.)txt";
constexpr std::string_view kHelpD1 =
    R"txt(Auto-spawn the agent in the current session via plain CreateProcess. Without this flag the operator runs `brimvale-capture-agent.exe` manually in another shell. With it, the service supervises the agent the same way it would in production — but using the foreground session, since debug mode lacks SE_TCB_NAME for cross-session spawning. Convenient for the service ↔ agent integration test loop)txt";
constexpr std::string_view kHelpD2 =
    R"txt(G2.2a smoke test: skip the SCM body entirely; instead, open WinIddCapture + Encoder directly in this process, run for `--smoke-secs` seconds, and log frame / encoder stats. Validates that the IDD capture + encode pipeline works from a session-0 / SYSTEM context with no host-agent and no logged-in user — the headless cloud VM scenario Sprint G2 is targeting)txt";
constexpr std::string_view kHelpD3 =
    R"txt(How long the headless-smoke run lasts. Ignored unless `--headless-smoke` is set. Default 10s — long enough to see a keyframe + a handful of P-frames at 60 fps, short enough that a wedged pipeline gives up quickly)txt";
constexpr std::string_view kHelpD4 =
    R"txt(G2.2b: skip the agent supervisor + agent-IPC pipe entirely; run the headless session loop instead. For dev iteration of the no-user-logged-in flow without SCM round-trips. Equivalent at runtime to what `brimvale-host-service install --headless` then `brimvale-host-service start` produces)txt";
constexpr std::string_view kHelpD5 =
    R"txt(Path B integration smoke: bypass conductor + relay + agent entirely. Initialise the new input dispatcher, read InputEvent JSON one-per-line from stdin, forward through the dispatcher. Validates that brimvale-host-service's win/input integration of brimvale-input-dispatcher actually works inside brimvale-host-service (independent of the standalone orchestrator validation). Exits on stdin EOF)txt";

constexpr std::string_view kAboutInstall = "Register the service with the SCM. Idempotent";
constexpr std::string_view kAboutUninstall = "Unregister the service from the SCM";
constexpr std::string_view kAboutStart = "Start the registered service";
constexpr std::string_view kAboutStop = "Stop the running service";
constexpr std::string_view kAboutDebug =
    "Run the service body in the foreground (no SCM). For dev. Logs to stderr, exits on Ctrl-C. Useful for "
    "iterating without round-tripping through the SCM each time";
constexpr std::string_view kAboutHelp = "Print this message or the help of the given subcommand(s)";

// ---- the definition ----

struct OptionDef {
  std::string_view id;          // the field it fills; shared ids are what make a flag global
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view long_paragraph;  // empty when there is no long help
  std::string_view default_text;    // shown in help for options with a value
  bool global = false;
};

struct CommandDef {
  std::string_view name;  // empty for the top level
  std::string_view about;
  std::vector<OptionDef> options;  // own options first, then the copied globals
};

constexpr std::string_view kIdHeadless = "headless";
constexpr std::string_view kIdUseCaptureAgent = "use_capture_agent";
constexpr std::string_view kIdSmokeSecs = "smoke_secs";

std::string long_name(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return "--" + out;
}

std::vector<CommandDef> build_definition() {
  const std::vector<OptionDef> globals = {
      {kIdHeadless, {}, kHelpT1, {}, {}, true},
      {kIdUseCaptureAgent, {}, kHelpT2, kHelpT2Long, {}, true},
  };
  std::vector<CommandDef> defs = {
      {{}, kProgramAbout, globals},
      {"install",
       kAboutInstall,
       {{kIdHeadless, {}, kHelpI1, {}, {}},
        {"clone", {}, kHelpI2, kHelpI2Long, {}},
        {kIdUseCaptureAgent, {}, kHelpI3, kHelpI3Long, {}}}},
      {"uninstall", kAboutUninstall, {}},
      {"start", kAboutStart, {}},
      {"stop", kAboutStop, {}},
      {"debug",
       kAboutDebug,
       {{"spawn_agent", {}, kHelpD1, {}, {}},
        {"headless_smoke", {}, kHelpD2, {}, {}},
        {kIdSmokeSecs, "SMOKE_SECS", kHelpD3, {}, "10"},
        {kIdHeadless, {}, kHelpD4, {}, {}},
        {"input_smoke", {}, kHelpD5, {}, {}}}},
  };
  // A global flag reaches every subcommand that has no argument of the same id.
  for (std::size_t i = 1; i < defs.size(); ++i) {
    for (const auto& g : globals) {
      const bool own = std::any_of(defs[i].options.begin(), defs[i].options.end(),
                                   [&](const OptionDef& o) { return o.id == g.id; });
      if (!own) defs[i].options.push_back(g);
    }
  }
  return defs;
}

const std::vector<CommandDef>& definition() {
  static const std::vector<CommandDef> defs = build_definition();
  return defs;
}

const CommandDef* find_subcommand(std::string_view name) {
  for (std::size_t i = 1; i < definition().size(); ++i) {
    if (definition()[i].name == name) return &definition()[i];
  }
  return nullptr;
}

// ---- help ----

std::string usage_line(const CommandDef& cmd) {
  if (cmd.name.empty()) return fmt::format("Usage: {} [OPTIONS] [COMMAND]", kProgramName);
  return fmt::format("Usage: {} {} [OPTIONS]", kProgramName, cmd.name);
}

std::string option_left(const OptionDef& o) {
  auto left = "      " + long_name(o.id);
  if (!o.value_name.empty()) left += fmt::format(" <{}>", o.value_name);
  return left;
}

bool has_long_help(const CommandDef& cmd) {
  return std::any_of(cmd.options.begin(), cmd.options.end(),
                     [](const OptionDef& o) { return !o.long_paragraph.empty(); });
}

// Writes each line of text indented; empty lines stay empty.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string help_text(const CommandDef& cmd, bool long_form) {
  struct Row {
    std::string left;
    std::string short_help;
    std::string long_help;
  };
  std::vector<Row> rows;
  for (const auto& o : cmd.options) {
    Row row{option_left(o), std::string(o.help), std::string(o.help)};
    if (!o.long_paragraph.empty()) row.long_help = fmt::format("{}.\n\n{}", o.help, o.long_paragraph);
    if (!o.default_text.empty()) {
      row.short_help += fmt::format(" [default: {}]", o.default_text);
      row.long_help += fmt::format("\n\n[default: {}]", o.default_text);
    }
    rows.push_back(std::move(row));
  }
  if (has_long_help(cmd)) {
    rows.push_back({"  -h, --help", "Print help (see more with '--help')", "Print help (see a summary with '-h')"});
  } else {
    rows.push_back({"  -h, --help", "Print help", "Print help"});
  }
  if (cmd.name.empty()) rows.push_back({"  -V, --version", "Print version", "Print version"});

  std::string out = fmt::format("{}\n\n{}\n\n", cmd.about, usage_line(cmd));
  if (cmd.name.empty()) {
    out += "Commands:\n";
    std::size_t width = 4;  // "help"
    for (std::size_t i = 1; i < definition().size(); ++i) width = std::max(width, definition()[i].name.size());
    for (std::size_t i = 1; i < definition().size(); ++i) {
      out += fmt::format("  {:<{}}  {}\n", definition()[i].name, width, definition()[i].about);
    }
    out += fmt::format("  {:<{}}  {}\n\n", "help", width, kAboutHelp);
  }
  out += "Options:\n";
  if (long_form) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows[i].left + '\n';
      append_indented(out, rows[i].long_help, "          ");
    }
  } else {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    for (const auto& r : rows) out += fmt::format("{:<{}}  {}\n", r.left, width, r.short_help);
  }
  return out;
}

// ---- parsing ----

CliExit help_exit(const CommandDef& cmd, bool long_form) { return CliExit{0, help_text(cmd, long_form), {}}; }

CliExit error_exit(std::string_view message, const CommandDef* usage_of) {
  std::string err = fmt::format("error: {}\n\n", message);
  if (usage_of) err += usage_line(*usage_of) + "\n\n";
  err += "For more information, try '--help'.\n";
  return CliExit{kCliUsageErrorStatus, {}, std::move(err)};
}

// A u64 in decimal, as the standard parser of the integer type takes it (an optional
// leading '+'); the error says why not.
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string("invalid digit found in string");
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::string("invalid digit found in string");
  return value;
}

// A token that the parser reads as an option rather than a value.
bool looks_like_option(std::string_view token) {
  if (token.size() < 2 || token.front() != '-') return false;
  return !(token[1] >= '0' && token[1] <= '9');
}

struct LevelValues {
  std::map<std::string_view, bool, std::less<>> flags;  // only those given
  std::optional<std::uint64_t> smoke_secs;
};

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  const CommandDef* level = &definition()[0];
  const CommandDef* sub = nullptr;
  LevelValues top_values;
  LevelValues sub_values;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view token = args[i];
    auto& values = sub ? sub_values : top_values;
    if (!options_ended && token == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && token.starts_with("--")) {
      const auto eq = token.find('=');
      const auto name = token.substr(0, eq);
      const bool has_value = eq != std::string_view::npos;
      const std::string_view attached = has_value ? token.substr(eq + 1) : std::string_view();
      if (name == "--help" || (name == "--version" && !sub)) {
        if (has_value) {
          return error_exit(fmt::format("unexpected value '{}' for '{}' found; no more were expected", attached, name),
                            level);
        }
        if (name == "--help") return help_exit(*level, true);
        return CliExit{0, fmt::format("{} {}\n", kProgramName, kVersion), {}};
      }
      const auto it = std::find_if(level->options.begin(), level->options.end(),
                                   [&](const OptionDef& o) { return long_name(o.id) == name; });
      if (it == level->options.end()) {
        return error_exit(fmt::format("unexpected argument '{}' found", token), level);
      }
      const auto display = option_left(*it).substr(6);
      if (it->value_name.empty()) {
        if (has_value) {
          return error_exit(
              fmt::format("unexpected value '{}' for '{}' found; no more were expected", attached, display), level);
        }
        if (!values.flags.emplace(it->id, true).second) {
          return error_exit(fmt::format("the argument '{}' cannot be used multiple times", display), level);
        }
        continue;
      }
      if (values.smoke_secs) {
        return error_exit(fmt::format("the argument '{}' cannot be used multiple times", display), level);
      }
      std::string_view value;
      if (has_value) {
        value = attached;
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        value = args[++i];
      } else {
        return error_exit(fmt::format("a value is required for '{}' but none was supplied", display), nullptr);
      }
      auto parsed = parse_u64(value);
      if (auto* why = std::get_if<std::string>(&parsed)) {
        return error_exit(fmt::format("invalid value '{}' for '{}': {}", value, display, *why), nullptr);
      }
      values.smoke_secs = std::get<std::uint64_t>(parsed);
      continue;
    }
    if (!options_ended && (token == "-h" || (token == "-V" && !sub))) {
      if (token == "-h") return help_exit(*level, false);
      return CliExit{0, fmt::format("{} {}\n", kProgramName, kVersion), {}};
    }
    if (!options_ended && looks_like_option(token)) {
      return error_exit(fmt::format("unexpected argument '{}' found", token), level);
    }
    if (sub || options_ended) return error_exit(fmt::format("unexpected argument '{}' found", token), level);
    if (token == "help") {
      // `help` alone, or `help <subcommand>`: that level's full help.
      if (i + 1 == args.size()) return help_exit(definition()[0], true);
      const auto* target = find_subcommand(args[i + 1]);
      if (!target) return error_exit(fmt::format("unrecognized subcommand '{}'", args[i + 1]), nullptr);
      if (i + 2 < args.size()) {
        return error_exit(fmt::format("unexpected argument '{}' found", args[i + 2]), nullptr);
      }
      return help_exit(*target, true);
    }
    sub = find_subcommand(token);
    if (!sub) return error_exit(fmt::format("unrecognized subcommand '{}'", token), level);
    level = sub;
  }

  // Each global id takes the strongest value found from the top to the chosen subcommand
  // (given beats the default), written to both levels.
  const auto global_value = [&](std::string_view id) {
    return top_values.flags.contains(id) || sub_values.flags.contains(id);
  };
  const auto flag = [&](std::string_view id) { return sub_values.flags.contains(id); };
  const bool headless = global_value(kIdHeadless);
  const bool use_capture_agent = global_value(kIdUseCaptureAgent);
  const auto command = [&]() -> std::optional<CliCommand> {
    if (!sub) return std::nullopt;
    if (sub->name == "install") return Install{headless, flag("clone"), use_capture_agent};
    if (sub->name == "uninstall") return Uninstall{};
    if (sub->name == "start") return Start{};
    if (sub->name == "stop") return Stop{};
    return Debug{flag("spawn_agent"), flag("headless_smoke"), sub_values.smoke_secs.value_or(kDefaultSmokeSecs),
                 headless, flag("input_smoke")};
  };
  return Cli{command(), headless, use_capture_agent};
}

}  // namespace brimvale::host_service::win
