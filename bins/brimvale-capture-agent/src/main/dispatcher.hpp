#pragma once
// The agent's inbound task: reads the service's AgentBound commands one at a time, in
// arrival order, and carries each out. It sends no event of its own. It ends on `shutdown`,
// when the pipe ends or fails, or on a frame it cannot read or decode; it then raises
// shutdown_flag and stops the blackout worker, and its end is the agent's signal to stop.

#include <cstdint>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "main/agent_host.hpp"
#include "main/file_work.hpp"
#include "main/named_thread.hpp"
#include "main/shared_state.hpp"
#include "main/workstation_lock.hpp"

namespace brimvale::capture_agent {

// The blackout worker thread and its command queue, owned by one dispatcher run.
class BlackoutController {
 public:
  // Starts "gf-blackout-worker" on host.blackout_worker and waits (on `pool`) for its thread
  // id; 0 when it ends without one. Throws Error "failed to spawn blackout worker thread"
  // caused by the system error.
  static boost::asio::awaitable<BlackoutController> start(std::shared_ptr<AgentHost> host,
                                                          runtime::BlockingPool& pool);

  // Queues a command and wakes the worker (id not 0). Throws Error "blackout controller
  // already dropped" after stop, or "blackout worker is gone" when the worker has ended.
  void send(BlackoutCommand command);
  // Drops the queue's sender, wakes the worker's message loop (id not 0) and joins it (on
  // `pool`).
  boost::asio::awaitable<void> stop(runtime::BlockingPool& pool);

  std::uint32_t worker_thread_id() const noexcept { return thread_id_; }

 private:
  std::shared_ptr<AgentHost> host_;
  std::optional<BlackoutSender> commands_;
  std::shared_ptr<NamedThread> thread_;
  std::uint32_t thread_id_ = 0;
};

struct DispatcherInputs {
  ipc::PipeReader reader;  // the service pipe's read half; the only reader
  InputSender input;
  EventSender events;
  std::shared_ptr<AgentCells> cells;
  std::shared_ptr<ProcessFlags> process;
  std::shared_ptr<AgentHost> host;
  // Clipboard setters and thread joins run here; must outlive every job handed to it.
  runtime::BlockingPool* pool = nullptr;
  // The file work of this run; empty: this build has none (each request is reported as a
  // failed routine).
  FileWorkFactory make_file_work;
  // The workstation locks, which the daemon also finishes when it stops the dispatcher; null:
  // the dispatcher's own, over `host`, `events` and `pool`.
  std::shared_ptr<WorkstationLocks> locks;
};

// The dispatcher task. Throws only when the blackout worker cannot be started (then nothing is
// read and shutdown_flag is left alone); every other end is a return.
boost::asio::awaitable<void> dispatch_agent_bound(DispatcherInputs inputs);

}  // namespace brimvale::capture_agent
