#include "file_ops/file_op_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "file_ops/operations.hpp"
#include "file_ops/transfers.hpp"

namespace brimvale::capture_agent::file_ops {

namespace op = proto::file_op;
namespace res = proto::file_op_result;

namespace {

constexpr std::string_view kTaskLogTarget = "brimvale_capture_agent";

// Runs one blocking work on the pool; a work that throws is answered, not lost.
template <class F>
boost::asio::awaitable<proto::FileOpResult> on_pool(runtime::BlockingPool& pool, F work) {
  try {
    co_return co_await pool.run(std::move(work));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return res::Error{proto::FileErrorCode::Other, "file-op task panicked: " + describe(e)};
  } catch (const std::exception& e) {
    co_return res::Error{proto::FileErrorCode::Other, "file-op task panicked: " + describe(e)};
  }
}

}  // namespace

boost::asio::awaitable<void> file_op_task(proto::FileOpRequest request, AgentEventSender events,
                                          std::shared_ptr<TransferRegistry> registry, FileOpContext context) {
  auto& pool = *context.blocking_pool;
  const PathChecker checker{*context.safe_root, *context.unrestricted};
  std::optional<DownloadPumpStart> pump;

  proto::FileOpResult result = res::Unknown{};
  auto& op = request.op;
  if (auto* o = std::get_if<op::ListDir>(&op)) {
    result = co_await on_pool(pool, [&] { return list_dir(checker, o->path, o->show_hidden); });
  } else if (std::holds_alternative<op::GetHomeDir>(op)) {
    result = co_await on_pool(pool, [&] { return user_home_dir(context.environment); });
  } else if (auto* o = std::get_if<op::MakeDir>(&op)) {
    result = co_await on_pool(pool, [&] { return make_dir(checker, o->path); });
  } else if (auto* o = std::get_if<op::StartUpload>(&op)) {
    result = co_await on_pool(pool, [&] { return start_upload(checker, *registry, *o); });
  } else if (auto* o = std::get_if<op::FinalizeUpload>(&op)) {
    result = co_await on_pool(pool, [&] { return finalize_upload(*registry, o->transfer_id); });
  } else if (auto* o = std::get_if<op::StartDownload>(&op)) {
    result = co_await on_pool(pool, [&] {
      auto started = start_download(checker, *registry, *o);
      pump = std::move(started.pump);
      return std::move(started.result);
    });
  } else if (auto* o = std::get_if<op::CancelTransfer>(&op)) {
    result = co_await on_pool(pool, [&] { return cancel_transfer(*registry, o->transfer_id); });
  } else if (std::holds_alternative<op::CreateClipboardPasteDir>(op)) {
    result = co_await on_pool(pool, [&] { return create_clipboard_paste_dir(context.clipboard_paste_root); });
  } else if (auto* o = std::get_if<op::ListDirRecursive>(&op)) {
    result = co_await on_pool(
        pool, [&] { return list_dir_recursive(checker, o->path, o->show_hidden, o->max_entries, o->max_depth); });
  } else if (auto* o = std::get_if<op::Delete>(&op)) {
    result = co_await on_pool(pool, [&] { return delete_paths(checker, o->paths, context.environment); });
  } else if (auto* o = std::get_if<op::Copy>(&op)) {
    result = co_await on_pool(pool, [&] { return copy_paths(checker, o->src_paths, o->dest_dir); });
  } else if (auto* o = std::get_if<op::Rename>(&op)) {
    result = co_await on_pool(pool, [&] { return rename_path(checker, o->from_path, o->to_path); });
  } else {
    result =
        res::Error{proto::FileErrorCode::Other, "unsupported file operation (host build is older than the viewer)"};
  }

  const auto request_id = request.request_id;
  proto::AgentEvent answer(proto::agent_event::FileOpResponse{proto::FileOpResponse{request_id, std::move(result)}});
  // The service reads frames of at most 16 MiB and drops a larger one unread, which would
  // leave the viewer waiting: such an answer becomes an error that says why.
  if (const std::size_t bytes = proto::encode(answer).size(); bytes > ipc::kPipeFrameMaxBytes) {
    BV_LOG_WARN(kTaskLogTarget, "file-op answer too large for the service; answering with an error",
                log::field("request_id", request_id), log::field("bytes", bytes));
    if (pump) registry->remove_download(pump->transfer_id, pump->control.get());
    pump.reset();
    answer = proto::agent_event::FileOpResponse{proto::FileOpResponse{
        request_id, res::Error{proto::FileErrorCode::Other,
                               fmt::format("answer too large to send ({} bytes; the limit is {})", bytes,
                                           ipc::kPipeFrameMaxBytes)}}};
  }
  const bool sent = co_await events.send(std::move(answer));
  if (!sent) {
    BV_LOG_WARN(kTaskLogTarget, "could not send FileOpResponse to service (outbound closed)",
                log::field("error", "channel closed"), log::field("request_id", request_id));
    if (pump) registry->remove_download(pump->transfer_id, pump->control.get());
    co_return;
  }
  // The pump starts once the viewer has been told of the transfer, so its first chunk never
  // overtakes the answer.
  if (pump) {
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::spawn(executor, download_pump(std::move(*pump), std::move(events), std::move(registry), pool,
                                           std::move(context.shutdown)));
  }
}

boost::asio::awaitable<void> upload_chunk_task(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes,
                                               std::shared_ptr<TransferRegistry> registry, AgentEventSender events,
                                               runtime::BlockingPool& blocking_pool) {
  std::optional<std::uint64_t> written_through;
  try {
    auto job = [transfer_id, offset, bytes = std::move(bytes), registry] {
      return apply_upload_chunk(transfer_id, offset, bytes, *registry);
    };
    written_through = co_await blocking_pool.run(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return;  // an abnormal end of the job: no acknowledgement
  } catch (const std::exception&) {
    co_return;
  }
  if (!written_through) co_return;
  proto::AgentEvent ack(proto::agent_event::FileTransferAck{transfer_id, *written_through});
  co_await events.send(std::move(ack));
}

}  // namespace brimvale::capture_agent::file_ops
