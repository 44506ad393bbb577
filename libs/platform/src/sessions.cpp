#include "brimvale/platform/sessions.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"

namespace brimvale::platform {
namespace {

constexpr const char* kSessionsDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kSessionsSystemdRunDir = "/run/systemd/system";
constexpr SessionId kCurrentUserSession = 1;

std::optional<std::uint32_t> sessions_parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "Key=Value" lines as loginctl show-* print them.
std::map<std::string, std::string, std::less<>> sessions_properties(const std::string& text) {
  std::map<std::string, std::string, std::less<>> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::string sessions_first_word(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

class LogindSessionTable final : public SessionTable {
 public:
  explicit LogindSessionTable(CommandRunner& commands) : commands_(commands) {}

  SessionId active_console_session() const override {
    try {
      const auto result = commands_.run({"loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"});
      if (result.status != 0) return kNoConsoleSession;
      std::string name = sessions_first_word(result.output.substr(0, result.output.find('\n')));
      return session_id_of_logind(name).value_or(kNoConsoleSession);
    } catch (const std::exception&) {
      return kNoConsoleSession;
    }
  }

  std::vector<SessionInfo> sessions() const override {
    const auto listing = with_context("loginctl list-sessions", [&] {
      auto result = commands_.run({"loginctl", "list-sessions", "--no-legend"});
      if (result.status != 0) throw Error("exit status " + std::to_string(result.status));
      return result.output;
    });
    std::vector<SessionInfo> out;
    std::string_view rest = listing;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string name = sessions_first_word(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto id = session_id_of_logind(name);
      if (!id || *id == kServicesSession) continue;
      auto session = read_session(name, *id);
      if (session) out.push_back(std::move(*session));
    }
    return out;
  }

 private:
  // One session's record; none when it went away meanwhile or is closing.
  std::optional<SessionInfo> read_session(const std::string& name, SessionId id) const {
    const auto result = commands_.run({"loginctl", "show-session", name, "--property=Name", "--property=User",
                                       "--property=Active", "--property=State", "--property=Class",
                                       "--property=Display", "--property=LockedHint"});
    if (result.status != 0) return std::nullopt;
    const auto props = sessions_properties(result.output);
    const auto prop = [&](std::string_view key) {
      auto it = props.find(key);
      return it == props.end() ? std::string() : it->second;
    };
    if (prop("State") == "closing") return std::nullopt;
    SessionInfo info;
    info.id = id;
    info.active = prop("Active") == "yes";
    info.display = prop("Display");
    const bool greeter = prop("Class") == "greeter";
    info.input_desktop = std::string(greeter || prop("LockedHint") == "yes" ? kWinlogonDesktop : kDefaultDesktop);
    // A greeter runs under a system account: nobody is logged on in its session.
    if (!greeter) {
      if (const auto uid = sessions_parse_number(prop("User"))) {
        try {
          info.user = session_user_of(*uid, info.display);
        } catch (const std::exception&) {
          info.user.reset();  // an account that vanished: nobody usable is logged on
        }
      }
    }
    return info;
  }

  CommandRunner& commands_;
};

class CurrentUserSessionTable final : public SessionTable {
 public:
  explicit CurrentUserSessionTable(std::string display) : display_(std::move(display)) {}

  SessionId active_console_session() const override { return kCurrentUserSession; }

  std::vector<SessionInfo> sessions() const override {
    SessionInfo info;
    info.id = kCurrentUserSession;
    info.active = true;
    info.display = display_;
    info.user = session_user_of(::getuid(), display_);
    return {std::move(info)};
  }

 private:
  std::string display_;
};

}  // namespace

std::optional<SessionInfo> SessionTable::find(SessionId id) const {
  for (auto& session : sessions()) {
    if (session.id == id) return std::move(session);
  }
  return std::nullopt;
}

SessionId InMemorySessionTable::active_console_session() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::vector<SessionInfo> InMemorySessionTable::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void InMemorySessionTable::set_console(SessionId id) {
  std::lock_guard lock(mutex_);
  console_ = id;
}

void InMemorySessionTable::put(SessionInfo session) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) {
    if (s.id == session.id) {
      s = std::move(session);
      return;
    }
  }
  sessions_.push_back(std::move(session));
}

void InMemorySessionTable::remove(SessionId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [id](const SessionInfo& s) { return s.id == id; });
}

void InMemorySessionTable::set_user(SessionId id, std::optional<SessionUser> user) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) {
    if (s.id == id) s.user = std::move(user);
  }
}

SessionUser session_user_of(uid_t uid, std::string_view display) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) throw Error("getpwuid_r(" + std::to_string(uid) + "): " + os_error_text(rc));
  if (found == nullptr) throw Error("no account with uid " + std::to_string(uid));
  SessionUser user;
  user.name = entry.pw_name;
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.home = entry.pw_dir;
  const std::string shell = entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh";
  user.environment = Environment{{"HOME", user.home.string()},
                                 {"USER", user.name},
                                 {"LOGNAME", user.name},
                                 {"SHELL", shell},
                                 {"PATH", kSessionsDefaultPath},
                                 {"USERPROFILE", user.home.string()}};
  if (!display.empty()) user.environment.set("DISPLAY", std::string(display));
  return user;
}

std::optional<SessionId> session_id_of_logind(std::string_view name) {
  if (!name.empty() && name.front() == 'c') {
    const auto n = sessions_parse_number(name.substr(1));
    if (!n || *n >= kNoConsoleSession - kLetteredSessionBase) return std::nullopt;
    return kLetteredSessionBase + *n;
  }
  const auto n = sessions_parse_number(name);
  if (!n || *n >= kLetteredSessionBase) return std::nullopt;
  return n;
}

std::unique_ptr<SessionTable> logind_session_table(CommandRunner& commands) {
  return std::make_unique<LogindSessionTable>(commands);
}

std::unique_ptr<SessionTable> current_user_session_table(const Environment& env) {
  return std::make_unique<CurrentUserSessionTable>(env.get("DISPLAY").value_or(""));
}

std::unique_ptr<SessionTable> machine_session_table(const Environment& env, CommandRunner& commands) {
  std::error_code ec;
  if (std::filesystem::is_directory(kSessionsSystemdRunDir, ec) && commands.available("loginctl")) {
    return logind_session_table(commands);
  }
  return current_user_session_table(env);
}

}  // namespace brimvale::platform
