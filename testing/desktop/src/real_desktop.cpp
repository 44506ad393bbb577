#include "brimvale/testing/real_desktop.hpp"

#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "brimvale/base/random.hpp"
#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/test_files.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kFirstDesktopUid = 20000;
constexpr uid_t kLastDesktopUid = 29999;
// How long the namespace's holder may take to kill and reap what is left and remove the run.
constexpr auto kTeardownLimit = 10s;
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The PATH a display manager gives a user's session on Debian.
constexpr const char* kSessionPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr const char* kSeat = "seat0";

// The programs the desktop is made of; the fixture cannot run without any of them.
constexpr std::array kRequiredPrograms = {
    "/usr/bin/Xvfb",          "/usr/bin/dbus-daemon",  "/usr/bin/pulseaudio",  "/usr/bin/pactl",
    "/usr/bin/xfce4-session", "/usr/bin/xfwm4",        "/usr/bin/xfce4-panel", "/usr/bin/xfdesktop",
    "/usr/bin/xfsettingsd",   "/usr/bin/light-locker", "/usr/bin/dbus-send",   "/usr/bin/loginctl",
};

std::string errno_text(int e = errno) { return std::strerror(e); }

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The mount point of the cgroup2 hierarchy (/sys/fs/cgroup/unified on a hybrid machine,
// /sys/fs/cgroup on a pure cgroup2 one); empty when there is none.
fs::path cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    head >> id >> parent >> device >> root >> mount_point;
    if (root != "/") continue;
    // Spaces and the like are octal escapes in mountinfo.
    std::string out;
    for (std::size_t i = 0; i < mount_point.size(); ++i) {
      if (mount_point[i] == '\\' && i + 3 < mount_point.size()) {
        out += static_cast<char>(std::stoi(mount_point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += mount_point[i];
      }
    }
    return out;
  }
  return {};
}

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  put_file(path, text);
  ::chmod(path.c_str(), mode);
}

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to the desktop user: " + errno_text());
  }
}

// An X authority file entry (the big-endian counted form libXau reads).
void put_counted(std::string& out, std::string_view bytes) {
  out += static_cast<char>((bytes.size() >> 8) & 0xff);
  out += static_cast<char>(bytes.size() & 0xff);
  out += bytes;
}

std::string xauth_entry(std::uint16_t family, std::string_view address, std::string_view number,
                        std::string_view cookie) {
  std::string out;
  out += static_cast<char>(family >> 8);
  out += static_cast<char>(family & 0xff);
  put_counted(out, address);
  put_counted(out, number);
  put_counted(out, "MIT-MAGIC-COOKIE-1");
  put_counted(out, cookie);
  return out;
}

constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;

// Reads one line from `fd` until `deadline`; empty when the writer closed it first or time ran out.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

