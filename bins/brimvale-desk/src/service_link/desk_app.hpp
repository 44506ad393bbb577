#pragma once
// What the service link reaches of the desk app: the pipe it connects to, the shell it reports
// to, and the clock it waits on. The shell (windows, tray, web view) is built elsewhere; it is
// reached only through DeskShell, so tests pass recorders.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/session_snapshot.hpp"
#include "service_link/ui_pipe_client.hpp"

namespace brimvale::desk {

class DeskShell {
 public:
  virtual ~DeskShell() = default;
  // Sends the frontend event `event` with the JSON `payload` to every window. Throws Error
  // when it cannot be emitted. Called from the link's tasks; must be thread-safe.
  virtual void emit(std::string_view event, const std::string& payload) = 0;
  // Records `snapshot` as the last session event, shows it in the connected indicator and
  // sends it as "session-event"; handles and logs its own failures. Thread-safe.
  virtual void update_connected_indicator(const SessionSnapshot& snapshot) = 0;
};

// Waits `delay` and completes; the desk's is a steady timer, tests record the waits.
using LinkSleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration delay)>;

// A steady timer on the awaiting coroutine's executor.
boost::asio::awaitable<void> link_steady_sleep(std::chrono::steady_clock::duration delay);

// The application handle the link's tasks are given. Copied into each task; the shell must
// outlive them.
struct DeskApp {
  UiPipeAddress pipe;
  std::shared_ptr<DeskShell> shell;
  LinkSleep sleep = link_steady_sleep;
};

}  // namespace brimvale::desk
