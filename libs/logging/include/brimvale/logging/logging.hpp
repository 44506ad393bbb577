#pragma once
// Structured log lines, the same layout in every program and every destination:
//
//   2026-01-31T08:15:02.123456Z  INFO brimvale_host_service::win: service_main entered headless=false args_count=1
//
// UTC time with six fractional digits, the level right-aligned in five columns,
// the target (a module path), ": ", the message, then each field as " name=value".
// A line is always one line: control characters in the message and the field values
// (line feeds, carriage returns, ESC, the other C0 and C1 controls, DEL) are written
// escaped (\n, \r, \t, \0, \u{1b}), bytes that are not UTF-8 as \xhh; the
// texts themselves (an error's description) are not changed.
// One process-wide subscriber (a filter and its outputs) is installed once at
// start-up. A line logged before that, or below the most verbose level of every
// directive, costs one atomic load; one filtered out by its target, a short lock.
//
// Writing a line:
//   BV_LOG_INFO("brimvale_host_service::win", "service_main entered",
//               log::field("headless", headless), log::field("args_count", n));
// Field expressions are evaluated only when the line passes the filter.

#include "brimvale/rolling_log/rolling_log_writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// The environment variable holding the filter directives.
inline constexpr const char* kFilterEnvVar = "BRIMVALE_LOG";
// The environment variable that, set to a non-empty value, turns the console's colours off.
inline constexpr const char* kNoColourEnvVar = "NO_COLOR";

// The two variables that steer logging, as the program's main read them from its environment
// (logging itself never reads the process environment). Unset: nullopt.
struct LogVariables {
  std::optional<std::string> filter;     // BRIMVALE_LOG
  std::optional<std::string> no_colour;  // NO_COLOR
};

// Which lines pass: comma-separated directives, each a level ("debug") or
// target=level ("brimvale_host_service::win=trace"); levels trace, debug, info,
// warn, error, off in any letter case. A target directive covers that module
// path and every path below it ("a" covers "a" and "a::b", not "ab"); the most
// specific one wins, a later duplicate replaces an earlier one. Targets that no
// directive covers get the last bare level, or nothing when there is none.
class Filter {
 public:
  // Everything at `level` and above, whatever the target.
  explicit Filter(Level level = Level::Info) : default_level_(level) {}

  // nullopt when the text is not a list of valid directives (or holds none).
  static std::optional<Filter> try_parse(std::string_view directives);
  // Throws brimvale::Error when the text does not parse.
  static Filter parse(std::string_view directives);
  // The directives of BRIMVALE_LOG as `vars` hold them; `fallback` (which must parse) when
  // the variable is unset, empty or does not parse.
  static Filter from_variables(const LogVariables& vars, std::string_view fallback = "info");

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any target may log at (Off when none may).
  Level most_verbose() const noexcept;

 private:
  Level default_level_;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

// ---- fields ----

// One " name=value" of a line, its value already rendered.
struct Field {
  std::string_view name;  // must outlive the log call (a literal in practice)
  std::string value;
};

// Text in double quotes with the escapes of a recorded debug value:
// \" \\ \n \r \t \0, other control and invisible format characters as \u{hex};
// bytes that are not UTF-8 become U+FFFD.
std::string quote_debug(std::string_view text);
// A float as a debug value prints it: shortest round trip, "1.0", "1e16", "NaN", "inf".
std::string format_debug_float(double value);
std::string format_debug_float(float value);

inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }

template <class T>
concept LoggedInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
    !std::same_as<T, char32_t>;

template <LoggedInteger T>
Field field(std::string_view name, T value) {
  return {name, fmt::to_string(value)};
}
template <std::floating_point T>
Field field(std::string_view name, T value) {
  if constexpr (std::same_as<T, float>) {
    return {name, format_debug_float(value)};
  } else {
    return {name, format_debug_float(static_cast<double>(value))};
  }
}
// Text recorded as a debug value: in double quotes, escaped (see quote_debug).
inline Field field(std::string_view name, std::string_view text) { return {name, quote_debug(text)}; }
inline Field field(std::string_view name, const char* text) { return {name, quote_debug(text)}; }
Field field(std::string_view name, char) = delete;  // say quoted() or display()

