#include "brimvale/testing/fake_lightdm.hpp"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "bus_thread.hpp"

namespace brimvale::testing {
namespace {

constexpr const char* kName = "org.freedesktop.DisplayManager";
constexpr const char* kManagerPath = "/org/freedesktop/DisplayManager";
constexpr const char* kManagerInterface = "org.freedesktop.DisplayManager";
constexpr const char* kSeatInterface = "org.freedesktop.DisplayManager.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.DisplayManager.Session";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

}  // namespace

struct FakeLightDM::State {
  FakeLogind* logind = nullptr;
  FakeLightDMSeat seat;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int requests = 0;
  bool shown = false;
  std::unique_ptr<detail::BusThread> thread;

  // What LightDM does for a greeter: its session registers with logind and comes in front.
  void show_greeter() {
    {
      std::lock_guard lock(mutex);
      ++requests;
    }
    logind->put_session({.name = seat.greeter_session,
                         .uid = seat.greeter_uid,
                         .user_name = seat.greeter_user_name,
                         .session_class = "greeter",
                         .display = seat.greeter_display,
                         .state = "online",
                         .active = false});
    logind->set_active_session(seat.greeter_session);
    {
      std::lock_guard lock(mutex);
      shown = true;
    }
    changed.notify_all();
  }
};

namespace {

using State = FakeLightDM::State;

State* state_of(void* userdata) { return static_cast<State*>(userdata); }

int method_switch_to_greeter(sd_bus_message* m, void* userdata, sd_bus_error*) {
  state_of(userdata)->show_greeter();
  return sd_bus_reply_method_return(m, "");
}

int append_paths(sd_bus_message* reply, std::initializer_list<const char*> paths) {
  int r = sd_bus_message_open_container(reply, 'a', "o");
  for (const char* path : paths) {
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "o", path);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int manager_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error* error) {
  const std::string_view p = property;
  if (p == "Seats") return append_paths(reply, {FakeLightDM::kSeatPath});
  if (p == "Sessions") return append_paths(reply, {FakeLightDM::kSessionPath});
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

int seat_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error* error) {
  const std::string_view p = property;
  if (p == "CanSwitch") return sd_bus_message_append(reply, "b", 1);
  if (p == "HasGuestAccount") return sd_bus_message_append(reply, "b", 0);
  if (p == "Sessions") return append_paths(reply, {FakeLightDM::kSessionPath});
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

int session_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
  const std::string_view p = property;
  if (p == "Seat") return sd_bus_message_append(reply, "o", FakeLightDM::kSeatPath);
  if (p == "UserName") return sd_bus_message_append(reply, "s", state_of(userdata)->seat.user_name.c_str());
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No such property");
}

// As LightDM serves them (its introspection data).
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Seats", "ao", manager_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Sessions", "ao", manager_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("SeatAdded", "o", 0),
    SD_BUS_SIGNAL("SeatRemoved", "o", 0),
    SD_BUS_SIGNAL("SessionAdded", "o", 0),
    SD_BUS_SIGNAL("SessionRemoved", "o", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("CanSwitch", "b", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasGuestAccount", "b", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Sessions", "ao", seat_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("SwitchToGreeter", "", "", method_switch_to_greeter, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Lock", "", "", method_switch_to_greeter, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SessionAdded", "o", 0),
    SD_BUS_SIGNAL("SessionRemoved", "o", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Seat", "o", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UserName", "s", session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Lock", "", "", method_switch_to_greeter, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Calls logind's Manager.`method`(`session`) over a connection of its own, as LightDM does.
void call_logind(const std::string& address, const char* method, const std::string& session) {
  sd_bus* bus = nullptr;
  int r = detail::connect_bus(address, &bus);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  if (r >= 0) {
    r = sd_bus_call_method(bus, kLogindName, kLogindPath, kLogindManager, method, &error, nullptr, "s",
                           session.c_str());
  }
  const std::string why = error.message != nullptr ? error.message : detail::bus_error_text(r);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error(std::string("LightDM stand-in: logind's ") + method + ": " + why);
}

}  // namespace

FakeLightDM::FakeLightDM(const PrivateSystemBus& bus, FakeLogind& logind, FakeLightDMSeat seat)
    : bus_(bus), state_(std::make_shared<State>()) {
  state_->logind = &logind;
  state_->seat = std::move(seat);
  State* state = state_.get();
  state_->thread = std::make_unique<detail::BusThread>(bus.address(), [state](sd_bus* b) {
    detail::check_bus(sd_bus_add_object_vtable(b, nullptr, kManagerPath, kManagerInterface, kManagerVtable, state),
                      "serve the display manager");
    detail::check_bus(sd_bus_add_object_vtable(b, nullptr, kSeatPath, kSeatInterface, kSeatVtable, state),
                      "serve Seat0");
    detail::check_bus(sd_bus_add_object_vtable(b, nullptr, kSessionPath, kSessionInterface, kSessionVtable, state),
                      "serve Session0");
    detail::check_bus(sd_bus_request_name(b, kName, 0), "own org.freedesktop.DisplayManager");
  });
}

FakeLightDM::~FakeLightDM() { state_->thread.reset(); }

int FakeLightDM::greeter_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeLightDM::greeter_shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

bool FakeLightDM::wait_for_greeter(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->shown; });
}

void FakeLightDM::log_back_in() {
  if (!greeter_shown()) return;
  const auto& seat = state_->seat;
  call_logind(bus_.address(), "UnlockSession", seat.user_session);
  call_logind(bus_.address(), "ActivateSession", seat.user_session);
  state_->logind->remove_session(seat.greeter_session);
  {
    std::lock_guard lock(state_->mutex);
    state_->shown = false;
  }
  state_->changed.notify_all();
}

}  // namespace brimvale::testing
