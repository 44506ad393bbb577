#include "brimvale/testing/fake_logind.hpp"

#include "bus_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

namespace brimvale::testing {
namespace {

using detail::BusThread;
using detail::check_bus;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSeatName = "seat0";

std::string session_path(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode(kSessionPrefix, name.c_str(), &path) < 0) throw std::runtime_error("encode session path");
  std::string out = path;
  std::free(path);
  return out;
}

// The session a process belongs to, as logind finds it: the unit that follows the leading
// "*.slice" folders of its systemd cgroup path is "session-<name>.scope". The systemd path is
// the unified hierarchy's ("0::") where there is one (hybrid and pure cgroup2 machines), else
// the named systemd hierarchy's.
std::optional<std::string> session_of_pid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  std::optional<std::string> unified;
  std::optional<std::string> named;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) {
      unified = line.substr(3);
    } else if (const auto at = line.find(":name=systemd:"); at != std::string::npos) {
      named = line.substr(at + 14);
    }
  }
  const auto path = unified ? unified : named;
  if (!path) return std::nullopt;
  std::istringstream parts(*path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part.ends_with(".slice")) continue;
    constexpr std::string_view prefix = "session-";
    constexpr std::string_view suffix = ".scope";
    if (!part.starts_with(prefix) || !part.ends_with(suffix) || part.size() <= prefix.size() + suffix.size()) {
      return std::nullopt;
    }
    return part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
  }
  return std::nullopt;
}

// Writes `text` to `path` whole: readers see the old file or the new one, never a part, and
// the file in the making is a hidden one, which readers listing the folder pass over, as
// logind's are. Failures are ignored: the files are a courtesy to readers, the bus is the
// service.
void replace_file(const std::filesystem::path& path, const std::string& text) {
  const auto temp = path.parent_path() / (".#" + path.filename().string());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

// Adds `item` to a list whose items `separator` parts.
void add_to_list(std::string& list, const std::string& item, char separator = ' ') {
  if (!list.empty()) list += separator;
  list += item;
}

}  // namespace

// ---- the bus ----