std::string tail_of(const fs::path& path, std::size_t bytes) {
  const std::string text = file_text(path);
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

std::optional<fs::path> find_program(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  std::istringstream parts(path_list);
  std::string folder;
  while (std::getline(parts, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// ---- the namespace's holder ----

struct HolderPlan {
  std::vector<std::pair<std::string, std::string>> binds;  // (run folder's source, target)
  std::vector<std::string> leaf_cgroups;                   // emptied and removed, then the slice
  std::string slice_cgroup;
  std::string run_dir;
};

bool cgroup_populated(const std::string& cgroup) {
  std::ifstream in(cgroup + "/cgroup.events");
  std::string key;
  int value = 0;
  while (in >> key >> value) {
    if (key == "populated") return value != 0;
  }
  return false;
}

std::string namespace_of(const std::string& pid) {
  char link[128] = {};
  const std::string path = "/proc/" + pid + "/ns/mnt";
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Kills every process of the cgroups and of the holder's mount namespace (the holder aside)
// until none is left or the bound passes, then removes the cgroups and the run's folder.
void clean_up(const HolderPlan& plan) {
  const std::string own_namespace = namespace_of("self");
  const std::string self = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
  for (;;) {
    bool left = false;
    for (const auto& cgroup : plan.leaf_cgroups) {
      if (!cgroup_populated(cgroup)) continue;
      left = true;
      if (std::ofstream kill(cgroup + "/cgroup.kill"); kill) kill << "1" << std::flush;
      std::ifstream procs(cgroup + "/cgroup.procs");
      pid_t pid = 0;
      while (procs >> pid) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || name == self) continue;
      if (namespace_of(name) != own_namespace) continue;
      left = true;
      ::kill(std::stoi(name), SIGKILL);
    }
    if (!left || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& cgroup : plan.leaf_cgroups) ::rmdir(cgroup.c_str());
  ::rmdir(plan.slice_cgroup.c_str());
  std::error_code ec;
  fs::remove_all(plan.run_dir, ec);
}

// The holder: a process of its own session (a signal to the test's process group spares it)
// that makes the private mount namespace, says so on `ready_fd` ("ok", or what failed), and
// then waits for the end of `control_fd`, which comes when the fixture ends or the test
// process dies however it dies; then it cleans up.
[[noreturn]] void run_holder(const HolderPlan& plan, int ready_fd, int control_fd) {
  ::setsid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only its own two descriptors: another fixture's control pipe held here would keep that
  // fixture's holder from seeing its test end.
  const int ready = ::fcntl(ready_fd, F_DUPFD_CLOEXEC, 100);
  const int control = ::fcntl(control_fd, F_DUPFD_CLOEXEC, 100);
  ::dup2(ready, 3);
  ::dup2(control, 4);
  ::close_range(5, ~0U, 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  if (devnull > 2) ::close(devnull);
  auto report = [](const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(3, line.data(), line.size());
  };
  if (::unshare(CLONE_NEWNS) != 0) {
    report("unshare(CLONE_NEWNS): " + errno_text());
    ::_exit(1);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report("make / private: " + errno_text());
    ::_exit(1);
  }
  for (const auto& [source, target] : plan.binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      report("bind " + source + " over " + target + ": " + errno_text());
      clean_up(plan);
      ::_exit(1);
    }
  }
  report("ok");
  ::close(3);
  // Nothing is ever written: the read ends when the last writer is gone.
  char c = 0;
  while (::read(4, &c, 1) < 0 && errno == EINTR) {
  }
  clean_up(plan);
  ::_exit(0);
}

}  // namespace

// ---- DesktopProgram ----

DesktopProgram::DesktopProgram(pid_t pid, fs::path out, fs::path err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

DesktopProgram::~DesktopProgram() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void DesktopProgram::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

bool DesktopProgram::running() {
  if (status_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return false;
  }
  return true;
}

std::optional<int> DesktopProgram::wait(std::chrono::milliseconds limit) {
  if (!status_) status_ = wait_for_exit(pid_, limit);
  return status_;
}

std::string DesktopProgram::out() const { return file_text(out_); }
std::string DesktopProgram::err() const { return file_text(err_); }

// ---- pictures ----

std::uint32_t RgbImage::at(int x, int y) const {
  const auto* p =
      rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

void RgbImage::write_png(const fs::path& path) const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) == 0) {
    throw std::runtime_error("write " + path.string() + ": " + image.message);
  }
}

// ---- the test's own X connection ----

struct RealDesktop::XConnection {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t net_wm_name = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;

  XConnection(const std::string& display, const std::string& cookie) {
    std::string name = "MIT-MAGIC-COOKIE-1";
    std::string data = cookie;
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
    int screen_number = 0;
    connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      throw std::runtime_error("cannot open the display " + display + " with the session's cookie");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    screen = it.data;
    net_wm_name = atom("_NET_WM_NAME");
    utf8_string = atom("UTF8_STRING");
  }
  ~XConnection() { xcb_disconnect(connection); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t out = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return out;
  }

  std::string property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr);
    if (reply == nullptr) return {};
    std::string out(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return out;
  }

  void collect(xcb_window_t parent, std::vector<DesktopWindow>& out) {
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr);
    if (tree == nullptr) return;
    const auto* children = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (const auto window : list) {
      auto* attributes =
          xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
      const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      DesktopWindow w;
      w.id = window;
      const std::string wm_class = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
      const auto split = wm_class.find('\0');
      if (split != std::string::npos) {
        w.res_name = wm_class.substr(0, split);
        w.res_class = trim_zero(wm_class.substr(split + 1));
      }
      w.title = property(window, net_wm_name, utf8_string);
      if (w.title.empty()) w.title = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
      if (auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
        w.width = geometry->width;
        w.height = geometry->height;
        std::free(geometry);
      }
      if (auto* place = xcb_translate_coordinates_reply(
              connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr)) {
        w.x = place->dst_x;
        w.y = place->dst_y;
        std::free(place);
      }
      out.push_back(w);
      collect(window, out);
    }
  }

  static std::string trim_zero(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  RgbImage screenshot() {
    const auto width = screen->width_in_pixels;
    const auto height = screen->height_in_pixels;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, width, height, ~0U),
        &error);
    if (reply == nullptr) {
      std::free(error);
      throw std::runtime_error("the X server refused the screen's picture");
    }
    const auto* setup = xcb_get_setup(connection);
    int bits_per_pixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == reply->depth) bits_per_pixel = it.data->bits_per_pixel;
    }
    if (bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      std::free(reply);
      throw std::runtime_error("the screen's pixels are not 32-bit BGRX");
    }
    const auto* data = xcb_get_image_data(reply);
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
      image.rgb[i * 3] = data[i * 4 + 2];
      image.rgb[i * 3 + 1] = data[i * 4 + 1];
      image.rgb[i * 3 + 2] = data[i * 4];
    }
    std::free(reply);
    return image;
  }
};

