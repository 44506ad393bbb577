#include "brimvale/testing/fake_screen_saver.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <tuple>

#include "bus_thread.hpp"

namespace brimvale::testing {
namespace {

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

}  // namespace

PrivateSessionBus::PrivateSessionBus() : dir_("brimvale-session-bus") {
  // The session's user, whoever the test makes it, reaches the socket.
  ::chmod(dir_.path().c_str(), 0755);
  std::tie(pid_, address_) = detail::start_private_bus(dir_.path(), "session", "bus", -1);
}

PrivateSessionBus::~PrivateSessionBus() { detail::stop_private_bus(pid_); }

struct FakeScreenSaver::State {
  std::atomic<bool> active{false};
  mutable std::mutex mutex;
  std::vector<uid_t> askers;
  std::unique_ptr<detail::BusThread> thread;
};

namespace {

int method_get_active(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<FakeScreenSaver::State*>(userdata);
  const uid_t uid = detail::sender_creds(m, true).uid.value_or(static_cast<uid_t>(-1));
  {
    std::lock_guard lock(state->mutex);
    state->askers.push_back(uid);
  }
  return sd_bus_reply_method_return(m, "b", state->active.load() ? 1 : 0);
}

const sd_bus_vtable kScreenSaverVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetActive", "", "b", method_get_active, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActiveChanged", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeScreenSaver::FakeScreenSaver(const std::string& address) : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state_->thread = std::make_unique<detail::BusThread>(address, [state](sd_bus* b) {
    detail::check_bus(sd_bus_add_object_vtable(b, nullptr, kPath, kInterface, kScreenSaverVtable, state),
                      "serve the screen saver");
    detail::check_bus(sd_bus_request_name(b, kName, 0), "own org.freedesktop.ScreenSaver");
  });
}

FakeScreenSaver::~FakeScreenSaver() { state_->thread.reset(); }

void FakeScreenSaver::set_active(bool active) { state_->active = active; }

std::vector<uid_t> FakeScreenSaver::askers() const {
  std::lock_guard lock(state_->mutex);
  return state_->askers;
}

}  // namespace brimvale::testing
