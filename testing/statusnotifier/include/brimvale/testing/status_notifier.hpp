#pragma once
// The notification area of a desktop, for tests of tray icons: a private session bus and a
// StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on it that records the items that
// register, reads their properties and their menus (com.canonical.dbusmenu) and clicks them
// as a panel would.
//
// Everything here runs on the test's thread and its GLib default main context: the item
// under test usually answers from that same context, so every call that waits pumps the
// context until its answer has come (bounded by kBusWaitLimit, which only a broken machine
// reaches).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing {

inline constexpr std::chrono::seconds kBusWaitLimit{20};

// Iterates the default main context until `done` holds. Throws std::runtime_error after
// kBusWaitLimit.
void pump_until(const std::function<bool()>& done);

// A dbus-daemon of its own, listening on a socket in a temporary folder; it is stopped and
// reaped when the object goes and dies with the test process. While the object lives,
// DBUS_SESSION_BUS_ADDRESS names it (so GLib's session bus is this one) and the process's
// session-bus connection does not end the process when the bus goes away.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string old_address_;
  bool had_old_address_ = false;
  void* session_connection_ = nullptr;  // GDBusConnection*, the process's shared one
};

struct NotifierItemProperties {
  std::string id;
  std::string title;
  std::string status;
  std::string category;
  std::string icon_name;
  std::string icon_theme_path;
  std::string menu;  // the menu's object path
};

struct NotifierMenuItem {
  std::int32_t id = 0;
  std::string label;
  bool visible = true;
  bool enabled = true;
};

class StatusNotifierWatcher {
 public:
  // Owns org.kde.StatusNotifierWatcher on the bus and serves /StatusNotifierWatcher.
  explicit StatusNotifierWatcher(const SessionBus& bus);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The registered items as "<bus name><object path>", in registration order (an item whose
  // owner left the bus is dropped).
  std::vector<std::string> items() const;
  // Pumps until an item is registered and returns the last one.
  std::string wait_for_item();

  NotifierItemProperties properties(const std::string& item);
  // Pumps until `done` holds for the item's properties, and returns them.
  NotifierItemProperties wait_for_properties(const std::string& item,
                                             const std::function<bool(const NotifierItemProperties&)>& done);
  // The top-level entries of the item's menu, in order.
  std::vector<NotifierMenuItem> menu(const std::string& item);
  // Sends the "clicked" event of a menu entry, as a panel does when the user picks it.
  void click_menu_item(const std::string& item, std::int32_t entry_id);
  void activate(const std::string& item);
  void secondary_activate(const std::string& item);

  // Answers the next `count` item registrations with an error and records none of them: a
  // panel that never took those items.
  void refuse_registrations(int count);
  // How many item registrations were asked for, refused ones included.
  int registrations_asked() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brimvale::testing
