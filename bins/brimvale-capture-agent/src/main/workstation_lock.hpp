#pragma once
// The viewer's workstation locks. Each is asked at once and followed in a task of its own, off
// the command loop: the screen locker covers the screen after the request and shows the lock
// some time later (light-locker only when it hands over to the display manager's greeter, 10 s
// on), and the commands behind it must not wait for that. The outcome is logged and told to
// the viewer as the host's lock state (host_locked) when it is known: locked once the session
// shows the lock, not locked when the request failed or nothing showed it in time.
//
// The lock state goes out waiting for room in the event queue (a queue full of pictures makes
// room in a frame's time), for as long as the service reads the agent. When the agent ends, a
// lock still unconfirmed is looked at once more and reported then, or logged as unconfirmed;
// what can no longer reach the service is not sent.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/blocking_pool.hpp"
#include "main/agent_host.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

// The longest the locks hold up the agent's end (their last looks and the state sent): the
// service gives an agent it stops 2 s before it kills it, and the rest of the end needs its
// share.
inline constexpr std::chrono::milliseconds kLockEndLimit{800};

class WorkstationLocks {
 public:
  // Asks `host` on `pool` (which must outlive the object), sends on `events`, follows each lock
  // in a task on `executor`.
  WorkstationLocks(std::shared_ptr<AgentHost> host, EventSender events, runtime::BlockingPool* pool,
                   boost::asio::any_io_executor executor);
  // Stops what still runs (finish was not awaited).
  ~WorkstationLocks();
  WorkstationLocks(const WorkstationLocks&) = delete;
  WorkstationLocks& operator=(const WorkstationLocks&) = delete;

  // Asks for a lock and follows it; returns at once. After finish, refused with a warning.
  void lock();
  // The agent ends: no lock is waited for any longer. Each one not yet confirmed is looked at
  // once more; its outcome is logged, and its state sent while the service still reads (room
  // is waited for at most kExitingSendTimeout). Completes once every task has ended, or
  // kLockEndLimit has passed (a task still running is stopped, its lock logged as asked), and
  // lets go of the event queue. Any task; a second call finds nothing left to do.
  boost::asio::awaitable<void> finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::capture_agent
