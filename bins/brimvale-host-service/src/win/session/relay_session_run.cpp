#include "win/session/relay_session_run.hpp"

#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/session/agent_link.hpp"
#include "win/session/relay_session.hpp"
#include "win/session/relay_session_input.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class PairedTask { RelayReader, AgentWriter, RelayWriter, AgentReader };

const char* paired_task_name(PairedTask task) {
  switch (task) {
    case PairedTask::RelayReader: return "relay reader";
    case PairedTask::AgentWriter: return "agent writer";
    case PairedTask::RelayWriter: return "relay writer";
    case PairedTask::AgentReader: return "agent reader";
  }
  return "task";
}

struct PairedTaskEnd {
  PairedTask task;
  std::exception_ptr error;
};

// Runs one task and reports its end, however it ends, to the session's wait.
asio::awaitable<void> report_paired_task_end(PairedTask task, asio::awaitable<void> body,
                                             runtime::MpscSender<PairedTaskEnd> ends) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  ends.try_send(PairedTaskEnd{task, error});
}

// The started tasks; whatever way the session leaves, none outlives it.
struct PairedTasks {
  std::vector<runtime::JoinHandle<void>> handles;
  PairedTasks() = default;
  PairedTasks(const PairedTasks&) = delete;
  PairedTasks& operator=(const PairedTasks&) = delete;
  ~PairedTasks() {
    for (auto& h : handles) h.abort();
  }
  // Stops every task and waits until each has ended, so that their pipe sides and streams are
  // released before the session returns.
  asio::awaitable<void> stop_all() {
    for (auto& h : handles) h.abort();
    for (auto& h : handles) {
      try {
        co_await h.join();
      } catch (const std::exception&) {
        // Its end was reported already, or it was stopped just now.
      }
    }
  }
};

bool paired_task_was_cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A task's own failure ends the session normally, logged; a task stopped from outside (its join
// would fail) is the session's error.
void report_paired_task_exit(const PairedTaskEnd& end) {
  if (!end.error) return;
  if (paired_task_was_cancelled(end.error)) {
    throw Error(std::string(paired_task_name(end.task)) + " task join: " + describe(end.error));
  }
  BV_LOG_INFO(kSessionLogTarget, "forwarder loop ended", log::display("direction", paired_task_name(end.task)),
              log::error_field("error", end.error));
}

struct PairedShutdown {};

asio::awaitable<PairedShutdown> paired_shutdown(runtime::WatchReceiver<bool>& shutdown) {
  if (!shutdown.borrow()) co_await shutdown.changed();
  co_return PairedShutdown{};
}

// The next task end; a struct so that the select does not flatten it.
struct NextPairedEnd {
  std::optional<PairedTaskEnd> end;
};
asio::awaitable<NextPairedEnd> next_paired_end(runtime::MpscReceiver<PairedTaskEnd>& ends) {
  co_return NextPairedEnd{co_await ends.recv()};
}

bool paired_shutdown_first() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

}  // namespace

asio::awaitable<void> serve_paired_viewer(PairedViewerSession session) {
  const auto ex = co_await asio::this_coro::executor;
  auto [fanout_tx, fanout_rx] = runtime::broadcast_channel<host_engine::SharedOutbound>(kVideoFanoutCapacity);
  auto keyframe_cache = std::make_shared<host_engine::KeyframeCache>();
  auto [agent_bound_tx, agent_bound_rx] = runtime::mpsc_channel<proto::AgentBound>(kAgentBoundCapacity);
  // No direct path is offered yet: the hand-overs' sending sides are gone from the start, so
  // the writer and the reader stay on the relay.
  auto [direct_stream_tx, direct_stream_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  auto [direct_recv_tx, direct_recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
  { const auto released = std::move(direct_stream_tx); }
  { const auto released = std::move(direct_recv_tx); }

  auto ends_channel = runtime::mpsc_channel<PairedTaskEnd>(4);
  runtime::MpscSender<PairedTaskEnd> ends_tx = std::move(ends_channel.first);
  runtime::MpscReceiver<PairedTaskEnd> ends = std::move(ends_channel.second);
  PairedTasks tasks;
  auto start = [&](PairedTask which, asio::awaitable<void> body) {
    tasks.handles.push_back(runtime::spawn(ex, report_paired_task_end(which, std::move(body), ends_tx)));
  };
  start(PairedTask::RelayReader, serve_viewer_input(std::move(session.keys.primary_v2h), std::move(direct_recv_rx),
                                                    std::move(session.primary.recv), agent_bound_tx));
  start(PairedTask::AgentWriter, agent_link_writer(std::move(agent_bound_rx), std::move(session.agent.writer)));
  host_engine::RelayWriterArgs writer_args{.cipher = std::move(session.keys.primary_h2v),
                                           .fanout = std::move(fanout_rx),
                                           .relay_stream = std::move(session.primary.send),
                                           .direct_streams = std::move(direct_stream_rx),
                                           .agent_bound = agent_bound_tx,
                                           .primed = nullptr,
                                           .viewer_queue = std::nullopt,
                                           .allow_clipboard = session.allow_clipboard,
                                           .allow_file_transfer = session.allow_file_transfer};
  start(PairedTask::RelayWriter, host_engine::relay_writer(std::move(writer_args)));
  start(PairedTask::AgentReader, agent_link_reader(std::move(session.agent.reader), fanout_tx, keyframe_cache));
  // The tasks hold what they need: the fan-out closes when the agent reader ends, the agent's
  // queue when the input and the writer are gone.
  { const auto released = std::move(fanout_tx); }
  { const auto released = std::move(agent_bound_tx); }
  { const auto released = std::move(ends_tx); }

  std::optional<PairedTaskEnd> ended;
  if (paired_shutdown_first()) {
    auto first = co_await (paired_shutdown(session.shutdown) || next_paired_end(ends));
    if (auto* e = std::get_if<NextPairedEnd>(&first)) ended = std::move(e->end);
  } else {
    auto first = co_await (next_paired_end(ends) || paired_shutdown(session.shutdown));
    if (auto* e = std::get_if<NextPairedEnd>(&first)) ended = std::move(e->end);
  }
  if (!ended) {
    BV_LOG_INFO(kSessionLogTarget, "session: shutdown requested");
    co_await tasks.stop_all();
    co_return;
  }
  if (ended->task == PairedTask::RelayReader || ended->task == PairedTask::RelayWriter) {
    // The viewer is gone.
    session.host_status.send(HostStatus{std::nullopt, true, false});
  }
  co_await tasks.stop_all();
  report_paired_task_exit(*ended);
}

}  // namespace brimvale::host_service::win::session
