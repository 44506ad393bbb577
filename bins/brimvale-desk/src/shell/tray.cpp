#include "shell/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <system_error>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/png_image.hpp"

namespace brimvale::desk::shell {

namespace {

constexpr std::string_view kTrayLogTarget = "brimvale_desk_lib";
constexpr const char* kTrayIconDescription = "Brimvale Host";
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";


// The id names the icon files, so it may hold only characters that are safe in a file name.
void check_tray_id(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 64 && id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                         "0123456789-_") == std::string::npos;
  if (!ok) throw Error(fmt::format("tray id \"{}\" is not a plain name", id));
}

void check_tray_image(const RgbaImage& icon) {
  const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != expected) {
    throw Error(fmt::format("tray icon is not a whole RGBA image ({}x{}, {} bytes)", icon.width, icon.height,
                            icon.pixels.size()));
  }
}

// The folder that holds the icon files: made if missing; it must be a real folder of ours,
// which nobody else may enter (a wider mode of our own folder is narrowed).
void make_private_tray_dir(const std::filesystem::path& dir) {
  std::error_code parents_error;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), parents_error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(fmt::format("create tray folder {}: {}", dir.string(), os_error_text(errno)));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Error(fmt::format("open tray folder {}: {}", dir.string(), os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(fmt::format("stat tray folder {}: {}", dir.string(), os_error_text(errno)));
  if (st.st_uid != ::geteuid()) throw Error(fmt::format("tray folder {} belongs to another account", dir.string()));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    throw Error(fmt::format("narrow tray folder {}: {}", dir.string(), os_error_text(errno)));
  }
}

// Ayatana answers a secondary activation by activating one of the menu's items, which the
// item's own handler cannot tell from a click on it in the menu. So the call is taken off the
// bus before Ayatana sees it, and the click handler runs in its place, on the main context.
// A filter runs on GDBus's own thread and may still run after it has been removed, so it
// finds its tray through this table, by number, under the lock.
struct SecondaryActivationRoute {
  std::string object_path;
  std::function<void()> on_activation;  // on the main context
};
std::mutex tray_route_mutex;
std::map<unsigned, SecondaryActivationRoute> tray_routes;
unsigned tray_route_serial = 0;

struct PendingActivation {
  unsigned route = 0;
  GDBusConnection* connection = nullptr;
  GDBusMessage* call = nullptr;
};

gboolean answer_secondary_activation(gpointer p) {
  auto* pending = static_cast<PendingActivation*>(p);
  std::function<void()> handler;
  {
    std::lock_guard lock(tray_route_mutex);
    if (auto it = tray_routes.find(pending->route); it != tray_routes.end()) handler = it->second.on_activation;
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(pending->call);
  g_dbus_connection_send_message(pending->connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(pending->call);
  g_object_unref(pending->connection);
  delete pending;
  if (handler) handler();
  return G_SOURCE_REMOVE;
}

GDBusMessage* filter_secondary_activation(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                          gpointer route_ptr) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* member = g_dbus_message_get_member(message);
  if (g_strcmp0(member, "SecondaryActivate") != 0 && g_strcmp0(member, "XAyatanaSecondaryActivate") != 0) {
    return message;
  }
  if (g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0) return message;
  const char* path = g_dbus_message_get_path(message);
  const unsigned route = GPOINTER_TO_UINT(route_ptr);
  {
    std::lock_guard lock(tray_route_mutex);
    auto it = tray_routes.find(route);
    if (path == nullptr || it == tray_routes.end() || it->second.object_path != path) return message;
  }
  auto* pending = new PendingActivation{route, G_DBUS_CONNECTION(g_object_ref(connection)), message};
  // Method calls reach their handlers through default-priority sources of the main context
  // in the order they came; this one keeps its place among them.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &answer_secondary_activation, pending, nullptr);
  return nullptr;  // the message is ours now
}

// The object path Ayatana serves an item with this id at.
std::string indicator_object_path(const std::string& id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char c : id) path += (c == '-') ? '_' : c;
  return path;
}

}  // namespace

