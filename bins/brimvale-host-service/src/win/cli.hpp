#pragma once
// The command line of brimvale-host-service: two global launch flags, five subcommands,
// help at every level and the version at the top. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace brimvale::host_service::win {

inline constexpr std::string_view kProgramName = "brimvale-host-service";
inline constexpr std::string_view kProgramAbout = "Brimvale host service";
inline constexpr std::uint64_t kDefaultSmokeSecs = 10;
// Exit status of a command line the parser refuses.
inline constexpr int kCliUsageErrorStatus = 2;

struct Install {
  bool headless = false;
  bool clone = false;
  bool use_capture_agent = false;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Debug {
  bool spawn_agent = false;
  bool headless_smoke = false;
  std::uint64_t smoke_secs = kDefaultSmokeSecs;
  bool headless = false;
  bool input_smoke = false;
  bool operator==(const Debug&) const = default;
};

using CliCommand = std::variant<Install, Uninstall, Start, Stop, Debug>;

struct Cli {
  std::optional<CliCommand> command;  // absent: the service run
  bool headless = false;
  bool use_capture_agent = false;
  bool operator==(const Cli&) const = default;
};

// A command line that ends before anything runs: help or version text for standard
// output (status 0), or the parser's error for standard error (kCliUsageErrorStatus).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace brimvale::host_service::win
