#include "main/workstation_lock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/daemon.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// One lock's task, and whether its outcome was logged (by the task, or by the end that stopped
// it: whichever comes first).
struct FollowedLock {
  runtime::JoinHandle<void> task;
  std::shared_ptr<std::atomic<bool>> told;
};

struct WorkstationLocks::State {
  std::shared_ptr<AgentHost> host;
  runtime::BlockingPool* pool = nullptr;
  asio::any_io_executor executor;
  std::atomic<bool> finishing{false};
  runtime::Notify finish_signal;
  std::mutex mutex;
  std::optional<EventSender> events;  // copied into each task; let go at the end
  std::vector<FollowedLock> tasks;
};

namespace {

using State = WorkstationLocks::State;

// Asked of the session, which will still lock: only the agent did not see it happen.
void log_unconfirmed() {
  BV_LOG_INFO(kAgentLogTarget, "AgentBound::LockWorkstation asked; the agent ended before the session showed the lock");
}

// The host's lock state to the service: waiting for room while the agent runs, for at most
// kExitingSendTimeout once it ends (a service that closed the pipe reads nothing more).
asio::awaitable<void> report(State& st, EventSender& events, bool locked) {
  std::optional<bool> sent;
  if (!st.finishing) {
    auto woken = st.finish_signal.prepare();
    if (!st.finishing) {
      auto first = co_await (events.send(proto::HostLockState{locked}) || woken.wait());
      if (first.index() == 0) sent = std::get<0>(first);
    }
  }
  if (!sent) sent = co_await send_within(events, proto::HostLockState{locked}, kExitingSendTimeout);
  if (!*sent) {
    BV_LOG_DEBUG(kAgentLogTarget, "host lock state not sent: the service no longer reads the agent",
                 log::field("locked", locked));
  }
}

// One lock: asked, then looked at until it shows, its time runs out, or the agent ends.
asio::awaitable<void> follow_lock(std::shared_ptr<State> st, EventSender events,
                                  std::shared_ptr<std::atomic<bool>> told) {
  PendingLock pending;
  std::exception_ptr refused;
  try {
    pending = co_await st->pool->run([host = st->host] { return host->lock_workstation(); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      // Cut off by the agent's end while the ask still runs on the pool: the session still
      // locks, only the agent does not see it.
      if (!told->exchange(true)) log_unconfirmed();
      co_return;
    }
    refused = std::current_exception();
  } catch (const std::exception&) {
    refused = std::current_exception();
  }
  if (refused) {
    if (told->exchange(true)) co_return;
    BV_LOG_WARN(kAgentLogTarget, "lock_workstation failed", log::error_field("error", refused));
    co_await report(*st, events, false);
    co_return;
  }
  const auto deadline = Clock::now() + pending.confirm_within;
  std::optional<std::string> sign;
  for (;;) {
    // Registered before the look: an end that comes during it still cuts the pause short.
    auto woken = st->finish_signal.prepare();
    // A look that began before the end was known is not the last one: the end may have come
    // because the lock showed (the service ends a broker-mode agent once the greeter is in
    // front), after this look had read the session.
    const bool last_look = st->finishing;
    try {
      sign = co_await st->pool->run(pending.check);
    } catch (const std::exception&) {
      sign.reset();  // not an answer; the next look may be
    }
    if (sign || Clock::now() >= deadline) break;
    if (st->finishing) {
      if (last_look) break;
      continue;
    }
    const auto pause = std::min<Clock::duration>(pending.poll_interval, runtime::time_left(Clock::now(), deadline));
    co_await (runtime::steady_sleep(pause) || woken.wait());
  }
  if (told->exchange(true)) co_return;  // the end gave up on this lock
  if (sign) {
    BV_LOG_INFO(kAgentLogTarget, "AgentBound::LockWorkstation OK", log::field("confirmed_by", *sign));
    co_await report(*st, events, true);
  } else if (Clock::now() >= deadline) {
    BV_LOG_WARN(kAgentLogTarget, "lock_workstation failed", log::display("error", pending.timeout_error));
    co_await report(*st, events, false);
  } else {
    log_unconfirmed();
  }
}

}  // namespace

WorkstationLocks::WorkstationLocks(std::shared_ptr<AgentHost> host, EventSender events, runtime::BlockingPool* pool,
                                   asio::any_io_executor executor)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->pool = pool;
  state_->executor = std::move(executor);
  state_->events.emplace(std::move(events));
}

WorkstationLocks::~WorkstationLocks() {
  std::lock_guard lock(state_->mutex);
  for (const auto& followed : state_->tasks) followed.task.abort();
}

void WorkstationLocks::lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->finishing || !state_->events) {
    BV_LOG_WARN(kAgentLogTarget, "host action dropped: the agent is ending");
    return;
  }
  std::erase_if(state_->tasks, [](const FollowedLock& followed) { return followed.task.is_finished(); });
  auto told = std::make_shared<std::atomic<bool>>(false);
  state_->tasks.push_back(
      FollowedLock{runtime::spawn(state_->executor, follow_lock(state_, *state_->events, told)), told});
}

asio::awaitable<void> WorkstationLocks::finish() {
  std::vector<FollowedLock> tasks;
  {
    std::lock_guard lock(state_->mutex);
    state_->finishing = true;
    tasks = std::move(state_->tasks);
    state_->tasks.clear();
  }
  state_->finish_signal.notify_waiters();
  const auto until = Clock::now() + kLockEndLimit;
  for (auto& followed : tasks) {
    bool ended = true;
    try {
      ended = co_await followed.task.join_for(runtime::time_left(Clock::now(), until));
    } catch (const std::exception&) {
      // A task that failed has nothing more to say.
    }
    if (ended) continue;
    // Its look is still under way (it ends on its own on the pool); the end waits no longer.
    followed.task.abort();
    if (!followed.told->exchange(true)) log_unconfirmed();
  }
  std::lock_guard lock(state_->mutex);
  state_->events.reset();
}

}  // namespace brimvale::capture_agent