RgbaImage tint_connected(const RgbaImage& icon) {
  RgbaImage out = icon;
  const std::size_t whole = out.pixels.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint8_t& r = out.pixels[i];
    std::uint8_t& g = out.pixels[i + 1];
    std::uint8_t& b = out.pixels[i + 2];
    r = static_cast<std::uint8_t>(r >> 2);
    g = g < 176 ? static_cast<std::uint8_t>(g + 80) : std::uint8_t{255};
    b = static_cast<std::uint8_t>(b >> 1);
  }
  return out;
}

struct Tray::Impl {
  std::string id;
  std::filesystem::path dir;
  TrayHandlers handlers;
  std::string title;
  std::string icon_name;  // of the image the item shows now
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  gulong connection_handler = 0;
  unsigned icon_serial = 0;
  std::filesystem::path icon_file;  // the file the item shows now
  GDBusConnection* bus = nullptr;
  unsigned route = 0;
  guint filter = 0;
  // The panel's registration of the item: whether it took it, the watch on the panel's name,
  // the pending check, and how many times the item has been made again.
  bool registered = false;
  guint watcher_watch = 0;
  guint registration_check = 0;
  int remakes = 0;

  ~Impl() {
    if (registration_check != 0) g_source_remove(registration_check);
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (route != 0) {
      std::lock_guard lock(tray_route_mutex);
      tray_routes.erase(route);
    }
    if (bus != nullptr) {
      if (filter != 0) g_dbus_connection_remove_filter(bus, filter);
      g_object_unref(bus);
    }
    drop_indicator();
    if (!icon_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file, ec);
    }
  }

  // Writes the image as a new file (hosts cache icons by name, so each image gets its own)
  // and returns its name without the extension.
  std::string write_icon(const RgbaImage& icon) {
    check_tray_image(icon);
    const std::string name = fmt::format("{}-{}", id, ++icon_serial);
    const auto png = platform::encode_rgba_png(static_cast<std::uint32_t>(icon.width),
                                               static_cast<std::uint32_t>(icon.height), icon.pixels);
    write_file_atomic(dir / (name + ".png"),
                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    return name;
  }

  void shown_icon_is(const std::string& name) {
    std::filesystem::path previous = std::exchange(icon_file, dir / (name + ".png"));
    if (!previous.empty() && previous != icon_file) {
      std::error_code ec;
      std::filesystem::remove(previous, ec);
    }
  }

  // A handler may end the tray (quit), so it runs from a copy.
  static void run(const std::function<void()>& handler) {
    if (!handler) return;
    auto copy = handler;
    copy();
  }

  static void on_show(GtkMenuItem*, gpointer self) { run(static_cast<Impl*>(self)->handlers.show); }
  static void on_hide(GtkMenuItem*, gpointer self) { run(static_cast<Impl*>(self)->handlers.hide); }
  static void on_quit(GtkMenuItem*, gpointer self) { run(static_cast<Impl*>(self)->handlers.quit); }

  // Routes the item's secondary activations to the click handler. Without a session bus
  // there is nothing to route (Ayatana then falls back to an X tray icon).
  void route_secondary_activation() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    {
      std::lock_guard lock(tray_route_mutex);
      route = ++tray_route_serial;
      tray_routes[route] = {indicator_object_path(id), [this] { run(handlers.toggle); }};
    }
    filter = g_dbus_connection_add_filter(bus, &filter_secondary_activation, GUINT_TO_POINTER(route), nullptr);
  }

  // The item itself with its own menu, shown with the current icon and title. Each item gets
  // a menu of its own: a menu once given to an item stays tied to that item's menu server.
  void make_indicator() {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    struct ItemSpec {
      const char* id;
      const char* text;
      void (*on_activate)(GtkMenuItem*, gpointer);
    };
    const ItemSpec specs[] = {{"show", "Show", &Impl::on_show},
                              {"hide", "Hide", &Impl::on_hide},
                              {"quit", "Quit Brimvale Host", &Impl::on_quit}};
    for (const auto& spec : specs) {
      GtkWidget* item = gtk_menu_item_new_with_label(spec.text);
      gtk_widget_set_name(item, spec.id);
      g_signal_connect(item, "activate", G_CALLBACK(spec.on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }
    indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            dir.c_str());
    if (indicator == nullptr) throw Error("the indicator could not be made");
    registered = false;
    connection_handler = g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                          G_CALLBACK(&Impl::on_connection_changed), this);
    app_indicator_set_icon_full(indicator, icon_name.c_str(), kTrayIconDescription);
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // `stuck`: an item the panel never took may be kept alive by a reference the indicator leaks
  // when the panel's name shows before its own bus connection does, and while it lives its
  // object path stays taken. Disposing it frees the path for the next item; its memory is then
  // let go of rather than unreferenced, as a second dispose would release its menu server twice.
  void drop_indicator(bool stuck = false) {
    if (indicator != nullptr) {
      g_signal_handler_disconnect(indicator, connection_handler);
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      if (stuck) {
        g_object_run_dispose(G_OBJECT(indicator));
      } else {
        g_object_unref(indicator);
      }
      indicator = nullptr;
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->registered = connected != FALSE;
    if (!self->registered) return;  // the panel went; its return is watched for by name
    self->cancel_registration_check();
    if (self->remakes > 0) {
      BV_LOG_INFO(kTrayLogTarget, "tray item registered with the panel after being made again",
                  log::field("remakes", self->remakes));
    }
  }

  // Watches for a panel (the StatusNotifierWatcher's name on the bus): while one is there, an
  // item it has not taken within the wait is made again. Without a panel there is nothing to
  // register with, and Ayatana shows its fallback icon.
  void watch_registration() {
    if (bus == nullptr) return;
    watcher_watch = g_bus_watch_name_on_connection(bus, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this,
                                                   nullptr);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (!self->registered) self->arm_registration_check();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->cancel_registration_check();
  }

  void arm_registration_check() {
    if (registration_check != 0) return;
    registration_check = g_timeout_add_seconds(static_cast<guint>(kTrayRegistrationWait.count()),
                                               &Impl::on_registration_check, this);
  }
  void cancel_registration_check() {
    if (registration_check == 0) return;
    g_source_remove(registration_check);
    registration_check = 0;
  }

  static gboolean on_registration_check(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->registration_check = 0;
    if (self->registered) return G_SOURCE_REMOVE;
    if (self->remakes >= kTrayRemakes) {
      BV_LOG_WARN(kTrayLogTarget, "tray item still not registered with the panel; giving up",
                  log::field("remakes", self->remakes));
      return G_SOURCE_REMOVE;
    }
    ++self->remakes;
    BV_LOG_WARN(kTrayLogTarget, "tray item not registered with the panel in time; making it again",
                log::field("wait_s", kTrayRegistrationWait.count()), log::field("remake", self->remakes),
                log::field("of", kTrayRemakes));
    try {
      self->drop_indicator(/*stuck=*/true);
      self->make_indicator();
      self->arm_registration_check();
    } catch (const std::exception& e) {
      BV_LOG_WARN(kTrayLogTarget, "tray item could not be made again", log::error_field("error", e));
    }
    return G_SOURCE_REMOVE;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(std::string id, const RgbaImage& icon, std::string tooltip, TrayHandlers handlers,
                                   std::filesystem::path private_dir) {
  return with_context("create tray icon", [&] {
    check_tray_id(id);
    check_tray_image(icon);
    if (!gtk_init_check(nullptr, nullptr)) throw Error("no display for the tray");
    make_private_tray_dir(private_dir);

    auto impl = std::make_unique<Impl>();
    impl->id = std::move(id);
    impl->dir = std::move(private_dir);
    impl->handlers = std::move(handlers);
    impl->title = std::move(tooltip);
    impl->icon_name = impl->write_icon(icon);
    impl->shown_icon_is(impl->icon_name);

    impl->route_secondary_activation();
    impl->make_indicator();
    impl->watch_registration();
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
  });
}

void Tray::set_icon(const RgbaImage& icon) {
  try {
    const std::string name = impl_->write_icon(icon);
    // After a failed remake there is no item; the next one made would show the new icon.
    if (impl_->indicator != nullptr) app_indicator_set_icon_full(impl_->indicator, name.c_str(), kTrayIconDescription);
    impl_->shown_icon_is(name);
    impl_->icon_name = name;
  } catch (const std::exception& e) {
    BV_LOG_WARN(kTrayLogTarget, "tray icon change failed", log::error_field("error", e));
  }
}

void Tray::set_tooltip(std::string_view tooltip) {
  impl_->title = std::string(tooltip);
  if (impl_->indicator != nullptr) app_indicator_set_title(impl_->indicator, impl_->title.c_str());
}

}  // namespace brimvale::desk::shell