// Explicitly quoted text, the same as field() with text.
inline Field quoted(std::string_view name, std::string_view text) { return {name, quote_debug(text)}; }
// Any value fmt can format, written as it formats (no quotes, no escapes):
// enum names, paths shown as plain text, "Ok(())".
template <class T>
Field display(std::string_view name, const T& value) {
  return {name, fmt::format("{}", value)};
}
// The error with its causes, "context: cause: cause", unquoted. For the outermost
// text alone, display(name, e.what()).
Field error_field(std::string_view name, const std::exception& e);
Field error_field(std::string_view name, const std::exception_ptr& e);

// ---- secrets kept out of lines ----

// What a registered secret becomes in a line.
inline constexpr std::string_view kHiddenText = "<hidden>";
// Shorter values (blanks around them not counted) are not registered: masking
// them would mangle ordinary text.
inline constexpr std::size_t kShortestSecret = 4;

// Registers a value (an install token, a credential, a password) that no line may
// show: from now on every occurrence in a line's message and field values, as it
// is or as a quoted field writes it, becomes kHiddenText, whatever the output.
// Counted: each add_secret is undone by one remove_secret of the same value.
// Thread-safe; a line costs one atomic load more while nothing is registered.
void add_secret(std::string_view value);
void remove_secret(std::string_view value) noexcept;

// A value registered for as long as the handle lives.
class SecretMask {
 public:
  SecretMask() = default;
  explicit SecretMask(std::string_view value) : value_(value) { add_secret(value_); }
  SecretMask(SecretMask&& other) noexcept : value_(std::exchange(other.value_, {})) {}
  SecretMask& operator=(SecretMask&& other) noexcept {
    if (this != &other) {
      release();
      value_ = std::exchange(other.value_, {});
    }
    return *this;
  }
  ~SecretMask() { release(); }

 private:
  void release() noexcept {
    if (!value_.empty()) remove_secret(value_);
    value_.clear();
  }
  std::string value_;
};

// The text with every registered secret replaced by kHiddenText.
std::string hide_secrets(std::string_view text);

// A URL, or a text holding URLs (an error's description), as a line may show it:
// every URL without its user:password@ part ("https://user:pw@host/x" ->
// "https://host/x"); anything else unchanged.
std::string url_for_log(std::string_view text);

// ---- lines ----

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// The whole line, line feed included; with `colour`, the ANSI colours of a
// terminal (dimmed time and target, coloured level, italic field names); without
// `show_target`, the target and its ": " are left out ("... INFO msg k=v").
// Registered secrets in the message and field values are hidden, and their control
// characters escaped.
std::string format_line(const Record& record, bool colour, bool show_target = true);

// Whether a line of this level and target passes the current subscriber.
// Thread-safe; one atomic load when the level is filtered out everywhere.
bool enabled(Level level, std::string_view target) noexcept;
// Formats and writes one line to every output of the current subscriber when it
// passes the filter. Thread-safe; never throws (a failed file write is reported
// on standard error and the line is lost).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

// The same with the fields in a span.
void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept;

// ---- lines of a loaded module ----

// A program's logging as two plain functions, for a module it loads (dlopen) that carries a
// copy of this library of its own: that copy, relayed, hands every line to the program's
// logging, so the module's lines pass the program's filter and reach its outputs (and its
// tests' captures) as the program's own lines do.
struct Relay {
  bool (*enabled)(Level level, std::string_view target) noexcept = nullptr;
  void (*emit)(Level level, std::string_view target, std::string_view message,
               std::span<const Field> fields) noexcept = nullptr;
};

// This copy's own logging (its enabled and emit_fields), for handing to a module.
Relay relay_of_this_copy() noexcept;
// From now on enabled() and emit() of this copy answer through `relay` instead of a
// subscriber of its own; a relay with a function missing ends the relaying. Called by a
// module when it is handed its program's logging; any thread.
void relay_to(const Relay& relay) noexcept;

