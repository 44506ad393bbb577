#include "brimvale/testing/fake_logind.hpp"

#include <fcntl.h>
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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace brimvale::testing {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSeatName = "seat0";
// How long the bus thread sleeps between looks at its stop flag.
constexpr std::uint64_t kBusPollMicros = 20'000;

std::string session_path(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode(kSessionPrefix, name.c_str(), &path) < 0) throw std::runtime_error("encode session path");
  std::string out = path;
  std::free(path);
  return out;
}

std::string bus_error_text(int r) { return std::strerror(-r); }

// One sd-bus connection served by a thread of its own until the object goes.
class BusThread {
 public:
  // `setup` runs on the calling thread with the connected bus before the thread starts.
  BusThread(const std::string& address, const std::function<void(sd_bus*)>& setup) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) {
      sd_bus_unref(bus_);
      throw std::runtime_error("connect to the private system bus: " + bus_error_text(r));
    }
    try {
      setup(bus_);
    } catch (...) {
      sd_bus_flush_close_unref(bus_);
      throw;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BusThread() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

 private:
  void run() {
    while (!stop_) {
      int r = 0;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away
      (void)sd_bus_wait(bus_, kBusPollMicros);
    }
  }

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// ---- the bus ----

PrivateSystemBus::PrivateSystemBus() : dir_("brimvale-system-bus") {
  // Programs of other accounts reach the socket too.
  ::chmod(dir_.path().c_str(), 0755);
  const auto config = dir_.path() / "system.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path="
        << (dir_.path() / "system_bus_socket").string()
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
  const std::string log_path = (dir_.path() / "bus.log").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork for dbus-daemon");
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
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
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("dbus-daemon did not start");
  }
  // The daemon prints its address with a guid; loginctl takes either form.
  address_ = line;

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

PrivateSystemBus::~PrivateSystemBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- logind ----

struct FakeLogind::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeLogindSession> sessions;
  std::string active;
  std::vector<std::string> lock_requests;
  sd_bus* bus = nullptr;  // used on the bus thread only
  std::unique_ptr<BusThread> thread;

  const FakeLogindSession* find(const std::string& name) const {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.name == name; });
    return it == sessions.end() ? nullptr : &*it;
  }
  FakeLogindSession* find(const std::string& name) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.name == name; });
    return it == sessions.end() ? nullptr : &*it;
  }

  // Records the request and lets the session's lockers know (the bus thread).
  int lock(sd_bus* bus, const std::string& name, sd_bus_error* error) {
    {
      std::lock_guard lock(mutex);
      if (find(name) == nullptr) {
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known",
                                 name.c_str());
      }
      lock_requests.push_back(name);
    }
    changed.notify_all();
    return sd_bus_emit_signal(bus, session_path(name).c_str(), kSessionInterface, "Lock", nullptr);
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
  sd_bus_creds* creds = nullptr;
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) < 0) return false;
  uid_t uid = 0;
  const bool known = sd_bus_creds_get_euid(creds, &uid) >= 0;
  sd_bus_creds_unref(creds);
  return known && (uid == 0 || uid == session_uid);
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

int method_lock_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  std::optional<std::uint32_t> uid;
  {
    std::lock_guard lock(state->mutex);
    if (const auto* s = state->find(name)) uid = s->uid;
  }
  if (uid && !caller_may_act_on(m, *uid)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  }
  r = state->lock(sd_bus_message_get_bus(m), name, error);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

int method_lock_sessions(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = state_of(userdata);
  std::vector<std::string> names;
  {
    std::lock_guard lock(state->mutex);
    state->lock_requests.push_back("*");
    for (const auto& s : state->sessions) names.push_back(s.name);
  }
  state->changed.notify_all();
  for (const auto& name : names) {
    (void)sd_bus_emit_signal(sd_bus_message_get_bus(m), session_path(name).c_str(), kSessionInterface, "Lock",
                             nullptr);
  }
  return sd_bus_reply_method_return(m, "");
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
  if (p == "User") return sd_bus_message_append(reply, "(uo)", s->uid, "/org/freedesktop/login1/user/_1");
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

int method_session_lock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* state = state_of(userdata);
  const auto name = session_name_of(sd_bus_message_get_path(m));
  std::optional<std::uint32_t> uid;
  {
    std::lock_guard lock(state->mutex);
    if (const auto* s = name ? state->find(*name) : nullptr) uid = s->uid;
  }
  if (!uid) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such session");
  if (!caller_may_act_on(m, *uid)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  const int r = state->lock(sd_bus_message_get_bus(m), *name, error);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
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
  }
  state->changed.notify_all();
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
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Display", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("TTY", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Remote", "b", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("Class", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("Active", "b", session_property, 0, 0),
    SD_BUS_PROPERTY("State", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", session_property, 0, 0),
    SD_BUS_PROPERTY("Leader", "u", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Lock", "", "", method_session_lock, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLockedHint", "b", "", method_set_locked_hint, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ActiveSession", "(so)", seat_property, 0, 0),
    SD_BUS_PROPERTY("CanGraphical", "b", seat_property, 0, 0),
    SD_BUS_PROPERTY("Sessions", "a(so)", seat_property, 0, 0),
    SD_BUS_VTABLE_END,
};

void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + bus_error_text(r));
}

}  // namespace

FakeLogind::FakeLogind(const PrivateSystemBus& bus) : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state_->thread = std::make_unique<BusThread>(bus.address(), [state](sd_bus* b) {
    state->bus = b;
    check(sd_bus_add_object_vtable(b, nullptr, kManagerPath, kManagerInterface, kManagerVtable, state),
          "serve the manager");
    check(sd_bus_add_fallback_vtable(b, nullptr, kSessionPrefix, kSessionInterface, kSessionVtable, session_find,
                                     state),
          "serve the sessions");
    check(sd_bus_add_node_enumerator(b, nullptr, kSessionPrefix, session_enumerate, state), "list the sessions");
    check(sd_bus_add_object_vtable(b, nullptr, kSeatPath, kSeatInterface, kSeatVtable, state), "serve seat0");
    check(sd_bus_request_name(b, kLogindName, 0), "own org.freedesktop.login1");
  });
}

FakeLogind::~FakeLogind() { state_->thread.reset(); }

void FakeLogind::put_session(FakeLogindSession session) {
  std::lock_guard lock(state_->mutex);
  if (auto* s = state_->find(session.name)) {
    *s = std::move(session);
  } else {
    state_->sessions.push_back(std::move(session));
  }
}

void FakeLogind::remove_session(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sessions, [&](const auto& s) { return s.name == name; });
}

void FakeLogind::set_active_session(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->active = name;
}

void FakeLogind::set_locked_hint(const std::string& name, bool locked) {
  std::lock_guard lock(state_->mutex);
  if (auto* s = state_->find(name)) s->locked_hint = locked;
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
    check(sd_bus_match_signal(b, nullptr, kLogindName, state->path.c_str(), kSessionInterface, "Lock",
                              on_lock_signal, state),
          "subscribe to the session's Lock");
  });
}

ScreenLocker::~ScreenLocker() { state_->thread.reset(); }

int ScreenLocker::locks_seen() const { return state_->locks.load(); }

}  // namespace brimvale::testing