// ---- RealDesktop ----

std::optional<std::string> RealDesktop::unavailable_reason() {
  if (::geteuid() != 0) return "a real desktop needs root (a mount namespace, a cgroup, a second account)";
  for (const char* program : kRequiredPrograms) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is missing (scripts/setup.sh installs the desktop)";
    }
  }
  for (const char* folder : {"/run/systemd", "/run/user"}) {
    if (!fs::is_directory(folder)) return std::string(folder) + " is missing: nothing to mount the private one over";
  }
  const auto cgroup = cgroup2_mount();
  if (cgroup.empty()) return "no cgroup2 hierarchy is mounted";
  if (::access(cgroup.c_str(), W_OK) != 0) return "the cgroup2 hierarchy at " + cgroup.string() + " is read-only";
  return std::nullopt;
}

RealDesktop::RealDesktop(RealDesktopOptions options) : options_(std::move(options)), run_("brimvale-desktop") {
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

RealDesktop::~RealDesktop() { stop(); }

void RealDesktop::fail(const std::string& step, const std::string& why) const {
  std::string text = "real desktop: " + step + ": " + why;
  const std::string tail = session_output_tail();
  if (!tail.empty()) text += "\n--- the session's output, its end ---\n" + tail;
  throw std::runtime_error(text);
}

std::string RealDesktop::session_output_tail(std::size_t bytes) const {
  return tail_of(log_dir_ / "session.log", bytes);
}

namespace {

// Takes a free uid (and the same gid) of the desktop range, free in the machine's accounts and
// not used by another run at the same time: an abstract socket named after it is held for the
// run (it goes with the process, however it ends).
std::pair<uid_t, int> take_free_uid() {
  for (uid_t uid = kFirstDesktopUid; uid <= kLastDesktopUid; ++uid) {
    if (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) continue;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "brimvale-desktop-uid-" + std::to_string(uid);
    name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) return {uid, fd};
    ::close(fd);
  }
  throw std::runtime_error("real desktop: no free uid from " + std::to_string(kFirstDesktopUid));
}

std::string free_user_name(uid_t uid) {
  for (int i = 0;; ++i) {
    std::string name = "desk" + std::to_string(uid) + (i == 0 ? "" : "-" + std::to_string(i));
    if (::getpwnam(name.c_str()) == nullptr && ::getgrnam(name.c_str()) == nullptr) return name;
  }
}

}  // namespace

