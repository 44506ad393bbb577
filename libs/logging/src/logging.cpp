#include "brimvale/logging/logging.hpp"
#include "brimvale/base/text_forms.hpp"

#include "brimvale/base/error.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace brimvale::log {
namespace {

using std::chrono::system_clock;

// ---- filter directives ----

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// `target` is `prefix` or a module path below it.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// ---- line layout ----

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDimmed = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

void append_time(std::string& out, system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

// Appends outside text so that it stays within its line and cannot steer a terminal: line
// feed, carriage return, tab and NUL as \n \r \t \0, every other control character (C0, DEL,
// C1) as \u{hex}, a byte that is not UTF-8 as \xhh; everything else unchanged.
void append_line_safe(std::string& out, std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7F;
  });
  if (plain) {
    out += text;
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> cp = decode_utf8(text, i);
    if (!cp) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (*cp) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(*cp));
    } else {
      out += text.substr(start, i - start);
    }
  }
}

void append_painted(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

// ---- registered secrets ----

struct Secret {
  std::string value;
  int count = 0;
};

struct SecretRegister {
  std::mutex mutex;
  std::vector<Secret> secrets;
  // What a line is searched for: each value and its quoted-field form, longest first;
  // replaced whole under the mutex, read without it through a copy of the pointer.
  std::shared_ptr<const std::vector<std::string>> patterns;
  std::atomic<bool> any{false};
};

SecretRegister& secret_register() {
  static SecretRegister* r = new SecretRegister();  // outlives every static that may log at exit
  return *r;
}

void rebuild_patterns_locked(SecretRegister& r) {
  auto patterns = std::make_shared<std::vector<std::string>>();
  for (const auto& secret : r.secrets) {
    patterns->push_back(secret.value);
    // A quoted field escapes some bytes; the escaped form is what its line holds.
    const std::string quoted = debug_quote(secret.value);
    std::string inner = quoted.substr(1, quoted.size() - 2);
    if (inner != secret.value) patterns->push_back(std::move(inner));
  }
  std::sort(patterns->begin(), patterns->end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  r.any.store(!patterns->empty(), std::memory_order_release);
  r.patterns = std::move(patterns);
}

std::shared_ptr<const std::vector<std::string>> current_patterns() {
  auto& r = secret_register();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(r.mutex);
  return r.patterns;
}

void hide_in(std::string& text, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at)) {
      text.replace(at, pattern.size(), kHiddenText);
      at += kHiddenText.size();
    }
  }
}

// ---- outputs and the process-wide subscriber ----

class Output {
 public:
  explicit Output(bool colour) : colour_(colour) {}
  virtual ~Output() = default;
  bool colour() const noexcept { return colour_; }
  virtual void write(std::string_view line) = 0;

 private:
  bool colour_;
};

class ConsoleOutput final : public Output {
 public:
  ConsoleOutput(bool colour, std::FILE* stream) : Output(colour), stream_(stream) {}
  void write(std::string_view line) override {
    // One locked write per line; a missing standard stream drops it silently.
    static std::mutex console_mutex;
    std::lock_guard lock(console_mutex);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::shared_ptr<rolling_log::RollingLogWriter> writer)
      : Output(false), writer_(std::move(writer)) {}
  void write(std::string_view line) override {
    try {
      writer_->write_line(line);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log line lost: writing %s failed: %s\n",
                   writer_->live_path().c_str(), e.what());
    }
  }

 private:
  std::shared_ptr<rolling_log::RollingLogWriter> writer_;
};

struct Subscriber {
  Filter filter;
  Clock clock;
  bool show_target = true;
  std::vector<std::unique_ptr<Output>> outputs;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Subscriber> installed;              // set once, never replaced
  std::vector<std::shared_ptr<const Subscriber>> captures;  // innermost last
  // The most verbose level of the current subscriber; Off while there is none.
  std::atomic<int> threshold{static_cast<int>(Level::Off)};
  // Set in a module's copy of this library: the program's logging, which takes every line.
  std::atomic<decltype(Relay::enabled)> relay_enabled{nullptr};
  std::atomic<decltype(Relay::emit)> relay_emit{nullptr};
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that may log at exit
  return *r;
}

