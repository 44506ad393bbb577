#pragma once
// File transfers: uploads written chunk by chunk into a sibling "<dest>.partial" and renamed
// into place on finalize; downloads sent by one pump per transfer in chunks of at most
// kDownloadChunkBytes, paced by the viewer's credit. The ".partial" file is checked like the
// destination, every file is reached without following a link, and offsets and sizes from
// the viewer are checked before any arithmetic. The request operations are blocking (run
// them on the blocking pool); the pump is a task.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/file_op.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "file_ops/operations.hpp"
#include "file_ops/transfer_registry.hpp"

namespace brimvale::capture_agent::file_ops {

proto::FileOpResult start_upload(const PathChecker& checker, TransferRegistry& registry,
                                 const proto::file_op::StartUpload& request);
proto::FileOpResult finalize_upload(TransferRegistry& registry, std::uint64_t transfer_id);
proto::FileOpResult cancel_transfer(TransferRegistry& registry, std::uint64_t transfer_id);

// What a started download's pump needs.
struct DownloadPumpStart {
  std::uint64_t transfer_id = 0;
  std::shared_ptr<UniqueFd> file;  // the source, opened by start_download
  std::uint64_t total_size = 0;
  std::uint64_t start_offset = 0;
  std::shared_ptr<DownloadControl> control;
};
struct DownloadStart {
  proto::FileOpResult result;
  std::optional<DownloadPumpStart> pump;  // set with DownloadStarted: the entry is registered
};
// Checks, opens (with the rights of the calling thread's file account) and registers a
// download; a file that cannot be opened is answered with the I/O error, as one whose metadata
// cannot be read. The caller starts its pump (after queuing the answer, so the viewer hears of
// the transfer before its first chunk).
DownloadStart start_download(const PathChecker& checker, TransferRegistry& registry,
                             const proto::file_op::StartDownload& request);

// Sends the download's chunks on `events`, each once credit for a whole chunk is there. Ends
// after the chunk marked eof, on cancel, on a read failure (logged), when the queue closes or
// when `shutdown` is raised; removes its own entry unless cancelled. Never throws (but for
// its own cancellation).
boost::asio::awaitable<void> download_pump(DownloadPumpStart start, runtime::MpscSender<proto::AgentEvent> events,
                                           std::shared_ptr<TransferRegistry> registry,
                                           runtime::BlockingPool& blocking_pool,
                                           std::shared_ptr<const std::atomic<bool>> shutdown);

// Writes one upload chunk into the upload's ".partial" file; the upload's written-through
// mark afterwards, or none when the id names no upload or the write failed (logged).
// Blocking; several chunks of one upload may run at once.
std::optional<std::uint64_t> apply_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset, const Bytes& bytes,
                                                TransferRegistry& registry);

}  // namespace brimvale::capture_agent::file_ops
