#include "brimvale/testing/status_notifier.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace brimvale::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    "</node>";

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// "<bus name><object path>" split at the path's first slash.
std::pair<std::string, std::string> split_item(const std::string& item) {
  const auto slash = item.find('/');
  if (slash == std::string::npos || slash == 0) throw std::runtime_error("not an item: " + item);
  return {item.substr(0, slash), item.substr(slash)};
}

std::string string_of(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

}  // namespace

void pump_until(const std::function<bool()>& done) {
  struct Limit {
    bool expired = false;
    guint source = 0;
    ~Limit() {
      if (!expired) g_source_remove(source);
    }
  } limit;
  limit.source = g_timeout_add_seconds(
      static_cast<guint>(kBusWaitLimit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &limit.expired);
  while (!done()) {
    if (limit.expired) throw std::runtime_error("the bus did not answer in time");
    g_main_context_iteration(nullptr, TRUE);
  }
}

// ---- the bus ----

SessionBus::SessionBus() : dir_("brimvale-bus") {
  const auto config = dir_.path() / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir_.path() / "bus").string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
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
  if (pid_ < 0) throw std::runtime_error("fork for dbus-daemon");
  if (pid_ == 0) {
    // Never outlive the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    // Its complaints (an fd limit it may not raise, as root in a container) go to its log.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
            "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (true) {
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
  address_ = line;
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_old_address_ = true;
    old_address_ = old;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) throw std::runtime_error("connect to the private bus: " + take_error(error));
  // The shared connection ends the process when its bus goes; this bus goes with the test.
  g_dbus_connection_set_exit_on_close(session, FALSE);
  session_connection_ = session;
}

