#include "brimvale/platform/sessions.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform {
namespace {

constexpr const char* kSessionsDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kSessionsSystemdRunDir = "/run/systemd/system";
constexpr SessionId kCurrentUserSession = 1;
// The most processes a session's walk looks at (a runaway tree ends the walk, not the service).
constexpr std::size_t kSessionsMaxProcesses = 4096;

std::optional<std::uint32_t> sessions_parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The text up to the next `sep` (all of it when there is none); `rest` moves past the separator.
std::string_view sessions_next(std::string_view& rest, char sep) {
  const auto end = rest.find(sep);
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

// "Key=Value" lines as loginctl show-* print them.
std::map<std::string, std::string, std::less<>> sessions_properties(const std::string& text) {
  std::map<std::string, std::string, std::less<>> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = sessions_next(rest, '\n');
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

// The bytes of a small file of /proc; empty when it cannot be read (a process that ends while
// it is read is no error: the stream library would throw from the failed read).
std::string sessions_read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// A process's environment (NUL-separated "NAME=value" entries).
std::map<std::string, std::string, std::less<>> sessions_environ_of(const std::filesystem::path& proc_root, pid_t pid) {
  std::map<std::string, std::string, std::less<>> out;
  const std::string text = sessions_read_file(proc_root / std::to_string(pid) / "environ");
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view entry = sessions_next(rest, '\0');
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// The parent of a process from its stat line (the field after the command's closing ')').
std::optional<pid_t> sessions_parent_of(const std::filesystem::path& proc_root, pid_t pid) {
  const std::string stat = sessions_read_file(proc_root / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // " S 1234 ..." : state, then the parent.
  const auto state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest = rest.substr(state + 1);
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  const auto parent = sessions_parse_number(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

// The session named by one cgroup path: the unit after the leading "*.slice" folders, when
// it is "session-<name>.scope".
std::optional<std::string> sessions_scope_session(std::string_view path) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".scope";
  while (!path.empty()) {
    const auto start = path.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    path.remove_prefix(start);
    const std::string_view unit = path.substr(0, path.find('/'));
    path.remove_prefix(unit.size());
    if (unit.ends_with(".slice")) continue;
    if (unit.size() <= kPrefix.size() + kSuffix.size() || !unit.starts_with(kPrefix) || !unit.ends_with(kSuffix)) {
      return std::nullopt;
    }
    return std::string(unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size()));
  }
  return std::nullopt;
}

// One line of /proc/<pid>/cgroup in a hierarchy systemd keeps its units in: the unified one
// ("0::<path>", `unified` set) or its own named one ("<n>:name=systemd:<path>").
struct SystemdCgroup {
  bool unified = false;
  std::string_view path;
};

std::vector<SystemdCgroup> sessions_systemd_cgroups(std::string_view text) {
  std::vector<SystemdCgroup> out;
  while (!text.empty()) {
    const std::string_view line = sessions_next(text, '\n');
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool unified = line.substr(0, first) == "0" && controllers.empty();
    if (unified || controllers == "name=systemd") out.push_back({unified, line.substr(second + 1)});
  }
  return out;
}

// The session of /proc/<pid>/cgroup's text: whichever systemd hierarchy puts the process in a
// session's scope.
std::optional<std::string> sessions_cgroup_session(std::string_view text) {
  for (const auto& cgroup : sessions_systemd_cgroups(text)) {
    if (auto name = sessions_scope_session(cgroup.path)) return name;
  }
  return std::nullopt;
}

// Where the unified hierarchy (cgroup2) and systemd's named one are mounted, from
// /proc/self/mountinfo: "<id> <parent> <dev> <root> <mount point> <options> ... - <type>
// <source> <super options>".
struct CgroupMounts {
  std::optional<std::filesystem::path> unified;
  std::optional<std::filesystem::path> named_systemd;
};

CgroupMounts sessions_cgroup_mounts() {
  CgroupMounts mounts;
  const std::string table = sessions_read_file("/proc/self/mountinfo");
  std::string_view rest = table;
  while (!rest.empty()) {
    const std::string_view line = sessions_next(rest, '\n');
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    for (std::string_view part = line.substr(0, dash); !part.empty();) fields.push_back(sessions_next(part, ' '));
    std::string_view tail = line.substr(dash + 3);
    const std::string_view type = tail.substr(0, tail.find(' '));
    if (fields.size() < 5 || fields[4].find('\\') != std::string_view::npos) continue;  // escaped names: not ours
    const std::filesystem::path point{std::string(fields[4])};
    if (type == "cgroup2" && !mounts.unified) mounts.unified = point;
    if (type == "cgroup" && tail.find("name=systemd") != std::string_view::npos && !mounts.named_systemd) {
      mounts.named_systemd = point;
    }
  }
  return mounts;
}

// The processes `proc_root` lists (its numeric entries), in the listing's order.
std::vector<pid_t> sessions_process_ids(const std::filesystem::path& proc_root) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto number = sessions_parse_number(it->path().filename().string())) pids.push_back(static_cast<pid_t>(*number));
  }
  return pids;
}

// The account that owns a process; none when it has gone.
std::optional<uid_t> sessions_owner_of(const std::filesystem::path& proc_root, pid_t pid) {
  struct stat st {};
  if (::stat((proc_root / std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The cgroup path of logind's scope of the session, in the systemd hierarchy that shows it:
// the leader's (logind's record of the session's first process), else that of the first
// process of the session's user in a scope of the session's name. Scopes of one name can be
// seen more than once on a machine (containers, nested sessions); the session's own is the one
// its processes are in. None when no process tells.
std::optional<std::string> sessions_scope_path(const SessionInfo& session, const std::filesystem::path& proc_root) {
  if (session.name.empty()) return std::nullopt;
  const auto scope_of = [&](pid_t pid) -> std::optional<std::string> {
    const std::string text = sessions_read_file(proc_root / std::to_string(pid) / "cgroup");
    for (const auto& cgroup : sessions_systemd_cgroups(text)) {
      if (sessions_scope_session(cgroup.path) == session.name) return std::string(cgroup.path);
    }
    return std::nullopt;
  };
  if (session.leader > 0) {
    if (auto path = scope_of(session.leader)) return path;
  }
  std::vector<pid_t> pids = sessions_process_ids(proc_root);
  std::sort(pids.begin(), pids.end());
  for (const pid_t pid : pids) {
    if (session.user && sessions_owner_of(proc_root, pid) != session.user->uid) continue;
    if (auto path = scope_of(pid)) return path;
  }
  return std::nullopt;
}

// Whether a process's cgroup text puts it in the scope at `scope_path` (or a folder below it).
bool sessions_in_scope(std::string_view text, std::string_view scope_path) {
  for (const auto& cgroup : sessions_systemd_cgroups(text)) {
    if (cgroup.path == scope_path ||
        (cgroup.path.starts_with(scope_path) && cgroup.path.size() > scope_path.size() &&
         cgroup.path[scope_path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The processes of a session: its leader and the leader's descendants, then the processes in
// logind's scope of the session, each once.
std::vector<pid_t> sessions_processes_of(const SessionInfo& session, const std::filesystem::path& proc_root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> in_scope;
  const auto scope = sessions_scope_path(session, proc_root);
  for (const pid_t pid : sessions_process_ids(proc_root)) {
    if (const auto parent = sessions_parent_of(proc_root, pid)) children[*parent].push_back(pid);
    if (scope && sessions_in_scope(sessions_read_file(proc_root / std::to_string(pid) / "cgroup"), *scope)) {
      in_scope.push_back(pid);
    }
  }
  std::vector<pid_t> out;
  const auto add = [&out](pid_t pid) {
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  };
  if (session.leader > 0) {
    std::vector<pid_t> queue{session.leader};
    for (std::size_t i = 0; i < queue.size() && queue.size() < kSessionsMaxProcesses; ++i) {
      add(queue[i]);
      if (auto it = children.find(queue[i]); it != children.end()) {
        queue.insert(queue.end(), it->second.begin(), it->second.end());
      }
    }
  }
  std::sort(in_scope.begin(), in_scope.end());
  for (const pid_t pid : in_scope) add(pid);
  return out;
}

// The most an authority file may hold: a few cookies of a few displays.
constexpr std::size_t kSessionsAuthorityMaxBytes = 64 * 1024;

// The bytes of an authority file the session's display may be reached with, as process `pid`
// names it: an absolute path to a regular file of root or of the process's own account that no
// other account may write (it names the cookie a program of the service's rights presents).
// Opened once without following a link and checked through that descriptor; none otherwise.
std::optional<std::string> sessions_trusted_authority(const std::filesystem::path& path,
                                                      const std::filesystem::path& proc_root, pid_t pid) {
  if (!path.is_absolute()) return std::nullopt;
  const auto owner = sessions_owner_of(proc_root, pid);
  if (!owner) return std::nullopt;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != *owner) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  std::string data;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
    if (data.size() > kSessionsAuthorityMaxBytes) return std::nullopt;
  }
  return data;
}

// The session's display: the one the table records, else the first its processes use.
std::string sessions_display_of(const SessionInfo& session, const std::vector<pid_t>& processes,
                                const std::filesystem::path& proc_root) {
  if (!session.display.empty()) return session.display;
  for (const pid_t pid : processes) {
    const auto env = sessions_environ_of(proc_root, pid);
    if (auto it = env.find("DISPLAY"); it != env.end() && !it->second.empty()) return it->second;
  }
  return {};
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

  std::optional<SessionInfo> find(SessionId id) const override {
    const std::string name = logind_session_name(id);
    return with_context("loginctl show-session " + name, [&] { return read_session(name, id); });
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
      const std::string name = sessions_first_word(sessions_next(rest, '\n'));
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
                                       "--property=Display", "--property=LockedHint",
                                       "--property=Leader"});
    if (result.status != 0) return std::nullopt;
    const auto props = sessions_properties(result.output);
    const auto prop = [&](std::string_view key) {
      auto it = props.find(key);
      return it == props.end() ? std::string() : it->second;
    };
    if (prop("State") == "closing") return std::nullopt;
    SessionInfo info;
    info.id = id;
    info.name = name;
    info.active = prop("Active") == "yes";
    info.display = prop("Display");
    info.locked = prop("LockedHint") == "yes";
    info.leader = static_cast<pid_t>(sessions_parse_number(prop("Leader")).value_or(0));
    const bool greeter = prop("Class") == "greeter";
    info.greeter = greeter;
    info.input_desktop = std::string(greeter || info.locked ? kWinlogonDesktop : kDefaultDesktop);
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

std::vector<gid_t> supplementary_groups_of(const SessionUser& user) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  for (int attempt = 0; ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0; ++attempt) {
    if (attempt == 8) return {user.gid};
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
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

std::string logind_session_name(SessionId id) {
  if (id >= kLetteredSessionBase) return "c" + std::to_string(id - kLetteredSessionBase);
  return std::to_string(id);
}

std::optional<SessionInfo> console_session(const SessionTable& sessions) noexcept {
  try {
    const SessionId console = sessions.active_console_session();
    if (console == kNoConsoleSession) return std::nullopt;
    return sessions.find(console);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable table names no session
  }
}

std::optional<std::string> console_input_desktop(const SessionTable& sessions) {
  auto info = console_session(sessions);
  if (!info) return std::nullopt;  // none, or unreadable: the desktop cannot be named
  return std::move(info->input_desktop);
}

SessionGraphics session_graphics(const SessionInfo& session, const std::filesystem::path& proc_root) {
  SessionGraphics graphics;
  const auto processes = sessions_processes_of(session, proc_root);
  graphics.display = sessions_display_of(session, processes, proc_root);
  if (graphics.display.empty()) return graphics;
  for (const pid_t pid : processes) {
    const auto env = sessions_environ_of(proc_root, pid);
    const auto display = env.find("DISPLAY");
    const auto authority = env.find("XAUTHORITY");
    if (display == env.end() || display->second != graphics.display || authority == env.end()) continue;
    const std::filesystem::path path = authority->second;
    if (auto data = sessions_trusted_authority(path, proc_root, pid)) {
      graphics.authority = path;
      graphics.authority_data = std::move(*data);
      break;
    }
  }
  return graphics;
}

std::optional<std::string> logind_session_of_process(pid_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  return sessions_cgroup_session(sessions_read_file(proc_root / std::to_string(pid) / "cgroup"));
}

std::optional<SessionId> session_of_process(pid_t pid, const std::filesystem::path& proc_root) {
  const auto name = logind_session_of_process(pid, proc_root);
  if (!name) return std::nullopt;
  return session_id_of_logind(*name);
}

std::vector<std::filesystem::path> session_scope_cgroups(const SessionInfo& session,
                                                         const std::filesystem::path& proc_root) {
  std::vector<std::filesystem::path> out;
  const auto scope = sessions_scope_path(session, proc_root);
  if (!scope) return out;
  // The scope's folder in each systemd hierarchy a process of it shows it in.
  for (const pid_t pid : sessions_process_ids(proc_root)) {
    const std::string text = sessions_read_file(proc_root / std::to_string(pid) / "cgroup");
    if (!sessions_in_scope(text, *scope)) continue;
    const CgroupMounts mounts = sessions_cgroup_mounts();
    for (const auto& cgroup : sessions_systemd_cgroups(text)) {
      if (sessions_scope_session(cgroup.path) != session.name) continue;
      const auto& mount = cgroup.unified ? mounts.unified : mounts.named_systemd;
      if (!mount) continue;
      out.push_back(*mount / std::filesystem::path(std::string(cgroup.path)).relative_path() / "cgroup.procs");
    }
    break;
  }
  return out;
}

bool is_session_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"DISPLAY",          "XAUTHORITY",          "DBUS_SESSION_BUS_ADDRESS",
                                                "XDG_RUNTIME_DIR",  "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                                                "XDG_SESSION_TYPE", "XDG_SESSION_ID",      "LANG"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) ||
         (name.starts_with("LC_") && name.size() > 3);
}

Environment session_variables(const SessionInfo& session, const std::filesystem::path& proc_root,
                              const std::filesystem::path& runtime_root) {
  Environment out;
  if (!session.user) return out;
  const uid_t uid = session.user->uid;
  const auto processes = sessions_processes_of(session, proc_root);
  const std::string session_display = sessions_display_of(session, processes, proc_root);
  // The user's processes of the session with what each sets of the session variables.
  std::size_t best_count = 0;
  std::map<std::string, std::string, std::less<>> best;
  std::optional<std::string> authority;
  for (const pid_t pid : processes) {
    if (sessions_owner_of(proc_root, pid) != uid) continue;
    auto env = sessions_environ_of(proc_root, pid);
    std::erase_if(env, [](const auto& entry) { return !is_session_variable(entry.first) || entry.second.empty(); });
    const auto display = env.find("DISPLAY");
    const auto named = env.find("XAUTHORITY");
    if (!authority && named != env.end() && display != env.end() && display->second == session_display &&
        std::filesystem::path(named->second).is_absolute()) {
      authority = named->second;
    }
    if (env.size() > best_count) {
      best_count = env.size();
      best = std::move(env);
    }
  }
  for (auto& [name, value] : best) out.set(name, std::move(value));
  out.unset("DISPLAY");
  out.unset("XAUTHORITY");
  if (!session_display.empty()) out.set("DISPLAY", session_display);
  if (authority) out.set("XAUTHORITY", *authority);
  // The places pam_systemd gives every session of the user, where no process said otherwise.
  const auto runtime_dir = runtime_root / std::to_string(uid);
  struct stat st {};
  if (!out.get("XDG_RUNTIME_DIR") && ::lstat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == uid) {
    out.set("XDG_RUNTIME_DIR", runtime_dir.string());
  }
  if (const auto runtime = out.get("XDG_RUNTIME_DIR"); runtime && !out.get("DBUS_SESSION_BUS_ADDRESS")) {
    const auto bus = std::filesystem::path(*runtime) / "bus";
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid) {
      out.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
    }
  }
  if (!out.get("XDG_SESSION_ID") && !session.name.empty()) out.set("XDG_SESSION_ID", session.name);
  return out;
}

Environment user_environment_block(const SessionInfo& session, const std::filesystem::path& proc_root,
                                   const std::filesystem::path& runtime_root) {
  if (!session.user) {
    const std::string name = session.name.empty() ? logind_session_name(session.id) : session.name;
    throw Error("no user is logged on in session " + name);
  }
  Environment env = session.user->environment;
  env.merge(session_variables(session, proc_root, runtime_root));
  return env;
}

std::string request_session_lock(const SessionTable& sessions, CommandRunner& commands, SessionId id) {
  const auto info = with_context("LockWorkStation", [&] { return sessions.find(id); });
  const std::string name = info && !info->name.empty() ? info->name : logind_session_name(id);
  if (!info) throw Error("LockWorkStation: no session " + name);
  // A greeter is not a user's session: there is nothing of anybody's to lock.
  if (!info->user) throw Error("LockWorkStation: nobody is logged on in session " + name);
  CommandResult result;
  try {
    result = commands.run({"loginctl", "lock-session", name});
  } catch (const std::system_error& e) {
    throw Error("LockWorkStation: spawn loginctl: " + e.code().message());
  }
  if (result.status != 0) {
    throw Error("LockWorkStation: loginctl lock-session " + name + " exited with status " +
                std::to_string(result.status));
  }
  return name;
}

std::string_view session_lock_sign_name(SessionLockSign sign) {
  switch (sign) {
    case SessionLockSign::LockedHint: return "LockedHint";
    case SessionLockSign::ScreenSaver: return "screen saver active";
    case SessionLockSign::Greeter: return "greeter in front";
  }
  return "unknown";
}

std::optional<SessionLockSign> session_lock_sign(const SessionTable& sessions, CommandRunner& session_user,
                                                 SessionId id) {
  try {
    const auto info = sessions.find(id);
    if (!info) return std::nullopt;
    if (info->locked) return SessionLockSign::LockedHint;
    const SessionId console = sessions.active_console_session();
    if (console != id) {
      // Another user's session in front is a switch, not a lock; nobody's (a switch in
      // progress) is not yet anything.
      const auto front = console == kNoConsoleSession ? std::nullopt : sessions.find(console);
      if (front && front->greeter) return SessionLockSign::Greeter;
      return std::nullopt;
    }
    const auto bus = session_variables(*info).get("DBUS_SESSION_BUS_ADDRESS");
    if (bus && session_screen_saver_active(session_user, *bus)) return SessionLockSign::ScreenSaver;
  } catch (const std::exception&) {
    // Unreadable now: not an answer, the next look may be.
  }
  return std::nullopt;
}

bool session_screen_saver_active(CommandRunner& session_user, const std::string& bus_address) {
  try {
    // The bus named outright: without it dbus-send could start a bus of its own for the display.
    const auto result = session_user.run({"dbus-send", "--bus=" + bus_address, "--print-reply=literal",
                                          "--reply-timeout=1000", "--dest=org.freedesktop.ScreenSaver",
                                          "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.GetActive"});
    if (result.status != 0) return false;
    std::string_view answer = result.output;
    while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t')) answer.remove_prefix(1);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
    return answer == "boolean true";
  } catch (const std::exception&) {
    return false;  // nobody to ask it as, or no dbus-send
  }
}

std::string session_lock_timeout_text(std::string_view name, std::chrono::milliseconds within) {
  return "LockWorkStation: session " + std::string(name) + " did not lock within " + std::to_string(within.count()) +
         " ms (no screen locker answered)";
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
