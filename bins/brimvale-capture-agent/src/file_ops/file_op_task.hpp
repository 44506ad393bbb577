#pragma once
// The agent's file-operation task: one per `file_op` command, detached. It runs the viewer's
// operation under the path check (listing, tree listing, home folder, new folder, rename,
// copy, delete to the user's trash, paste folder, and the start, finalize and cancel of
// transfers) and sends exactly one `file_op_response` on the agent's event queue, unless the
// queue has closed (then a WARN line). File-system work runs on the blocking pool.
//
// The dispatcher starts one file_op_task per `file_op` and one upload_chunk_task per
// `file_transfer_chunk` (runtime::spawn, handles dropped), and carries out
// `file_transfer_download_credit` itself with TransferRegistry::grant_download_credit.
//
// Log target: "brimvale_capture_agent::file_ops" (the task's own line:
// "brimvale_capture_agent").

#include <atomic>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/file_op.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "file_ops/transfer_registry.hpp"
#include "path_check/path_check.hpp"

namespace brimvale::capture_agent::file_ops {

inline constexpr std::string_view kLogTarget = "brimvale_capture_agent::file_ops";

using AgentEventSender = runtime::MpscSender<proto::AgentEvent>;

// What every file operation needs beside its request. Copy freely; every pointer must
// outlive the tasks (the daemon's cells are shared; the blocking pool is the Runtime's).
struct FileOpContext {
  std::shared_ptr<path_check::SafeRoot> safe_root;
  std::shared_ptr<const std::atomic<bool>> unrestricted;  // file_transfer_unrestricted
  std::shared_ptr<const std::atomic<bool>> shutdown;      // shutdown_flag: download pumps stop on it
  runtime::BlockingPool* blocking_pool = nullptr;
  // The agent's environment: home folder (GetHomeDir) and the user's trash
  // ($XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash).
  platform::Environment environment;
  // Where paste folders are made (the clipboard paste-folder root).
  std::filesystem::path clipboard_paste_root;
};

// Runs one request to its answer. Never throws (but for its own cancellation).
boost::asio::awaitable<void> file_op_task(proto::FileOpRequest request, AgentEventSender events,
                                          std::shared_ptr<TransferRegistry> registry, FileOpContext context);

// One upload chunk: writes `bytes` at `offset` into the upload's ".partial" file on the
// blocking pool, then sends `file_transfer_ack` {transfer_id, written_through}. Sends nothing
// when the id names no upload or the write failed (logged), nor when the queue has closed.
// Never throws (but for its own cancellation).
boost::asio::awaitable<void> upload_chunk_task(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes,
                                               std::shared_ptr<TransferRegistry> registry, AgentEventSender events,
                                               runtime::BlockingPool& blocking_pool);

}  // namespace brimvale::capture_agent::file_ops