void RealDesktop::start() {
  const auto cgroup_root = cgroup2_mount();
  if (cgroup_root.empty()) fail("find the cgroup2 hierarchy", "none is mounted");

  // The account and the run's folders.
  const auto [uid, lock] = take_free_uid();
  uid_lock_fd_ = lock;
  uid_ = uid;
  gid_ = uid;
  user_name_ = free_user_name(uid);
  const fs::path run = run_.path();
  ::chmod(run.c_str(), 0755);
  log_dir_ = run / "logs";
  fs::create_directories(log_dir_);
  ::chmod(log_dir_.c_str(), 0755);
  home_ = run / "home" / user_name_;
  fs::create_directories(home_ / ".config" / "pulse");
  ::chmod((run / "home").c_str(), 0755);
  write_text(home_ / ".config" / "pulse" / "client.conf", "autospawn = no\n", 0644);
  for (const auto& p : {home_ / ".config" / "pulse" / "client.conf", home_ / ".config" / "pulse", home_ / ".config"}) {
    own(p, uid_, gid_, p == home_ / ".config" / "pulse" / "client.conf" ? 0644 : 0700);
  }
  own(home_, uid_, gid_, 0700);

  fs::create_directories(run / "etc");
  write_text(run / "etc" / "passwd",
             file_text("/etc/passwd") + user_name_ + ":x:" + std::to_string(uid_) + ":" + std::to_string(gid_) +
                 ":Desktop user:" + home_.string() + ":/bin/sh\n",
             0644);
  write_text(run / "etc" / "group", file_text("/etc/group") + user_name_ + ":x:" + std::to_string(gid_) + ":\n", 0644);

  const fs::path run_systemd = run / "run-systemd";
  fs::create_directories(run_systemd / "system");
  const fs::path run_user = run / "run-user";
  runtime_dir_ = fs::path("/run/user") / std::to_string(uid_);
  const fs::path host_runtime = run_user / std::to_string(uid_);
  fs::create_directories(host_runtime / "gdm");
  ::chmod(run_user.c_str(), 0755);
  own(host_runtime / "gdm", uid_, gid_, 0700);
  own(host_runtime, uid_, gid_, 0700);
  xauthority_ = runtime_dir_ / "gdm" / "Xauthority";
  session_bus_address_ = "unix:path=" + (runtime_dir_ / "bus").string();
  const fs::path run_dbus = run / "run-dbus";
  fs::create_directories(run_dbus);
  ::chmod(run_dbus.c_str(), 0755);
  const fs::path dm = run / "display-manager";
  fs::create_directories(dm);
  ::chmod(dm.c_str(), 0700);

  // The cgroups: the session's scope, the display manager's (the X server) and the root
  // programs'.
  slice_cgroup_ = cgroup_root / ("brimvale-test-" + std::to_string(::getpid()) + ".slice");
  session_cgroup_ = slice_cgroup_ / ("session-" + options_.session_name + ".scope");
  dm_cgroup_ = slice_cgroup_ / "display-manager.service";
  root_cgroup_ = slice_cgroup_ / "brimvale-root.service";
  for (const auto& cgroup : {slice_cgroup_, session_cgroup_, dm_cgroup_, root_cgroup_}) {
    if (::mkdir(cgroup.c_str(), 0755) != 0 && errno != EEXIST) {
      fail("make the cgroup " + cgroup.string(), errno_text());
    }
  }

  // Session managers listen for their clients (ICE) in /tmp/.ICE-unix, which a booted Debian
  // machine has (x11-common makes it, as the X server makes /tmp/.X11-unix) and a container
  // may lack; only root may make it.
  if (::mkdir("/tmp/.ICE-unix", 01777) == 0) ::chmod("/tmp/.ICE-unix", 01777);
  if (struct stat ice{}; ::stat("/tmp/.ICE-unix", &ice) == 0 && ice.st_uid != 0) ::chown("/tmp/.ICE-unix", 0, 0);

  // The namespace.
  HolderPlan plan;
  plan.binds = {{(run / "etc" / "passwd").string(), "/etc/passwd"},
                {(run / "etc" / "group").string(), "/etc/group"},
                {run_systemd.string(), "/run/systemd"},
                {run_user.string(), "/run/user"}};
  system_bus_socket_in_run_dbus_ = fs::is_directory("/run/dbus");
  if (system_bus_socket_in_run_dbus_) plan.binds.emplace_back(run_dbus.string(), "/run/dbus");
  plan.leaf_cgroups = {session_cgroup_.string(), dm_cgroup_.string(), root_cgroup_.string()};
  plan.slice_cgroup = slice_cgroup_.string();
  plan.run_dir = run.string();
  {
    int ready[2];
    int control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) fail("make the namespace", "pipe: " + errno_text());
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      fail("make the namespace", "pipe: " + errno_text());
    }
    holder_pid_ = ::fork();
    if (holder_pid_ < 0) fail("make the namespace", "fork: " + errno_text());
    if (holder_pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      try {
        run_holder(plan, ready[1], control[0]);
      } catch (...) {
        // Never back into the test's code in this process.
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    ::close(control[0]);
    holder_control_fd_ = control[1];
    const std::string answer = read_line(ready[0], std::chrono::steady_clock::now() + options_.step_limit);
    ::close(ready[0]);
    if (answer != "ok") fail("make the namespace", answer.empty() ? "its holder gave no answer" : answer);
    namespace_fd_ = ::open(("/proc/" + std::to_string(holder_pid_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (namespace_fd_ < 0) fail("open the namespace", errno_text());
  }

  // logind on the private system bus, whose socket the namespace shows where programs look.
  system_bus_ = std::make_unique<PrivateSystemBus>(namespace_fd_);
  logind_ = std::make_unique<FakeLogind>(*system_bus_);
  logind_->keep_state_files(run_systemd);
  if (system_bus_socket_in_run_dbus_) {
    std::string socket = system_bus_->address().substr(std::string("unix:path=").size());
    socket = socket.substr(0, socket.find(','));
    fs::create_symlink(socket, run_dbus / "system_bus_socket");
  }

  // The X server, as a display manager runs it: root's, with a cookie in an authority file of
  // its own.
  std::array<std::uint8_t, 16> cookie{};
  random_bytes(cookie);
  cookie_.assign(cookie.begin(), cookie.end());
  const fs::path server_auth = dm / "xserver-auth";
  // The server takes every cookie of its file, whatever display an entry names (the number is
  // not known yet).
  write_text(server_auth, xauth_entry(kFamilyWild, "", "0", cookie_), 0600);
  {
    const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    const XvfbTurn turn;
    display_ = ":" + start_and_read_line("start Xvfb",
                                         {"/usr/bin/Xvfb", "-displayfd", "3", "-auth", server_auth.string(),
                                          "-nolisten", "tcp", "-noreset", "-screen", "0", size},
                                         {{"PATH", kSystemPath}}, false, dm_cgroup_, log_dir_ / "xvfb.log");
  }
  {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string number = display_.substr(1);
    const fs::path file = host_path(xauthority_);
    write_text(file, xauth_entry(kFamilyLocal, host, number, cookie_) + xauth_entry(kFamilyWild, "", number, cookie_),
               0600);
    own(file, uid_, gid_, 0600);
  }

  // The session as logind knows it, from before its first process.
  FakeLogindSession session{.name = options_.session_name,
                            .uid = uid_,
                            .user_name = user_name_,
                            .session_class = "user",
                            .type = "x11",
                            .display = display_,
                            .desktop = "xfce"};
  logind_->put_session(session);
  logind_->set_active_session(options_.session_name);

  // The user's session bus.
  start_and_read_line("start the session bus",
                      {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--address=" + session_bus_address_, "--print-address=3"},
                      session_environment(), true, session_cgroup_, log_dir_ / "session-bus.log");

  // The user's sound server: a null sink as the default sink, the default socket, cookies.
  {
    const fs::path script = run / "pulse.pa";
    const std::string sink = kDesktopSinkName;
    const std::string cookie_file = (home_ / ".config" / "pulse" / "cookie").string();
    write_text(script,
               "load-module module-null-sink sink_name=" + sink +
                   " sink_properties=device.description=Desktop-speakers\n"
                   "set-default-sink " +
                   sink + "\n" +
                   "load-module module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" +
                   cookie_file + "\n",
               0644);
    own_children_.push_back(
        spawn({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
               "--use-pid-file=no", "--log-target=stderr", "-n", "-F", script.string()},
              session_environment(), true, session_cgroup_, log_dir_ / "pulseaudio.log", log_dir_ / "pulseaudio.log"));
    const auto deadline = std::chrono::steady_clock::now() + options_.step_limit;
    std::string last;
    for (;;) {
      if (fs::exists(host_path(runtime_dir_ / "pulse" / "native"))) {
        const auto info = run_in_session({"pactl", "info"}, options_.step_limit);
        if (info.ok()) break;
        last = info.err;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        fail("start PulseAudio", "pactl info: " + last + "\n" + tail_of(log_dir_ / "pulseaudio.log", 2000));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // The session itself, as a returning user's: the session xfce4-session saved at the last
  // logout (a first login's failsafe session holds the autostart programs back for 10 s, until
  // its clients' start times out).
  write_saved_session();
  session_pid_ = spawn({"/usr/bin/xfce4-session"}, session_environment(), true, session_cgroup_,
                       log_dir_ / "session.log", log_dir_ / "session.log");
  own_children_.push_back(session_pid_);
  session.leader = static_cast<std::uint32_t>(session_pid_);
  logind_->put_session(session);

  const auto wait_for = [&](const std::string& step, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + options_.step_limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        fail(step, "not within " + std::to_string(options_.step_limit.count()) + " s");
      int raw = 0;
      if (::waitpid(session_pid_, &raw, WNOHANG) == session_pid_) {
        own_children_.erase(std::remove(own_children_.begin(), own_children_.end(), session_pid_), own_children_.end());
        fail(step, "xfce4-session ended (" + std::to_string(WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw)) + ")");
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  wait_for("wait for the panel's window", [&] { return window_mapped("Xfce4-panel"); });
  // Mapped comes before painted: a picture taken at once would be black.
  wait_for("wait for the panel to be drawn", [&] {
    const auto windows = mapped_windows();
    const auto panel = std::find_if(windows.begin(), windows.end(), [](const DesktopWindow& w) {
      return w.res_class == "Xfce4-panel" && w.width >= 100 && w.x >= 0 && w.y >= 0;
    });
    if (panel == windows.end()) return false;
    const auto picture = screenshot();
    const int right = std::min<int>(picture.width, panel->x + static_cast<int>(panel->width));
    const int bottom = std::min<int>(picture.height, panel->y + static_cast<int>(panel->height));
    const std::uint32_t first = picture.at(panel->x, panel->y);
    for (int y = panel->y; y < bottom; ++y) {
      for (int x = panel->x; x < right; ++x) {
        if (picture.at(x, y) != first) return true;
      }
    }
    return false;
  });
  wait_for("wait for xfdesktop", [&] { return session_process("xfdesktop").has_value(); });
  wait_for("wait for light-locker", [&] { return session_process("light-locker").has_value(); });
  wait_for("wait for light-locker on the session bus", [&] {
    return run_in_session({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           "string:org.freedesktop.ScreenSaver"})
               .out.find("boolean true") != std::string::npos;
  });
}

std::string RealDesktop::start_and_read_line(const std::string& step, const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env, bool as_user,
                                             const fs::path& cgroup, const fs::path& log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(step, "pipe: " + errno_text());
  pid_t pid = -1;
  try {
    pid = spawn(argv, env, as_user, cgroup, log, log, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  own_children_.push_back(pid);
  const std::string line = read_line(fds[0], std::chrono::steady_clock::now() + options_.step_limit);
  ::close(fds[0]);
  if (line.empty()) fail(step, argv.at(0) + " said nothing: " + tail_of(log, 2000));
  return line;
}

void RealDesktop::write_saved_session() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Client {
    const char* program;
    int priority;
  };
  static constexpr std::array kClients = {Client{"xfwm4", 15}, Client{"xfsettingsd", 20}, Client{"xfce4-panel", 25},
                                          Client{"xfdesktop", 35}};
  // The key file's lists are separated by commas.
  std::ostringstream out;
  out << "[Session: Default]\n";
  for (std::size_t i = 0; i < kClients.size(); ++i) {
    std::array<std::uint8_t, 8> bytes{};
    random_bytes(bytes);
    std::string id = "2";
    for (auto b : bytes) id += "0123456789abcdef"[b >> 4], id += "0123456789abcdef"[b & 15];
    const std::string prefix = "Client" + std::to_string(i) + "_";
    out << prefix << "ClientId=" << id << "\n"
        << prefix << "Hostname=local/" << host << "\n"
        << prefix << "CurrentDirectory=" << home_.string() << "\n"
        << prefix << "Program=" << kClients[i].program << "\n"
        << prefix << "RestartCommand=" << kClients[i].program << ",--display," << display_ << ".0,--sm-client-id," << id
        << "\n"
        << prefix << "UserId=" << user_name_ << "\n"
        << prefix << "Priority=" << kClients[i].priority << "\n"
        << prefix << "RestartStyleHint=2\n";
  }
  out << "Count=" << kClients.size() << "\n";
  const fs::path sessions = home_ / ".cache" / "sessions";
  fs::create_directories(sessions);
  const fs::path file = sessions / ("xfce4-session-" + std::string(host) + display_);
  write_text(file, out.str(), 0600);
  for (const auto& p : {file, sessions, sessions.parent_path()}) own(p, uid_, gid_, p == file ? 0600 : 0700);
}

void RealDesktop::stop() {
  x_.reset();
  // The holder kills what is left of the run (the scope, the cgroups, the namespace) once its
  // control pipe closes, and removes the cgroups and the folder.
  if (holder_control_fd_ >= 0) ::close(holder_control_fd_);
  holder_control_fd_ = -1;
  if (holder_pid_ > 0) {
    if (!wait_for_exit(holder_pid_, kTeardownLimit + 5s)) {
      ::kill(holder_pid_, SIGKILL);
      ::waitpid(holder_pid_, nullptr, 0);
    }
    holder_pid_ = -1;
  }
  for (pid_t pid : own_children_) {
    if (!wait_for_exit(pid, 5s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  own_children_.clear();
  logind_.reset();
  system_bus_.reset();
  if (namespace_fd_ >= 0) ::close(namespace_fd_);
  namespace_fd_ = -1;
  if (uid_lock_fd_ >= 0) ::close(uid_lock_fd_);
  uid_lock_fd_ = -1;
  // The holder removed them; a holder that could not start leaves them to this.
  for (const auto& cgroup : {session_cgroup_, dm_cgroup_, root_cgroup_, slice_cgroup_}) {
    if (!cgroup.empty()) ::rmdir(cgroup.c_str());
  }
}

std::map<std::string, std::string> RealDesktop::session_environment() const {
  std::map<std::string, std::string> env = {
      {"DISPLAY", display_},
      {"XAUTHORITY", xauthority_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", session_bus_address_},
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"XDG_CURRENT_DESKTOP", "XFCE"},
      {"XDG_SESSION_DESKTOP", "xfce"},
      {"XDG_SESSION_TYPE", "x11"},
      {"XDG_SESSION_CLASS", "user"},
      {"XDG_SESSION_ID", options_.session_name},
      {"XDG_SEAT", kSeat},
      // LightDM's, Debian's display manager for Xfce: light-locker needs them.
      {"XDG_SEAT_PATH", "/org/freedesktop/DisplayManager/Seat0"},
      {"XDG_SESSION_PATH", "/org/freedesktop/DisplayManager/Session0"},
      {"GDMSESSION", "xfce"},
      {"DESKTOP_SESSION", "xfce"},
      {"LANG", "C.UTF-8"},
      {"HOME", home_.string()},
      {"USER", user_name_},
      {"LOGNAME", user_name_},
      {"SHELL", "/bin/sh"},
      {"PATH", kSessionPath},
  };
  // Where the namespace cannot show the private system bus at its usual place.
  if (!system_bus_socket_in_run_dbus_ && system_bus_) env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_->address();
  return env;
}

std::map<std::string, std::string> RealDesktop::root_environment() const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address()}, {"PATH", kSystemPath}};
}

fs::path RealDesktop::host_path(const fs::path& in_namespace) const {
  const fs::path run = run_.path();
  const std::vector<std::pair<fs::path, fs::path>> places = {
      {"/etc/passwd", run / "etc" / "passwd"}, {"/etc/group", run / "etc" / "group"},
      {"/run/systemd", run / "run-systemd"},   {"/run/user", run / "run-user"},
      {"/run/dbus", run / "run-dbus"},
  };
  const fs::path path = in_namespace.lexically_normal();
  for (const auto& [inside, outside] : places) {
    if (inside == "/run/dbus" && !system_bus_socket_in_run_dbus_) continue;
    const auto rest = path.lexically_relative(inside);
    if (!rest.empty() && *rest.begin() != "..") return rest == "." ? outside : outside / rest;
  }
  return path;
}

std::vector<pid_t> RealDesktop::session_processes() const {
  std::vector<pid_t> out;
  std::ifstream in(session_cgroup_ / "cgroup.procs");
  pid_t pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

std::optional<pid_t> RealDesktop::session_process(const std::string& comm) const {
  for (pid_t pid : session_processes()) {
    if (trim(file_text("/proc/" + std::to_string(pid) + "/comm")) == comm) return pid;
  }
  return std::nullopt;
}

std::string RealDesktop::log_name(const std::vector<std::string>& argv) {
  return std::to_string(++log_count_) + "-" + fs::path(argv.at(0)).filename().string();
}

pid_t RealDesktop::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         bool as_user, const fs::path& cgroup, const fs::path& out, const fs::path& err,
                         int report_fd) {
  if (argv.empty()) throw std::runtime_error("real desktop: an empty command");
  const auto path_it = env.find("PATH");
  const auto program = find_program(argv[0], path_it == env.end() ? kSystemPath : path_it->second);
  if (!program) throw std::runtime_error("real desktop: " + argv[0] + " is not on the PATH");
  const std::string program_path = program->string();
  std::vector<std::string> arg_store(argv);
  std::vector<std::string> env_store;
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> args;
  for (auto& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = as_user ? home_.string() : "/";
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  const int ns = namespace_fd_;

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int err_fd = err == out ? ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0)
                                : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int cgroup_fd = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  int status_pipe[2] = {-1, -1};
  const bool opened =
      null_fd >= 0 && out_fd >= 0 && err_fd >= 0 && cgroup_fd >= 0 && ::pipe2(status_pipe, O_CLOEXEC) == 0;
  const int open_errno = errno;
  const auto close_all = [&] {
    for (int fd : {null_fd, out_fd, err_fd, cgroup_fd, status_pipe[0], status_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (!opened) {
    close_all();
    throw std::runtime_error("real desktop: start " + argv[0] + ": " + errno_text(open_errno));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here to exec: the test process has threads.
    struct Failure {
      int step;
      int error;
    };
    const auto die = [&](int step) {
      const Failure f{step, errno};
      (void)!::write(status_pipe[1], &f, sizeof f);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    ::setsid();
    if (::write(cgroup_fd, "0", 1) != 1) die(0);
    if (::setns(ns, CLONE_NEWNS) != 0) die(1);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (report_fd >= 0) {
      if (report_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(report_fd, 3);
      }
    }
    ::close_range(report_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (as_user) {
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) die(2);
    }
    if (::chdir(cwd.c_str()) != 0) die(3);
    ::umask(022);
    ::execve(program_path.c_str(), args.data(), envp.data());
    die(4);
  }
  const int fork_errno = errno;
  ::close(status_pipe[1]);
  status_pipe[1] = -1;
  std::string failure;
  if (pid < 0) {
    failure = "fork: " + errno_text(fork_errno);
  } else {
    struct {
      int step;
      int error;
    } f{};
    ssize_t n = 0;
    while ((n = ::read(status_pipe[0], &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof f)) {
      static constexpr std::array kSteps = {"join its cgroup", "join the namespace", "become the desktop user",
                                            "enter its working folder", "exec"};
      failure = std::string(kSteps.at(static_cast<std::size_t>(f.step))) + ": " + errno_text(f.error);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_all();
  if (!failure.empty()) throw std::runtime_error("real desktop: start " + argv[0] + ": " + failure);
  return pid;
}

std::unique_ptr<DesktopProgram> RealDesktop::start_program(const std::vector<std::string>& argv,
                                                           const std::map<std::string, std::string>& env, bool as_user,
                                                           const fs::path& cgroup) {
  const std::string name = log_name(argv);
  auto out = log_dir_ / (name + ".out");
  auto err = log_dir_ / (name + ".err");
  const pid_t pid = spawn(argv, env, as_user, cgroup, out, err);
  return std::make_unique<DesktopProgram>(pid, std::move(out), std::move(err));
}

std::unique_ptr<DesktopProgram> RealDesktop::start_as_root(const std::vector<std::string>& argv,
                                                           const std::map<std::string, std::string>& env) {
  return start_program(argv, env, false, root_cgroup_);
}

std::unique_ptr<DesktopProgram> RealDesktop::start_in_session(const std::vector<std::string>& argv,
                                                              const std::map<std::string, std::string>& extra_env) {
  auto env = session_environment();
  for (const auto& [name, value] : extra_env) env[name] = value;
  return start_program(argv, env, true, session_cgroup_);
}

namespace {

DesktopRunResult finish(std::unique_ptr<DesktopProgram> program, std::chrono::milliseconds limit) {
  DesktopRunResult result;
  result.status = program->wait(limit);
  if (!result.status) {
    program->signal(SIGKILL);
    program->wait(5s);
  }
  result.out = program->out();
  result.err = program->err();
  std::error_code ec;
  fs::remove(program->out_path(), ec);
  fs::remove(program->err_path(), ec);
  return result;
}

}  // namespace

DesktopRunResult RealDesktop::run_in_session(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                             const std::map<std::string, std::string>& extra_env) {
  return finish(start_in_session(argv, extra_env), limit);
}

DesktopRunResult RealDesktop::run_as_root(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env,
                                          std::chrono::milliseconds limit) {
  return finish(start_as_root(argv, env), limit);
}

RgbImage RealDesktop::screenshot() const {
  if (!x_) x_ = std::make_unique<XConnection>(display_, cookie_);
  return x_->screenshot();
}

std::vector<DesktopWindow> RealDesktop::mapped_windows() const {
  if (!x_) x_ = std::make_unique<XConnection>(display_, cookie_);
  std::vector<DesktopWindow> out;
  x_->collect(x_->screen->root, out);
  return out;
}

bool RealDesktop::window_mapped(const std::string& name) const {
  const auto windows = mapped_windows();
  return std::any_of(windows.begin(), windows.end(), [&](const DesktopWindow& w) {
    return w.res_class == name || w.res_name == name || w.title == name;
  });
}

bool RealDesktop::wait_for_window(const std::string& name, std::optional<std::chrono::milliseconds> limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(options_.step_limit);
  for (;;) {
    if (window_mapped(name)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace brimvale::testing