std::shared_ptr<const Subscriber> current_locked(Registry& r) {
  return r.captures.empty() ? r.installed : r.captures.back();
}

// Sets the threshold for the state as it is now: every level while relayed (the program's
// filter decides), else the current subscriber's most verbose level, Off while there is none.
void refresh_threshold_locked(Registry& r) {
  const auto now_current = current_locked(r);
  const bool relayed = r.relay_enabled.load(std::memory_order_relaxed) != nullptr;
  r.threshold.store(static_cast<int>(relayed       ? Level::Trace
                                     : now_current ? now_current->filter.most_verbose()
                                                   : Level::Off));
}

std::shared_ptr<const Subscriber> current() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return current_locked(r);
}

}  // namespace

// ---- Filter ----

std::optional<Filter> Filter::try_parse(std::string_view directives) {
  Filter filter(Level::Off);
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const auto directive = trim(directives.substr(0, comma));
    if (!directive.empty()) {
      any = true;
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        const auto target = trim(directive.substr(0, eq));
        const auto level = parse_level(trim(directive.substr(eq + 1)));
        if (!level || !is_valid_target(target)) return std::nullopt;
        auto it = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                               [&](const auto& t) { return t.first == target; });
        if (it != filter.targets_.end()) {
          it->second = *level;
        } else {
          filter.targets_.emplace_back(std::string(target), *level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

Filter Filter::parse(std::string_view directives) {
  auto filter = try_parse(directives);
  if (!filter) throw Error(fmt::format("invalid log filter \"{}\"", directives));
  return std::move(*filter);
}

Filter Filter::from_variables(const LogVariables& vars, std::string_view fallback) {
  if (vars.filter) {
    if (auto filter = try_parse(*vars.filter)) return std::move(*filter);
  }
  return parse(fallback);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  Level threshold = default_level_;
  for (const auto& [prefix, directive_level] : targets_) {
    if (covers(prefix, target)) {
      threshold = directive_level;
      break;
    }
  }
  return threshold != Level::Off && level >= threshold;
}

Level Filter::most_verbose() const noexcept {
  Level most = default_level_;
  for (const auto& [target, level] : targets_) most = std::min(most, level);
  return most;
}

// ---- fields ----

std::string quote_debug(std::string_view text) { return debug_quote(text); }

std::string format_debug_float(double value) { return format_float_debug(value); }
std::string format_debug_float(float value) { return format_float_debug(value); }

Field error_field(std::string_view name, const std::exception& e) { return {name, describe(e)}; }
Field error_field(std::string_view name, const std::exception_ptr& e) { return {name, describe(e)}; }

// ---- secrets ----

// Blanks around a value do not count towards its length: a run of spaces is no secret.
bool too_short_to_hide(std::string_view value) {
  return trim(value).size() < kShortestSecret;
}

void add_secret(std::string_view value) {
  if (too_short_to_hide(value)) return;
  auto& r = secret_register();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.secrets.begin(), r.secrets.end(), [&](const Secret& s) { return s.value == value; });
  if (it != r.secrets.end()) {
    ++it->count;
    return;
  }
  r.secrets.push_back(Secret{std::string(value), 1});
  rebuild_patterns_locked(r);
}

void remove_secret(std::string_view value) noexcept {
  if (too_short_to_hide(value)) return;
  auto& r = secret_register();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.secrets.begin(), r.secrets.end(), [&](const Secret& s) { return s.value == value; });
  if (it == r.secrets.end() || --it->count > 0) return;
  r.secrets.erase(it);
  try {
    rebuild_patterns_locked(r);
  } catch (...) {
    // Out of memory: the old patterns stay, hiding one value too many.
  }
}

std::string hide_secrets(std::string_view text) {
  std::string out(text);
  if (const auto patterns = current_patterns()) hide_in(out, *patterns);
  return out;
}

std::string url_for_log(std::string_view text) {
  // Each authority follows "scheme://" (or "//" at the start) and ends at the path, query or
  // fragment, or where the URL ends within the text. A "://" inside it starts another URL
  // whose authority is part of this one: its user:password@ goes with everything before it,
  // so a URL starting in another's authority keeps no credentials either.
  const auto authority_end = [text](std::size_t at) {
    for (;;) {
      at = std::min(text.find_first_of("/?#\"' \t\r\n<>", at), text.size());
      if (at == text.size() || text[at] != '/' || at == 0 || text[at - 1] != ':' ||
          text.substr(at, 2) != "//") {
        return at;
      }
      at += 2;
    }
  };
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t start;
    if (from == 0 && text.starts_with("//")) {
      start = 2;
    } else if (const auto sep = text.find("://", from); sep != std::string_view::npos) {
      start = sep + 3;
    } else {
      break;
    }
    const auto end = authority_end(start);
    const auto at = text.substr(start, end - start).rfind('@');
    out += text.substr(from, start - from);
    const std::size_t host = at == std::string_view::npos ? start : start + at + 1;
    out += text.substr(host, end - host);
    from = end;
  }
  out += text.substr(from);
  return out;
}

