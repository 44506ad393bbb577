#pragma once
// Fake long-lived tasks for the service body's tests: each records that it was started and
// either obeys the shutdown watch or hangs past it.

#include "win/service_body.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/async_sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::host_service::win::testing {

namespace asio = boost::asio;

// What the fake operations saw, in call order. Thread-safe.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has(const std::string& event) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

using ::brimvale::testing::sleep_for;

// Ends once shutdown is published, recording "<name> saw shutdown".
inline asio::awaitable<void> obeying_task(std::shared_ptr<Recorder> rec, std::string name,
                                          runtime::WatchReceiver<bool> shutdown) {
  co_await runtime::wait_shutdown(shutdown);
  rec->add(name + " saw shutdown");
}

// Never ends on its own (a minute), whatever the shutdown watch says.
inline asio::awaitable<void> hung_task() { co_await sleep_for(std::chrono::minutes(1)); }

// Fails at once.
inline asio::awaitable<void> failing_task(std::string text) {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw Error(std::move(text), std::make_exception_ptr(Error("inner cause")));
}

// Waits until aborted, recording "<name> aborted".
inline asio::awaitable<void> abortable_task(std::shared_ptr<Recorder> rec, std::string name) {
  try {
    co_await sleep_for(std::chrono::minutes(1));
  } catch (...) {
    rec->add(name + " aborted");
    throw;
  }
}

inline asio::awaitable<bool> returns(bool value) { co_return value; }
inline asio::awaitable<bool> sleep_then(std::chrono::steady_clock::duration d, bool value) {
  co_await sleep_for(d);
  co_return value;
}
inline asio::awaitable<bool> throws_error() {
  co_await sleep_for(std::chrono::milliseconds(0));
  throw Error("load state", std::make_exception_ptr(Error("parse state.json")));
}
inline asio::awaitable<void> nothing() { co_return; }

struct FakeBehaviour {
  bool hang = false;               // the four joined tasks ignore shutdown
  std::function<asio::awaitable<bool>()> bootstrap;  // default: returns false
};

// Fake operations that record their calls in body order ("<operation>" when the body
// calls it) and what each task saw.
inline BodyOperations fake_operations(std::shared_ptr<Recorder> rec, FakeBehaviour behaviour = {}) {
  BodyOperations ops;
  auto bootstrap = behaviour.bootstrap;
  ops.run_registry_bootstrap = [rec, bootstrap] {
    rec->add("run_registry_bootstrap");
    return bootstrap ? bootstrap() : returns(false);
  };
  ops.updater_bootstrap_task = [rec] {
    rec->add("updater_bootstrap_task");
    return nothing();
  };
  ops.run_pipe_servers = [rec](PipeServersArgs) {
    rec->add("run_pipe_servers");
    return abortable_task(rec, "run_pipe_servers");
  };
  const bool hang = behaviour.hang;
  ops.heartbeat_task = [rec, hang](HeartbeatArgs args) {
    rec->add("heartbeat_task");
    return hang ? hung_task() : obeying_task(rec, "heartbeat_task", std::move(args.shutdown));
  };
  ops.supervise_desk_app = [rec, hang](runtime::WatchReceiver<bool> shutdown) {
    rec->add("supervise_desk_app");
    return hang ? hung_task() : obeying_task(rec, "supervise_desk_app", std::move(shutdown));
  };
  ops.supervise_agent = [rec, hang](SpawnMode mode, runtime::WatchReceiver<bool> shutdown) {
    rec->add(fmt::format("supervise_agent {}", mode));
    return hang ? hung_task() : obeying_task(rec, "supervise_agent", std::move(shutdown));
  };
  ops.headless_session_task = [rec, hang](HeadlessSessionTaskArgs args) {
    rec->add("headless_session_task");
    return hang ? hung_task() : obeying_task(rec, "headless_session_task", std::move(args.shutdown));
  };
  ops.session_task = [rec, hang](SessionTaskArgs args) {
    rec->add("session_task");
    return hang ? hung_task() : obeying_task(rec, "session_task", std::move(args.shutdown));
  };
  return ops;
}

// The captured lines without their time stamps.
inline std::vector<std::string> untimed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

}  // namespace brimvale::host_service::win::testing
