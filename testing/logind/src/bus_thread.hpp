#pragma once
// What the bus services of the tests share: one sd-bus connection served by a thread of its
// own, and a private dbus-daemon of a given kind.

#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::testing::detail {

// How long a bus thread sleeps between looks at its stop flag.
inline constexpr std::uint64_t kBusPollMicros = 20'000;

inline std::string bus_error_text(int r) { return std::strerror(-r); }

inline void check_bus(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + bus_error_text(r));
}

// Connects `*bus` as a client to the bus at `address`. Returns sd-bus's error (negative) when it
// cannot, `*bus` then being null.
inline int connect_bus(const std::string& address, sd_bus** bus) {
  *bus = nullptr;
  int r = sd_bus_new(bus);
  if (r >= 0) r = sd_bus_set_address(*bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
  if (r >= 0) r = sd_bus_start(*bus);
  if (r < 0) *bus = sd_bus_unref(*bus);
  return r;
}

// Who sent a message, as far as the bus tells; none for what it does not know.
struct SenderCreds {
  std::optional<uid_t> uid;  // effective
  std::optional<pid_t> pid;
};

// `augment`: what the bus does not tell is filled in from the sender's process.
inline SenderCreds sender_creds(sd_bus_message* m, bool augment = false) {
  SenderCreds out;
  sd_bus_creds* creds = nullptr;
  const std::uint64_t mask = SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID | (augment ? SD_BUS_CREDS_AUGMENT : 0);
  if (sd_bus_query_sender_creds(m, mask, &creds) < 0) return out;
  uid_t uid = 0;
  if (sd_bus_creds_get_euid(creds, &uid) >= 0) out.uid = uid;
  pid_t pid = 0;
  if (sd_bus_creds_get_pid(creds, &pid) >= 0) out.pid = pid;
  sd_bus_creds_unref(creds);
  return out;
}

// One sd-bus connection served by a thread of its own until the object goes.
class BusThread {
 public:
  // `setup` runs on the calling thread with the connected bus before the thread starts.
  BusThread(const std::string& address, const std::function<void(sd_bus*)>& setup) {
    if (const int r = connect_bus(address, &bus_); r < 0) {
      throw std::runtime_error("connect to the private bus: " + bus_error_text(r));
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

  // Runs `work` on the bus thread (sd-bus connections are not shared between threads), within
  // one poll interval.
  void post(std::function<void(sd_bus*)> work) {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<std::function<void(sd_bus*)>> posted;
      {
        std::lock_guard lock(posted_mutex_);
        posted.swap(posted_);
      }
      for (auto& work : posted) work(bus_);
      int r = 0;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away
      (void)sd_bus_wait(bus_, kBusPollMicros);
    }
  }

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex posted_mutex_;
  std::vector<std::function<void(sd_bus*)>> posted_;
  std::thread thread_;
};

// Starts a dbus-daemon of `type` ("system" or "session") listening on `dir`/`socket_name`,
// open to every local account, in the mount namespace `mount_namespace` (-1: the caller's);
// its log goes to `dir`/bus.log. Returns its pid and address. Throws std::runtime_error when
// it does not start.
std::pair<pid_t, std::string> start_private_bus(const std::filesystem::path& dir, const std::string& type,
                                                const std::string& socket_name, int mount_namespace);
// Ends a daemon start_private_bus started, and reaps it.
void stop_private_bus(pid_t pid);

}  // namespace brimvale::testing::detail