// ---- lines ----

std::string format_line(const Record& record, bool colour, bool show_target) {
  std::string out;
  out.reserve(64 + record.target.size() + record.message.size() + 24 * record.fields.size());
  if (colour) out += kDimmed;
  append_time(out, record.time);
  if (colour) out += kReset;
  out += ' ';
  append_painted(out, level_colour(record.level), padded_level(record.level), colour);
  out += ' ';
  if (show_target) {
    append_painted(out, kDimmed, record.target, colour);
    append_painted(out, kDimmed, ":", colour);
    out += ' ';
  }
  const auto patterns = current_patterns();
  // Secrets are hidden in the text as given, then the text is made safe for its line.
  const auto append_shown = [&](std::string_view text) {
    if (!patterns) {
      append_line_safe(out, text);
      return;
    }
    std::string shown(text);
    hide_in(shown, *patterns);
    append_line_safe(out, shown);
  };
  append_shown(record.message);
  bool separate = !record.message.empty();
  for (const auto& f : record.fields) {
    if (separate) out += ' ';
    separate = true;
    append_painted(out, kItalic, f.name, colour);
    append_painted(out, kDimmed, "=", colour);
    append_shown(f.value);
  }
  out += '\n';
  return out;
}

bool enabled(Level level, std::string_view target) noexcept {
  auto& r = registry();
  if (static_cast<int>(level) < r.threshold.load(std::memory_order_relaxed)) return false;
  if (const auto relayed = r.relay_enabled.load(std::memory_order_acquire)) return relayed(level, target);
  const auto subscriber = current();
  return subscriber && subscriber->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  emit_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept {
  if (const auto relayed = registry().relay_emit.load(std::memory_order_acquire)) {
    relayed(level, target, message, fields);
    return;
  }
  try {
    const auto subscriber = current();
    if (!subscriber || !subscriber->filter.enabled(level, target)) return;
    const Record record{subscriber->clock ? subscriber->clock() : system_clock::now(), level,
                        target, message, fields};
    std::optional<std::string> plain;
    std::optional<std::string> coloured;
    for (const auto& output : subscriber->outputs) {
      auto& line = output->colour() ? coloured : plain;
      if (!line) line = format_line(record, output->colour(), subscriber->show_target);
      output->write(*line);
    }
  } catch (...) {
    // Logging never takes the caller down; a line that cannot be built is lost.
  }
}

// ---- lines of a loaded module ----

Relay relay_of_this_copy() noexcept { return Relay{&enabled, &emit_fields}; }

void relay_to(const Relay& relay) noexcept {
  auto& r = registry();
  const bool whole = relay.enabled != nullptr && relay.emit != nullptr;
  std::lock_guard lock(r.mutex);
  // The emit first: a line that passed the relayed filter always finds it.
  r.relay_emit.store(whole ? relay.emit : nullptr, std::memory_order_release);
  r.relay_enabled.store(whole ? relay.enabled : nullptr, std::memory_order_release);
  refresh_threshold_locked(r);
}

// ---- set-up ----

bool use_colour(Colour colour) { return colour == Colour::Always; }

Colour console_colour(const LogVariables& vars) {
  return vars.no_colour && !vars.no_colour->empty() ? Colour::Never : Colour::Always;
}

bool install(Filter filter, Outputs outputs, Clock clock) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->filter = std::move(filter);
  subscriber->clock = std::move(clock);
  subscriber->show_target = outputs.show_target;
  if (outputs.console) {
    subscriber->outputs.push_back(std::make_unique<ConsoleOutput>(use_colour(outputs.console_colour),
                                                                   outputs.console_to_stderr ? stderr : stdout));
  }
  if (outputs.file) subscriber->outputs.push_back(std::make_unique<FileOutput>(std::move(outputs.file)));

  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.installed) return false;
    r.installed = subscriber;
    refresh_threshold_locked(r);
  }
  return true;
}

