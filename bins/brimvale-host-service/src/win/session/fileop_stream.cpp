#include "win/session/fileop_stream.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace fileop_client_msg = proto::file_stream_client;
namespace fileop_server_msg = proto::file_stream_server;
namespace ab = proto::agent_bound;

namespace {

constexpr std::string_view kFileOpPolicyRefusal = "file transfer disabled by host policy";

bool fileop_gate_closed(const std::optional<bool>& gate) { return !policy_allows(gate); }

// Whether the task awaiting this was asked to stop: its failure then is the cancellation, not
// the stream's, and is passed on without a warning.
asio::awaitable<bool> fileop_task_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One sealed frame of the viewer, opened and decoded; the errors of recv_encrypted_json.
asio::awaitable<proto::FileStreamClient> fileop_recv(transport::RecvStream& stream, transport::ChannelCipher& cipher,
                                                     transport::FrameBuffer& frames) {
  const std::span<const std::uint8_t> plaintext =
      co_await transport::read_sealed_frame(stream, cipher, kFileOpFrameMaxBytes, frames);
  try {
    co_return proto::decode_file_stream_client(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  } catch (...) {
    rethrow_with_context("deserialize JSON from decrypted frame");
  }
}

// One message as one sealed frame.
asio::awaitable<void> fileop_send(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                  const proto::FileStreamServer& message) {
  const std::string text = proto::encode(message);
  co_await transport::write_sealed_frame(
      stream, cipher, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Hands one message on; false when the channel it needed was closed (the reader ends).
asio::awaitable<bool> fileop_route(FileOpReaderInputs& in, bool transfer_barred, bool clipboard_barred,
                                   proto::FileStreamClient message) {
  if (std::holds_alternative<fileop_client_msg::Hello>(message)) {
    BV_LOG_DEBUG(kSessionLogTarget, "file-op reader: viewer Hello received");
    co_return true;
  }
  if (auto* request = std::get_if<fileop_client_msg::Request>(&message)) {
    const std::uint64_t request_id = request->req.request_id;
    if (transfer_barred) {
      BV_LOG_INFO(kSessionLogTarget, "file-op reader: rejecting Request (allow_file_transfer=false policy)",
                  log::field("request_id", request_id));
      proto::FileOpResponse refusal{
          request_id,
          proto::file_op_result::Error{proto::FileErrorCode::PermissionDenied, std::string(kFileOpPolicyRefusal)}};
      co_return co_await in.fileop_out.send(proto::FileStreamServer(fileop_server_msg::Response{std::move(refusal)}));
    }
    BV_LOG_DEBUG(kSessionLogTarget, "file-op reader: forwarding Request to agent", log::field("request_id", request_id));
    co_return co_await in.agent_bound.send(proto::AgentBound(ab::FileOp{std::move(request->req)}));
  }
  if (auto* chunk = std::get_if<fileop_client_msg::UploadChunk>(&message)) {
    if (transfer_barred) {
      BV_LOG_TRACE(kSessionLogTarget, "file-op reader: dropping UploadChunk (allow_file_transfer=false policy)",
                   log::field("transfer_id", chunk->transfer_id), log::field("offset", chunk->offset),
                   log::field("len", chunk->bytes.size()));
      co_return true;
    }
    BV_LOG_TRACE(kSessionLogTarget, "file-op reader: forwarding UploadChunk to agent",
                 log::field("transfer_id", chunk->transfer_id), log::field("offset", chunk->offset),
                 log::field("len", chunk->bytes.size()));
    if (chunk->bytes.size() <= kUploadPieceMaxBytes) {
      co_return co_await in.agent_bound.send(
          proto::AgentBound(ab::FileTransferChunk{chunk->transfer_id, chunk->offset, std::move(chunk->bytes)}));
    }
    // One agent pipe frame cannot hold it (the bytes grow by a third as base64): the agent gets
    // it in pieces, each written and acknowledged on its own; the viewer hears of it once.
    const Bytes& bytes = chunk->bytes;
    const std::size_t pieces = (bytes.size() + kUploadPieceMaxBytes - 1) / kUploadPieceMaxBytes;
    if (in.split_acks) in.split_acks->expect_pieces(chunk->transfer_id, pieces);
    for (std::size_t at = 0; at < bytes.size(); at += kUploadPieceMaxBytes) {
      const std::size_t end = std::min(bytes.size(), at + kUploadPieceMaxBytes);
      Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
      if (!co_await in.agent_bound.send(
              proto::AgentBound(ab::FileTransferChunk{chunk->transfer_id, chunk->offset + at, std::move(piece)}))) {
        co_return false;
      }
    }
    co_return true;
  }
  if (const auto* credit = std::get_if<fileop_client_msg::DownloadCredit>(&message)) {
    if (transfer_barred) {
      BV_LOG_TRACE(kSessionLogTarget, "file-op reader: dropping DownloadCredit (allow_file_transfer=false policy)",
                   log::field("transfer_id", credit->transfer_id), log::field("bytes", credit->bytes));
      co_return true;
    }
    BV_LOG_TRACE(kSessionLogTarget, "file-op reader: forwarding DownloadCredit to agent",
                 log::field("transfer_id", credit->transfer_id), log::field("bytes", credit->bytes));
    co_return co_await in.agent_bound.send(
        proto::AgentBound(ab::FileTransferDownloadCredit{credit->transfer_id, credit->bytes}));
  }
  if (auto* image = std::get_if<fileop_client_msg::ClipboardImage>(&message)) {
    if (clipboard_barred) {
      BV_LOG_DEBUG(kSessionLogTarget, "file-op reader: dropping ClipboardImage (allow_clipboard=false policy)",
                   log::field("bytes", image->png.size()));
      co_return true;
    }
    BV_LOG_DEBUG(kSessionLogTarget, "file-op reader: forwarding ClipboardImage to agent",
                 log::field("bytes", image->png.size()));
    co_return co_await in.agent_bound.send(proto::AgentBound(
        ab::InjectInput{proto::InputEvent(proto::input_event::ClipboardImage{std::move(image->png)})}));
  }
  BV_LOG_WARN(kSessionLogTarget, "file-op reader: dropping Unknown FileStreamClient variant");
  co_return true;
}

// The transfer an answer starts, finalizes or cancels, if it is such an answer.
std::optional<std::uint64_t> transfer_ended_or_started(const proto::FileStreamServer& message) {
  const auto* response = std::get_if<fileop_server_msg::Response>(&message);
  if (response == nullptr) return std::nullopt;
  namespace res = proto::file_op_result;
  const auto& result = response->resp.result;
  if (const auto* r = std::get_if<res::UploadStarted>(&result)) return r->transfer_id;
  if (const auto* r = std::get_if<res::UploadFinalized>(&result)) return r->transfer_id;
  if (const auto* r = std::get_if<res::Cancelled>(&result)) return r->transfer_id;
  return std::nullopt;
}

// The message as the viewer gets it: an UploadAck as `split_acks` passes it (none while it is
// held back); everything else unchanged.
std::optional<proto::FileStreamServer> as_the_viewer_hears_it(SplitUploadAcks* split_acks,
                                                               proto::FileStreamServer message) {
  if (split_acks == nullptr) return message;
  if (auto* ack = std::get_if<fileop_server_msg::UploadAck>(&message)) {
    const std::optional<std::uint64_t> written_through = split_acks->pass(ack->transfer_id, ack->written_through);
    if (!written_through) return std::nullopt;
    ack->written_through = *written_through;
  } else if (const std::optional<std::uint64_t> transfer = transfer_ended_or_started(message)) {
    split_acks->forget(*transfer);
  }
  return message;
}

}  // namespace

void SplitUploadAcks::expect_pieces(std::uint64_t transfer_id, std::size_t pieces) {
  if (pieces < 2) return;
  const std::lock_guard lock(mutex_);
  held_[transfer_id].acks += pieces - 1;
}

std::optional<std::uint64_t> SplitUploadAcks::pass(std::uint64_t transfer_id, std::uint64_t written_through) {
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(transfer_id);
  if (it == held_.end()) return written_through;
  Held& held = it->second;
  held.highest = std::max(held.highest, written_through);
  if (held.acks > 0) {
    --held.acks;
    return std::nullopt;
  }
  // Kept until the transfer ends: a piece's acknowledgement that left the agent after a later
  // one's never takes the mark back.
  return held.highest;
}

void SplitUploadAcks::forget(std::uint64_t transfer_id) {
  const std::lock_guard lock(mutex_);
  held_.erase(transfer_id);
}

asio::awaitable<void> fileop_reader(FileOpReaderInputs inputs) {
  const bool transfer_barred = fileop_gate_closed(inputs.policy.allow_file_transfer);
  const bool clipboard_barred = fileop_gate_closed(inputs.policy.allow_clipboard);
  transport::FrameBuffer frames;  // every frame of the viewer is opened here
  for (;;) {
    runtime::Attempt<proto::FileStreamClient> message =
        co_await runtime::attempt(fileop_recv(inputs.stream, inputs.cipher, frames));
    if (const std::exception_ptr failure = message.error) {
      if (co_await fileop_task_cancelled()) std::rethrow_exception(failure);
      BV_LOG_WARN(kSessionLogTarget, "file-op reader: encrypted recv failed; ending", log::error_field("error", failure));
      co_return;
    }
    if (!co_await fileop_route(inputs, transfer_barred, clipboard_barred, std::move(*message.value))) co_return;
  }
}

asio::awaitable<void> fileop_writer(FileOpWriterInputs inputs) {
  // The receiver goes with the task however it ends, so that the senders learn of the end.
  FileOpOutReceiver messages = std::move(inputs.messages);
  std::exception_ptr failure = co_await runtime::failure_of(
      fileop_send(inputs.stream, inputs.cipher, proto::FileStreamServer(fileop_server_msg::Hello{})));
  if (failure) {
    if (co_await fileop_task_cancelled()) std::rethrow_exception(failure);
    throw Error("file-op stream initial Hello write (encrypted)", failure);
  }
  while (std::optional<proto::FileStreamServer> received = co_await messages.recv()) {
    const std::optional<proto::FileStreamServer> message =
        as_the_viewer_hears_it(inputs.split_acks.get(), std::move(*received));
    if (!message) continue;
    failure = co_await runtime::failure_of(fileop_send(inputs.stream, inputs.cipher, *message));
    if (failure) {
      if (co_await fileop_task_cancelled()) std::rethrow_exception(failure);
      BV_LOG_WARN(kSessionLogTarget, "file-op writer: encrypted send failed; ending", log::error_field("error", failure));
      co_return;
    }
  }
}

}  // namespace brimvale::host_service::win::session