namespace detail {

std::pair<pid_t, std::string> start_private_bus(const std::filesystem::path& dir, const std::string& type,
                                                const std::string& socket_name, int mount_namespace) {
  const auto config = dir / (type + ".conf");
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
        << type
        << "</type>\n"
           "  <listen>unix:path="
        << (dir / socket_name).string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for dbus-daemon");
  const std::string config_arg = "--config-file=" + config.string();
  const std::string log_path = (dir / "bus.log").string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork for dbus-daemon");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (mount_namespace >= 0 && ::setns(mount_namespace, CLONE_NEWNS) != 0) ::_exit(127);
    ::dup2(fds[1], 3);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
            "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  if (line.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  // The daemon prints its address with a guid; clients take either form.
  return {pid, line};
}

void stop_private_bus(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

PrivateSystemBus::PrivateSystemBus(int mount_namespace) : dir_("brimvale-system-bus") {
  // Programs of other accounts reach the socket too.
  ::chmod(dir_.path().c_str(), 0755);
  std::tie(pid_, address_) = detail::start_private_bus(dir_.path(), "system", "system_bus_socket", mount_namespace);

  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directory(bin);
  {
    std::ofstream out(bin / "loginctl");
    out << "#!/bin/sh\n"
           "# loginctl talks to logind only on a machine booted with systemd (/run/systemd/system).\n"
           "exec unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/system && "
           "exec /usr/bin/loginctl \"$@\"' loginctl \"$@\"\n";
  }
  ::chmod((bin / "loginctl").c_str(), 0755);
}

std::string PrivateSystemBus::path() const { return (dir_.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }

std::vector<std::pair<std::string, std::string>> PrivateSystemBus::environment() const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", address_}, {"PATH", path()}};
}

PrivateSystemBus::~PrivateSystemBus() { detail::stop_private_bus(pid_); }

// ---- logind ----

struct FakeLogind::State {
  struct Inhibitor {
    FakeLogindInhibitor info;
    int fd = -1;  // our end of the holder's descriptor: it reads end of file once the holder let go
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeLogindSession> sessions;
  std::string active;
  std::vector<std::string> lock_requests;
  std::vector<std::string> unlock_requests;
  std::vector<Inhibitor> inhibitors;
  std::optional<std::filesystem::path> state_dir;
  sd_bus* bus = nullptr;  // used on the bus thread only
  std::unique_ptr<BusThread> thread;

  // Where a request of `signal` ("Lock" or "Unlock") is recorded.
  std::vector<std::string>& requests_of(std::string_view signal) {
    return signal == "Lock" ? lock_requests : unlock_requests;
  }

  ~State() {
    for (const auto& i : inhibitors) ::close(i.fd);
  }

  // Drops the inhibitors whose holders closed their descriptor (the mutex held).
  void drop_released_inhibitors() {
    std::erase_if(inhibitors, [](const Inhibitor& i) {
      pollfd p{i.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return false;
      ::close(i.fd);
      return true;
    });
  }

  // Rewrites logind's state files from the sessions and the seat (the mutex held).
  void write_state_files() const {
    if (!state_dir) return;
    const auto& dir = *state_dir;
    std::error_code ec;
    for (const char* sub : {"sessions", "seats", "users"}) std::filesystem::create_directories(dir / sub, ec);
    const char* header = "# This is private data. Do not parse.\n";
    std::set<std::string> session_files;
    std::map<std::uint32_t, std::vector<const FakeLogindSession*>> by_user;
    for (const auto& s : sessions) {
      std::ostringstream out;
      out << header << "UID=" << s.uid << "\nUSER=" << s.user_name << "\nACTIVE=" << (s.active ? 1 : 0)
          << "\nIS_DISPLAY=" << (s.display.empty() ? 0 : 1) << "\nSTATE=" << s.state << "\nREMOTE=0\nTYPE=" << s.type
          << "\nORIGINAL_TYPE=" << s.type << "\nCLASS=" << s.session_class << "\nSCOPE=session-" << s.name
          << ".scope\nSEAT=" << kSeatName << "\n";
      if (!s.display.empty()) out << "DISPLAY=" << s.display << "\n";
      if (!s.desktop.empty()) out << "DESKTOP=" << s.desktop << "\n";
      out << "LEADER=" << s.leader << "\nLOCKED_HINT=" << (s.locked_hint ? 1 : 0) << "\n";
      replace_file(dir / "sessions" / s.name, out.str());
      session_files.insert(s.name);
      by_user[s.uid].push_back(&s);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir / "sessions", ec)) {
      const auto name = entry.path().filename().string();
      if (!session_files.contains(name)) std::filesystem::remove(entry.path(), ec);
    }
    {
      std::ostringstream out;
      out << header << "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n";
      if (const auto* a = find(active)) out << "ACTIVE=" << a->name << "\nACTIVE_UID=" << a->uid << "\n";
      std::string names;
      std::string uids;
      for (const auto& s : sessions) {
        add_to_list(names, s.name);
        add_to_list(uids, std::to_string(s.uid));
      }
      out << "SESSIONS=" << names << "\nUIDS=" << uids << "\n";
      replace_file(dir / "seats" / kSeatName, out.str());
    }
    std::set<std::string> user_files;
    for (const auto& [uid, own] : by_user) {
      std::string names;
      std::string active_names;
      std::string display;
      for (const auto* s : own) {
        add_to_list(names, s->name);
        if (s->active) add_to_list(active_names, s->name);
        if (display.empty() && !s->display.empty()) display = s->name;
      }
      std::ostringstream out;
      out << header << "NAME=" << own.front()->user_name << "\nSTATE=" << (active_names.empty() ? "online" : "active")
          << "\nSTOPPING=no\nRUNTIME=/run/user/" << uid << "\nSLICE=user-" << uid << ".slice\n";
      if (!display.empty()) out << "DISPLAY=" << display << "\n";
      out << "SESSIONS=" << names << "\nSEATS=" << kSeatName << "\nACTIVE_SESSIONS=" << active_names
          << "\nONLINE_SESSIONS=" << names << "\nACTIVE_SEATS=" << (active_names.empty() ? "" : kSeatName)
          << "\nONLINE_SEATS=" << kSeatName << "\n";
      replace_file(dir / "users" / std::to_string(uid), out.str());
      user_files.insert(std::to_string(uid));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir / "users", ec)) {
      if (!user_files.contains(entry.path().filename().string())) std::filesystem::remove(entry.path(), ec);
    }
  }

  // Tells the bus's clients which properties of a session (or of seat0, for an empty name)
  // changed; from any thread.
  void announce(const std::string& session, std::vector<std::string> properties) {
    if (!thread) return;
    const std::string path = session.empty() ? kSeatPath : session_path(session);
    const char* interface = session.empty() ? kSeatInterface : kSessionInterface;
    thread->post([path, interface, properties = std::move(properties)](sd_bus* b) {
      std::vector<char*> names;
      for (const auto& p : properties) names.push_back(const_cast<char*>(p.c_str()));
      names.push_back(nullptr);
      (void)sd_bus_emit_properties_changed_strv(b, path.c_str(), interface, names.data());
    });
  }

  const FakeLogindSession* find(const std::string& name) const {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.name == name; });
    return it == sessions.end() ? nullptr : &*it;
  }
  FakeLogindSession* find(const std::string& name) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.name == name; });
    return it == sessions.end() ? nullptr : &*it;
  }

  // Puts `name` in front on seat0 (none for an empty name) and tells the bus's clients.
  void activate(const std::string& name) {
    std::vector<std::string> moved;
    {
      std::lock_guard lock(mutex);
      active = name;
      // As logind's: the seat's active session is the one in front, every other one is online.
      for (auto& s : sessions) {
        const bool now_active = s.name == name;
        if (s.active == now_active) continue;
        s.active = now_active;
        if (s.state == "active" || s.state == "online") s.state = now_active ? "active" : "online";
        moved.push_back(s.name);
      }
      write_state_files();
    }
    changed.notify_all();
    for (const auto& session : moved) announce(session, {"Active", "State"});
    announce("", {"ActiveSession"});
  }

  // Records the request and lets the session's lockers know (the bus thread): `signal` is
  // "Lock" or "Unlock".
  int lock(sd_bus* bus, const std::string& name, const char* signal, sd_bus_error* error) {
    {
      std::lock_guard lock(mutex);
      if (find(name) == nullptr) {
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known",
                                 name.c_str());
      }
      requests_of(signal).push_back(name);
    }
    changed.notify_all();
    return sd_bus_emit_signal(bus, session_path(name).c_str(), kSessionInterface, signal, nullptr);
  }
};