SessionBus::~SessionBus() {
  auto* session = static_cast<GDBusConnection*>(session_connection_);
  if (session != nullptr) g_dbus_connection_flush_sync(session, nullptr, nullptr);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (session != nullptr) {
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
  }
  if (had_old_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// ---- the watcher ----

struct StatusNotifierWatcher::State {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_changed = 0;
  std::vector<std::string> items;
  bool host_registered = true;
  int refuse = 0;
  int asked = 0;

  void emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, signal, args, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const gchar* arg = nullptr;
    g_variant_get(parameters, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      ++self->asked;
      if (self->refuse > 0) {
        --self->refuse;
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "registration refused");
        return;
      }
      // An item names either its object path (on the caller's connection) or a bus name
      // (whose item is at the standard path).
      std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
      std::erase(self->items, item);
      self->items.push_back(item);
      self->emit("StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& item : self->items) g_variant_builder_add(&builder, "s", item.c_str());
      return g_variant_builder_end(&builder);
    }
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(self->host_registered);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // An item whose owner leaves the bus is gone.
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (new_owner[0] != '\0') return;
    const std::string prefix = std::string(name) + "/";
    std::vector<std::string> kept;
    for (auto& item : self->items) {
      if (item.rfind(prefix, 0) == 0) {
        self->emit("StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()));
      } else {
        kept.push_back(std::move(item));
      }
    }
    self->items = std::move(kept);
  }

  // One method call of another object, answered while the default context is pumped.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply_type) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        connection, name.c_str(), path.c_str(), interface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto* pending = static_cast<Pending*>(p);
          GError* error = nullptr;
          pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (pending->reply == nullptr) pending->error = take_error(error);
          pending->done = true;
        },
        &pending);
    pump_until([&] { return pending.done; });
    if (pending.reply == nullptr) throw std::runtime_error(std::string(method) + " failed: " + pending.error);
    return pending.reply;
  }

  // The whole layout of an item's menu. The menu is an object of its own, which the item's
  // library may put on the bus a moment after the item has registered; once it is there it
  // announces its layout (LayoutUpdated). So the announcement is listened for before asking,
  // and a menu that is not there yet is asked for again after it has announced itself.
  GVariant* menu_layout(const std::string& name, const std::string& menu_path) {
    struct Subscription {
      GDBusConnection* connection;
      guint id = 0;
      bool announced = false;
      ~Subscription() {
        if (id != 0) g_dbus_connection_signal_unsubscribe(connection, id);
      }
    } sub{connection};
    sub.id = g_dbus_connection_signal_subscribe(
        connection, name.c_str(), kMenuInterface, "LayoutUpdated", menu_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        &sub.announced, nullptr);
    for (;;) {
      try {
        return call(name, menu_path, kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                    G_VARIANT_TYPE("(u(ia{sv}av))"));
      } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).find("Object does not exist at path") == std::string_view::npos) throw;
      }
      pump_until([&] { return sub.announced; });
      sub.announced = false;
    }
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(const SessionBus& bus) : state_(std::make_unique<State>()) {
  GError* error = nullptr;
  state_->connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (state_->connection == nullptr) throw std::runtime_error("watcher connection: " + take_error(error));
  g_dbus_connection_set_exit_on_close(state_->connection, FALSE);
  state_->node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (state_->node == nullptr) throw std::runtime_error("watcher interface: " + take_error(error));
  static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
  state_->object_id = g_dbus_connection_register_object(state_->connection, kWatcherPath,
                                                        state_->node->interfaces[0], &vtable, state_.get(),
                                                        nullptr, &error);
  if (state_->object_id == 0) throw std::runtime_error("watcher object: " + take_error(error));
  state_->owner_changed = g_dbus_connection_signal_subscribe(
      state_->connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner_changed, state_.get(), nullptr);
  // The bus daemon answers this itself, so a blocking call cannot wait on our own context.
  GVariant* reply = g_dbus_connection_call_sync(state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error("own " + std::string(kWatcherName) + ": " + take_error(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) throw std::runtime_error("another watcher owns " + std::string(kWatcherName));
  state_->emit("StatusNotifierHostRegistered", nullptr);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (state_->owner_changed != 0) g_dbus_connection_signal_unsubscribe(state_->connection, state_->owner_changed);
  if (state_->object_id != 0) g_dbus_connection_unregister_object(state_->connection, state_->object_id);
  if (state_->node != nullptr) g_dbus_node_info_unref(state_->node);
  if (state_->connection != nullptr) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
}

std::vector<std::string> StatusNotifierWatcher::items() const { return state_->items; }

void StatusNotifierWatcher::refuse_registrations(int count) { state_->refuse = count; }

int StatusNotifierWatcher::registrations_asked() const { return state_->asked; }

std::string StatusNotifierWatcher::wait_for_item() {
  pump_until([&] { return !state_->items.empty(); });
  return state_->items.back();
}

NotifierItemProperties StatusNotifierWatcher::properties(const std::string& item) {
  const auto [name, path] = split_item(item);
  GVariant* reply = state_->call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"));
  GVariant* dict = g_variant_get_child_value(reply, 0);
  NotifierItemProperties out;
  out.id = string_of(dict, "Id");
  out.title = string_of(dict, "Title");
  out.status = string_of(dict, "Status");
  out.category = string_of(dict, "Category");
  out.icon_name = string_of(dict, "IconName");
  out.icon_theme_path = string_of(dict, "IconThemePath");
  out.menu = string_of(dict, "Menu");
  g_variant_unref(dict);
  g_variant_unref(reply);
  return out;
}

NotifierItemProperties StatusNotifierWatcher::wait_for_properties(
    const std::string& item, const std::function<bool(const NotifierItemProperties&)>& done) {
  NotifierItemProperties now;
  pump_until([&] {
    now = properties(item);
    if (done(now)) return true;
    // Wait for the item to announce a change before asking again.
    bool changed = false;
    const auto [name, path] = split_item(item);
    const guint sub = g_dbus_connection_signal_subscribe(
        state_->connection, nullptr, kItemInterface, nullptr, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        &changed, nullptr);
    now = properties(item);  // a change between the first read and the subscription
    if (done(now)) {
      g_dbus_connection_signal_unsubscribe(state_->connection, sub);
      return true;
    }
    pump_until([&] { return changed; });
    g_dbus_connection_signal_unsubscribe(state_->connection, sub);
    return false;
  });
  return now;
}

std::vector<NotifierMenuItem> StatusNotifierWatcher::menu(const std::string& item) {
  const auto props = properties(item);
  if (props.menu.empty()) throw std::runtime_error("the item has no menu");
  const auto [name, path] = split_item(item);
  GVariant* reply = state_->menu_layout(name, props.menu);
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<NotifierMenuItem> out;
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    NotifierMenuItem entry;
    GVariant* props_dict = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props_dict = g_variant_get_child_value(child, 1);
    entry.label = string_of(props_dict, "label");
    gboolean flag = TRUE;
    if (g_variant_lookup(props_dict, "visible", "b", &flag)) entry.visible = flag;
    flag = TRUE;
    if (g_variant_lookup(props_dict, "enabled", "b", &flag)) entry.enabled = flag;
    out.push_back(std::move(entry));
    g_variant_unref(props_dict);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

void StatusNotifierWatcher::click_menu_item(const std::string& item, std::int32_t entry_id) {
  const auto props = properties(item);
  const auto [name, path] = split_item(item);
  try {
    GVariant* reply = state_->call(name, props.menu, kMenuInterface, "Event",
                                   g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    g_variant_unref(reply);
  } catch (const std::runtime_error& e) {
    // An item whose click ends its program (a Quit item) may leave the bus before it answers:
    // the click was delivered all the same.
    if (std::string_view(e.what()).find("Message recipient disconnected from message bus without replying") ==
        std::string_view::npos) {
      throw;
    }
  }
}

void StatusNotifierWatcher::activate(const std::string& item) {
  const auto [name, path] = split_item(item);
  g_variant_unref(state_->call(name, path, kItemInterface, "Activate", g_variant_new("(ii)", 0, 0), nullptr));
}

void StatusNotifierWatcher::secondary_activate(const std::string& item) {
  const auto [name, path] = split_item(item);
  g_variant_unref(state_->call(name, path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr));
}

}  // namespace brimvale::testing