// ---- set-up ----

using Clock = rolling_log::Clock;

enum class Colour {
  Always,
  Never,
};
bool use_colour(Colour colour);
// Coloured unless NO_COLOR is set to a non-empty value in `vars`.
Colour console_colour(const LogVariables& vars);

struct Outputs {
  bool console = false;  // standard output, one whole line per write
  Colour console_colour = Colour::Never;
  // The console lines go to standard error instead (for programs whose standard output
  // carries their own results).
  bool console_to_stderr = false;
  // The rolling log file, without colour, one whole line under the writer's lock.
  std::shared_ptr<rolling_log::RollingLogWriter> file;
  // false: the lines of every output leave out the target (programs whose own log
  // needs no module path).
  bool show_target = true;
};

// Installs the process-wide subscriber. Returns false, changing nothing, when one is
// installed already. `clock` defaults to the system clock.
bool install(Filter filter, Outputs outputs, Clock clock = {});

// Console logging on standard output with the filter of BRIMVALE_LOG and colours
// unless NO_COLOR is non-empty, both as `vars` hold them. A second call, or a call after
// another install, changes nothing.
void init_console_logging(const LogVariables& vars);
// The same with a given filter and colour mode; false when a subscriber is installed already.
bool install_console_logging(Filter filter, Colour colour);

// Creates the live file's folder with its parents, opens the live file for
// appending, and builds the rolling log writer on it (which prunes once).
// Throws brimvale::Error when the folder or the file cannot be had.
std::shared_ptr<rolling_log::RollingLogWriter> open_rolling_log(
    const std::filesystem::path& live_path, std::string_view base_name,
    const rolling_log::Limits& limits, Clock clock = {});

// File logging: open_rolling_log, then install the file as the only output with
// `filter`. Throws brimvale::Error when the folder or the file cannot be had, so
// the caller can fall back to the console; when a subscriber is installed
// already, the new one is dropped silently.
void init_file_logging(const std::filesystem::path& live_path, std::string_view base_name,
                       const rolling_log::Limits& limits, const Filter& filter);

// For tests: while alive, every line logged in the process goes through this capture's filter into its buffer instead of
// the installed subscriber; the previous state comes back on destruction.
// Captures nest. Thread-safe.
class CaptureLogs {
 public:
  CaptureLogs();  // everything, system clock, no colour
  explicit CaptureLogs(Filter filter, Clock clock = {}, bool colour = false);
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;
  ~CaptureLogs();

  // The lines so far, each without its line feed.
  std::vector<std::string> lines() const;
  // Everything written so far, line feeds included.
  std::string text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::log

// Log-call macros: the target should be a constant module path. Fields follow the
// message: BV_LOG_WARN("brimvale_host_service::win::heartbeat", "heartbeat failed",
//                      brimvale::log::error_field("error", e));
#define BV_LOG(level, target, message, ...)                                            \
  do {                                                                                 \
    const ::brimvale::log::Level bv_log_level_ = (level);                              \
    const ::std::string_view bv_log_target_ = (target);                                \
    if (::brimvale::log::enabled(bv_log_level_, bv_log_target_)) {                     \
      ::brimvale::log::emit(bv_log_level_, bv_log_target_, (message), {__VA_ARGS__}); \
    }                                                                                  \
  } while (false)

#define BV_LOG_TRACE(target, ...) BV_LOG(::brimvale::log::Level::Trace, target, __VA_ARGS__)
#define BV_LOG_DEBUG(target, ...) BV_LOG(::brimvale::log::Level::Debug, target, __VA_ARGS__)
#define BV_LOG_INFO(target, ...) BV_LOG(::brimvale::log::Level::Info, target, __VA_ARGS__)
#define BV_LOG_WARN(target, ...) BV_LOG(::brimvale::log::Level::Warn, target, __VA_ARGS__)
#define BV_LOG_ERROR(target, ...) BV_LOG(::brimvale::log::Level::Error, target, __VA_ARGS__)