namespace {

using State = FakeLogind::State;

State* state_of(void* userdata) { return static_cast<State*>(userdata); }

// The session a method or property of a session object is about; the name is decoded from the
// object's path.
std::optional<std::string> session_name_of(const char* path) {
  char* name = nullptr;
  if (sd_bus_path_decode(path, kSessionPrefix, &name) <= 0) return std::nullopt;
  std::string out = name;
  std::free(name);
  return out;
}

// The caller's account: logind lets root, and a session's own user, act on a session.
bool caller_may_act_on(sd_bus_message* m, std::uint32_t session_uid) {
  const auto uid = detail::sender_creds(m, true).uid;
  return uid && (*uid == 0 || *uid == session_uid);
}

// ---- Manager ----

int method_list_sessions(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = state_of(userdata);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(susso)");
  {
    std::lock_guard lock(state->mutex);
    for (const auto& s : state->sessions) {
      if (r < 0) break;
      r = sd_bus_message_append(reply, "(susso)", s.name.c_str(), s.uid, s.user_name.c_str(), kSeatName,
                                session_path(s.name).c_str());
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int method_get_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  {
    std::lock_guard lock(state->mutex);
    if (state->find(name) == nullptr) {
      return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", name);
    }
  }
  return sd_bus_reply_method_return(m, "o", session_path(name).c_str());
}

int method_get_seat(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  if (std::strcmp(name, kSeatName) != 0) {
    return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSeat", "No seat '%s' known", name);
  }
  return sd_bus_reply_method_return(m, "o", kSeatPath);
}

// A Manager method on the session its argument names, which root and the session's own user
// may call; `act` does its work (on the bus thread).
template <class Act>
int on_named_session(sd_bus_message* m, void* userdata, sd_bus_error* error, Act act) {
  auto* state = state_of(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  std::optional<std::uint32_t> uid;
  {
    std::lock_guard lock(state->mutex);
    if (const auto* s = state->find(name)) uid = s->uid;
  }
  if (!uid) return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", name);
  if (!caller_may_act_on(m, *uid)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  r = act(*state, std::string(name), error);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

// LockSession / UnlockSession.
int lock_session(sd_bus_message* m, void* userdata, sd_bus_error* error, const char* signal) {
  return on_named_session(m, userdata, error, [m, signal](State& state, const std::string& name, sd_bus_error* e) {
    return state.lock(sd_bus_message_get_bus(m), name, signal, e);
  });
}

int method_lock_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return lock_session(m, userdata, error, "Lock");
}

int method_unlock_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return lock_session(m, userdata, error, "Unlock");
}

// LockSessions / UnlockSessions: every session, recorded as "*".
int lock_sessions(sd_bus_message* m, void* userdata, const char* signal) {
  auto* state = state_of(userdata);
  std::vector<std::string> names;
  {
    std::lock_guard lock(state->mutex);
    state->requests_of(signal).push_back("*");
    for (const auto& s : state->sessions) names.push_back(s.name);
  }
  state->changed.notify_all();
  for (const auto& name : names) {
    (void)sd_bus_emit_signal(sd_bus_message_get_bus(m), session_path(name).c_str(), kSessionInterface, signal,
                             nullptr);
  }
  return sd_bus_reply_method_return(m, "");
}

int method_lock_sessions(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return lock_sessions(m, userdata, "Lock");
}

int method_unlock_sessions(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return lock_sessions(m, userdata, "Unlock");
}

// ActivateSession: a display manager brings a session back in front.
int method_activate_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return on_named_session(m, userdata, error, [](State& state, const std::string& name, sd_bus_error*) {
    state.activate(name);
    return 0;
  });
}

int method_get_session_by_pid(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  std::uint32_t pid = 0;
  int r = sd_bus_message_read(m, "u", &pid);
  if (r < 0) return r;
  if (pid == 0) {
    const auto caller = detail::sender_creds(m).pid;
    if (!caller) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "Caller's process unknown");
    pid = static_cast<std::uint32_t>(*caller);
  }
  const auto name = session_of_pid(pid);
  {
    std::lock_guard lock(state->mutex);
    if (!name || state->find(*name) == nullptr) {
      return sd_bus_error_setf(error, "org.freedesktop.login1.NoSessionForPID",
                               "PID %u does not belong to any known session", pid);
    }
  }
  return sd_bus_reply_method_return(m, "o", session_path(*name).c_str());
}

// Inhibit: the caller holds the lock as long as it keeps the descriptor it gets.
int method_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  if (std::string_view(mode) != "block" && std::string_view(mode) != "delay") {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid mode specification %s", mode);
  }
  const auto caller = detail::sender_creds(m);
  const uid_t uid = caller.uid.value_or(0);
  const pid_t pid = caller.pid.value_or(0);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sd_bus_error_set_errno(error, errno);
  {
    std::lock_guard lock(state->mutex);
    state->drop_released_inhibitors();
    state->inhibitors.push_back({{what, who, why, mode, uid, static_cast<std::uint32_t>(pid)}, fds[0]});
  }
  r = sd_bus_reply_method_return(m, "h", fds[1]);  // the message holds a copy of it
  ::close(fds[1]);
  return r;
}

int method_list_inhibitors(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = state_of(userdata);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  {
    std::lock_guard lock(state->mutex);
    state->drop_released_inhibitors();
    for (const auto& i : state->inhibitors) {
      if (r < 0) break;
      r = sd_bus_message_append(reply, "(ssssuu)", i.info.what.c_str(), i.info.who.c_str(), i.info.why.c_str(),
                                i.info.mode.c_str(), i.info.uid, i.info.pid);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// CanPowerOff, CanSuspend and the like: this logind powers nothing off, as logind answers on a
// machine that cannot ("na").
int method_can(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "s", "na"); }

int manager_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const std::string_view p = property;
  if (p == "BlockInhibited" || p == "DelayInhibited") {
    const std::string mode = p == "BlockInhibited" ? "block" : "delay";
    std::set<std::string> whats;
    {
      std::lock_guard lock(state->mutex);
      state->drop_released_inhibitors();
      for (const auto& i : state->inhibitors) {
        if (i.info.mode != mode) continue;
        std::istringstream parts(i.info.what);
        std::string part;
        while (std::getline(parts, part, ':')) whats.insert(part);
      }
    }
    std::string joined;
    for (const auto& w : whats) add_to_list(joined, w, ':');
    return sd_bus_message_append(reply, "s", joined.c_str());
  }
  if (p == "PreparingForSleep" || p == "PreparingForShutdown") return sd_bus_message_append(reply, "b", 0);
  if (p == "InhibitDelayMaxUSec") return sd_bus_message_append(reply, "t", std::uint64_t{5'000'000});
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

// ---- Session ----

int session_property(sd_bus* /*bus*/, const char* path, const char* /*interface*/, const char* property,
                     sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const auto name = session_name_of(path);
  std::lock_guard lock(state->mutex);
  const FakeLogindSession* s = name ? state->find(*name) : nullptr;
  if (s == nullptr) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such session");
  const std::string_view p = property;
  if (p == "Id") return sd_bus_message_append(reply, "s", s->name.c_str());
  if (p == "Name") return sd_bus_message_append(reply, "s", s->user_name.c_str());
  if (p == "User") {
    const std::string user = "/org/freedesktop/login1/user/_" + std::to_string(s->uid);
    return sd_bus_message_append(reply, "(uo)", s->uid, user.c_str());
  }
  if (p == "Seat") return sd_bus_message_append(reply, "(so)", kSeatName, kSeatPath);
  if (p == "Display") return sd_bus_message_append(reply, "s", s->display.c_str());
  if (p == "TTY") return sd_bus_message_append(reply, "s", "");
  if (p == "Remote") return sd_bus_message_append(reply, "b", 0);
  if (p == "Type") return sd_bus_message_append(reply, "s", s->type.c_str());
  if (p == "Class") return sd_bus_message_append(reply, "s", s->session_class.c_str());
  if (p == "Active") return sd_bus_message_append(reply, "b", s->active ? 1 : 0);
  if (p == "State") return sd_bus_message_append(reply, "s", s->state.c_str());
  if (p == "LockedHint") return sd_bus_message_append(reply, "b", s->locked_hint ? 1 : 0);
  if (p == "Leader") return sd_bus_message_append(reply, "u", s->leader);
  if (p == "Scope") return sd_bus_message_append(reply, "s", ("session-" + s->name + ".scope").c_str());
  if (p == "Desktop") return sd_bus_message_append(reply, "s", s->desktop.c_str());
  if (p == "Service") return sd_bus_message_append(reply, "s", "");
  if (p == "VTNr") return sd_bus_message_append(reply, "u", 0u);
  if (p == "IdleHint") return sd_bus_message_append(reply, "b", 0);
  if (p == "IdleSinceHint" || p == "IdleSinceHintMonotonic") return sd_bus_message_append(reply, "t", std::uint64_t{0});
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

int session_find(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  auto* state = state_of(userdata);
  const auto name = session_name_of(path);
  if (!name) return 0;
  std::lock_guard lock(state->mutex);
  if (state->find(*name) == nullptr) return 0;
  *found = userdata;
  return 1;
}

int session_enumerate(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*) {
  auto* state = state_of(userdata);
  std::lock_guard lock(state->mutex);
  auto** list = static_cast<char**>(std::calloc(state->sessions.size() + 1, sizeof(char*)));
  if (list == nullptr) return -ENOMEM;
  for (std::size_t i = 0; i < state->sessions.size(); ++i) list[i] = ::strdup(session_path(state->sessions[i].name).c_str());
  *nodes = list;
  return 0;
}

// A session's own Lock / Unlock: root, or the session's own user.
int session_lock(sd_bus_message* m, void* userdata, sd_bus_error* error, const char* signal) {
  auto* state = state_of(userdata);
  const auto name = session_name_of(sd_bus_message_get_path(m));
  std::optional<std::uint32_t> uid;
  {
    std::lock_guard lock(state->mutex);
    if (const auto* s = name ? state->find(*name) : nullptr) uid = s->uid;
  }
  if (!uid) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such session");
  if (!caller_may_act_on(m, *uid)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  const int r = state->lock(sd_bus_message_get_bus(m), *name, signal, error);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

int method_session_lock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return session_lock(m, userdata, error, "Lock");
}

int method_session_unlock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return session_lock(m, userdata, error, "Unlock");
}

int method_set_locked_hint(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  int locked = 0;
  int r = sd_bus_message_read(m, "b", &locked);
  if (r < 0) return r;
  const auto name = session_name_of(sd_bus_message_get_path(m));
  std::optional<std::uint32_t> uid;
  {
    std::lock_guard lock(state->mutex);
    if (const auto* s = name ? state->find(*name) : nullptr) uid = s->uid;
  }
  if (!uid) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such session");
  if (!caller_may_act_on(m, *uid)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  {
    std::lock_guard lock(state->mutex);
    if (auto* s = state->find(*name)) s->locked_hint = locked != 0;
    state->write_state_files();
  }
  state->changed.notify_all();
  (void)sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), sd_bus_message_get_path(m), kSessionInterface,
                                       "LockedHint", nullptr);
  return sd_bus_reply_method_return(m, "");
}

// ---- Seat ----

int seat_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                  sd_bus_error* error) {
  auto* state = state_of(userdata);
  std::lock_guard lock(state->mutex);
  const std::string_view p = property;
  if (p == "Id") return sd_bus_message_append(reply, "s", kSeatName);
  if (p == "ActiveSession") {
    const std::string path = state->active.empty() ? "/" : session_path(state->active);
    return sd_bus_message_append(reply, "(so)", state->active.c_str(), path.c_str());
  }
  if (p == "CanGraphical") return sd_bus_message_append(reply, "b", 1);
  if (p == "Sessions") {
    int r = sd_bus_message_open_container(reply, 'a', "(so)");
    for (const auto& s : state->sessions) {
      if (r < 0) return r;
      r = sd_bus_message_append(reply, "(so)", s.name.c_str(), session_path(s.name).c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", method_list_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", method_get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSeat", "s", "o", method_get_seat, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockSession", "s", "", method_lock_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockSessions", "", "", method_lock_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnlockSession", "s", "", method_unlock_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnlockSessions", "", "", method_unlock_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", method_get_session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateSession", "s", "", method_activate_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", method_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", method_list_inhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanPowerOff", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanReboot", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanHalt", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanSuspend", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanHibernate", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanHybridSleep", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CanSuspendThenHibernate", "", "s", method_can, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("BlockInhibited", "s", manager_property, 0, 0),
    SD_BUS_PROPERTY("DelayInhibited", "s", manager_property, 0, 0),
    SD_BUS_PROPERTY("InhibitDelayMaxUSec", "t", manager_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("PreparingForSleep", "b", manager_property, 0, 0),
    SD_BUS_PROPERTY("PreparingForShutdown", "b", manager_property, 0, 0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Display", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("TTY", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Remote", "b", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Class", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Active", "b", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("State", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Leader", "u", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Scope", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Desktop", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Service", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("VTNr", "u", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IdleHint", "b", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IdleSinceHint", "t", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", session_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("Lock", "", "", method_session_lock, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unlock", "", "", method_session_unlock, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLockedHint", "b", "", method_set_locked_hint, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ActiveSession", "(so)", seat_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanGraphical", "b", seat_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Sessions", "a(so)", seat_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind(const PrivateSystemBus& bus) : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state_->thread = std::make_unique<BusThread>(bus.address(), [state](sd_bus* b) {
    state->bus = b;
    check_bus(sd_bus_add_object_vtable(b, nullptr, kManagerPath, kManagerInterface, kManagerVtable, state),
          "serve the manager");
    check_bus(sd_bus_add_fallback_vtable(b, nullptr, kSessionPrefix, kSessionInterface, kSessionVtable, session_find,
                                     state),
          "serve the sessions");
    check_bus(sd_bus_add_node_enumerator(b, nullptr, kSessionPrefix, session_enumerate, state), "list the sessions");
    check_bus(sd_bus_add_object_vtable(b, nullptr, kSeatPath, kSeatInterface, kSeatVtable, state), "serve seat0");
    check_bus(sd_bus_request_name(b, kLogindName, 0), "own org.freedesktop.login1");
  });
}

FakeLogind::~FakeLogind() { state_->thread.reset(); }

void FakeLogind::put_session(FakeLogindSession session) {
  const std::string name = session.name;
  {
    std::lock_guard lock(state_->mutex);
    if (auto* s = state_->find(session.name)) {
      *s = std::move(session);
    } else {
      state_->sessions.push_back(std::move(session));
    }
    state_->write_state_files();
  }
  state_->announce(name, {"Active", "State", "LockedHint", "Display", "Type", "Class", "Leader", "Desktop"});
  state_->announce("", {"Sessions"});
}

void FakeLogind::remove_session(const std::string& name) {
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->sessions, [&](const auto& s) { return s.name == name; });
    state_->write_state_files();
  }
  state_->announce("", {"Sessions"});
}

void FakeLogind::set_active_session(const std::string& name) { state_->activate(name); }

std::string FakeLogind::active_session() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

void FakeLogind::set_locked_hint(const std::string& name, bool locked) {
  {
    std::lock_guard lock(state_->mutex);
    auto* s = state_->find(name);
    if (s == nullptr) return;
    s->locked_hint = locked;
    state_->write_state_files();
  }
  state_->announce(name, {"LockedHint"});
}

bool FakeLogind::locked_hint(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto* s = state_->find(name);
  return s != nullptr && s->locked_hint;
}

std::vector<std::string> FakeLogind::lock_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->lock_requests;
}

std::vector<std::string> FakeLogind::unlock_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->unlock_requests;
}

std::vector<FakeLogindInhibitor> FakeLogind::inhibitors() const {
  std::lock_guard lock(state_->mutex);
  state_->drop_released_inhibitors();
  std::vector<FakeLogindInhibitor> out;
  for (const auto& i : state_->inhibitors) out.push_back(i.info);
  return out;
}

void FakeLogind::keep_state_files(const std::filesystem::path& run_systemd) {
  std::lock_guard lock(state_->mutex);
  state_->state_dir = run_systemd;
  state_->write_state_files();
}

bool FakeLogind::wait_for_lock_requests(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kLogindWaitLimit, [&] { return state_->lock_requests.size() >= count; });
}

// ---- the screen locker ----

struct ScreenLocker::State {
  std::string path;
  std::atomic<int> locks{0};
  std::unique_ptr<BusThread> thread;
};

namespace {

int on_lock_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<ScreenLocker::State*>(userdata);
  // The screen is covered: tell logind, without waiting for its answer on the bus thread.
  const int r = sd_bus_call_method_async(sd_bus_message_get_bus(m), nullptr, kLogindName, state->path.c_str(),
                                         kSessionInterface, "SetLockedHint", nullptr, nullptr, "b", 1);
  if (r >= 0) ++state->locks;
  return 0;
}

}  // namespace

ScreenLocker::ScreenLocker(const PrivateSystemBus& bus, const std::string& session_name)
    : state_(std::make_shared<State>()) {
  state_->path = session_path(session_name);
  State* state = state_.get();
  state_->thread = std::make_unique<BusThread>(bus.address(), [state](sd_bus* b) {
    // Synchronous, so that a Lock sent once the constructor has returned is seen.
    check_bus(sd_bus_match_signal(b, nullptr, kLogindName, state->path.c_str(), kSessionInterface, "Lock",
                              on_lock_signal, state),
          "subscribe to the session's Lock");
  });
}

ScreenLocker::~ScreenLocker() { state_->thread.reset(); }

int ScreenLocker::locks_seen() const { return state_->locks.load(); }

}  // namespace brimvale::testing