void init_console_logging(const LogVariables& vars) {
  install_console_logging(Filter::from_variables(vars), console_colour(vars));
}

bool install_console_logging(Filter filter, Colour colour) {
  return install(std::move(filter), Outputs{.console = true, .console_colour = colour, .file = {}});
}

std::shared_ptr<rolling_log::RollingLogWriter> open_rolling_log(
    const std::filesystem::path& live_path, std::string_view base_name,
    const rolling_log::Limits& limits, Clock clock) {
  const auto folder = rolling_log::folder_of(live_path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw Error(fmt::format("creating the log folder {}", folder.string()),
                std::make_exception_ptr(std::system_error(ec)));
  }
  auto file = with_context(fmt::format("opening the log file {}", live_path.string()),
                           [&] { return rolling_log::LogFile::open(live_path); });
  const auto size = file.length();
  return std::make_shared<rolling_log::RollingLogWriter>(std::move(file), size, folder,
                                                         std::string(base_name), live_path,
                                                         limits, std::move(clock));
}

void init_file_logging(const std::filesystem::path& live_path, std::string_view base_name,
                       const rolling_log::Limits& limits, const Filter& filter) {
  auto writer = open_rolling_log(live_path, base_name, limits);
  install(filter, Outputs{.console = false, .console_colour = Colour::Never, .file = std::move(writer)});
}

// ---- CaptureLogs ----

struct CaptureLogs::State {
  mutable std::mutex mutex;
  std::string text;
  std::shared_ptr<const Subscriber> subscriber;
};

namespace {

class CaptureOutput final : public Output {
 public:
  CaptureOutput(bool colour, std::shared_ptr<CaptureLogs::State> state)
      : Output(colour), state_(std::move(state)) {}
  void write(std::string_view line) override {
    std::lock_guard lock(state_->mutex);
    state_->text += line;
  }

 private:
  std::shared_ptr<CaptureLogs::State> state_;
};

}  // namespace

CaptureLogs::CaptureLogs() : CaptureLogs(Filter(Level::Trace)) {}

CaptureLogs::CaptureLogs(Filter filter, Clock clock, bool colour)
    : state_(std::make_shared<State>()) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->filter = std::move(filter);
  subscriber->clock = std::move(clock);
  subscriber->outputs.push_back(std::make_unique<CaptureOutput>(colour, state_));
  state_->subscriber = subscriber;

  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.captures.push_back(subscriber);
    refresh_threshold_locked(r);
  }
}

CaptureLogs::~CaptureLogs() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, state_->subscriber);
    refresh_threshold_locked(r);
  }
  // The subscriber holds the output, which holds the state: break the cycle.
  state_->subscriber.reset();
}

std::vector<std::string> CaptureLogs::lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  std::string_view rest = state_->text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string CaptureLogs::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

}  // namespace brimvale::log
