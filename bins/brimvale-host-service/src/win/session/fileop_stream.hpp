#pragma once
// The viewer's file-operation stream: a second bidirectional stream of the relay session,
// sealed with the fileop channel's keys. Three tasks serve it:
//   fileop_reader       the viewer's FileStreamClient messages, through the session policy's
//                       file-transfer and clipboard gates, to the capture agent as AgentBound
//                       commands (a request barred by policy is answered by the host itself);
//   fileop_writer       greets the viewer with Hello, then writes every FileStreamServer message
//                       of the file-operation channel (the agent's replies come in through the
//                       agent reader);
//   pressure_forwarder  tells the viewer how far the slowest viewer writer lags behind the
//                       video fan-out (see fileop_pressure.hpp).
// Each is a task of its own on the session's runtime, started once per relay session; the
// session cancels those still running at its end. Log lines under kSessionLogTarget.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/protocol_constants.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The largest plaintext of one sealed frame the reader accepts: room for a 16 MiB chunk in
// base64 (16,777,216 / 3 * 4) and 4,096 bytes of JSON around it. The sealed frame's length
// word may carry the 16-byte tag on top.
inline constexpr std::uint64_t kFileOpFrameMaxBytes = transport::kFileStreamMaxPlaintextBytes;
static_assert(kFileOpFrameMaxBytes == 16'777'216 / 3 * 4 + 4'096);
// The most bytes of an upload one command to the agent carries: as base64 in its JSON frame
// they stay well within the agent pipe's 16 MiB. A larger chunk of the viewer's is passed on
// in pieces of this size.
inline constexpr std::size_t kUploadPieceMaxBytes = 8 * 1024 * 1024;

// The session policy's switches the reader applies; each unset, false or true. A gate closes
// only on an explicit false.
struct FileOpPolicy {
  std::optional<bool> allow_file_transfer;  // requests, upload chunks, download credits
  std::optional<bool> allow_clipboard;      // clipboard images
};

// The acknowledgements of upload chunks that reached the agent in pieces (see
// kUploadPieceMaxBytes). The agent acknowledges each piece; the viewer hears one UploadAck per
// chunk it sent, once every piece of it is written, carrying the highest written_through of
// them all, and from then on until the transfer ends none lower (the agent's acknowledgements
// may leave it out of order). The reader records the pieces before it sends them; the writer
// asks about every UploadAck. Any thread.
class SplitUploadAcks {
 public:
  // `pieces` pieces of one chunk of `transfer_id` are on their way to the agent.
  void expect_pieces(std::uint64_t transfer_id, std::size_t pieces);
  // What the viewer is told of the agent's acknowledgement `written_through`: nothing while
  // it stands for a piece whose chunk still has pieces to be acknowledged; else, for a
  // transfer with split chunks, the highest written_through it has passed or held and this one.
  std::optional<std::uint64_t> pass(std::uint64_t transfer_id, std::uint64_t written_through);
  // The transfer was started again, finalized or cancelled: what was held back for it goes.
  void forget(std::uint64_t transfer_id);

 private:
  struct Held {
    std::size_t acks = 0;        // piece acknowledgements still to be held back
    std::uint64_t highest = 0;   // the highest written_through seen
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Held> held_;
};

struct FileOpReaderInputs {
  transport::RecvStream stream;    // receive half of the file-operation stream
  transport::ChannelCipher cipher;  // viewer-to-host of the fileop channel; wiped when the reader ends
  AgentBoundSender agent_bound;
  FileOpOutSender fileop_out;  // refusals of requests barred by policy
  FileOpPolicy policy;
  std::shared_ptr<SplitUploadAcks> split_acks;  // the stream's one record, shared with its writer
};

// Reads one message at a time and hands it on before it reads the next:
//   Hello            DEBUG "file-op reader: viewer Hello received"; nothing sent.
//   Request          file transfer barred: INFO "file-op reader: rejecting Request
//                    (allow_file_transfer=false policy)" (`request_id`) and a Response with
//                    Error {PermissionDenied, "file transfer disabled by host policy"} on
//                    fileop_out; else DEBUG "file-op reader: forwarding Request to agent"
//                    (`request_id`) and file_op {req} to the agent.
//   UploadChunk      barred: TRACE "... dropping UploadChunk (allow_file_transfer=false
//                    policy)"; else TRACE "... forwarding UploadChunk to agent" and
//                    file_transfer_chunk (`transfer_id`, `offset`, `len`); a chunk above
//                    kUploadPieceMaxBytes as several, of that size but the last, recorded
//                    in split_acks first.
//   DownloadCredit   likewise, file_transfer_download_credit (`transfer_id`, `bytes`).
//   ClipboardImage   clipboard barred: DEBUG "... dropping ClipboardImage (allow_clipboard=false
//                    policy)"; else DEBUG "... forwarding ClipboardImage to agent" and
//                    inject_input {ClipboardImage {png}} (`bytes`: the PNG's length).
//   Unknown          WARN "file-op reader: dropping Unknown FileStreamClient variant".
// Fields pass unchanged; every send waits for room. Ends (returns) when a frame cannot be
// read, opened or decoded, is above kFileOpFrameMaxBytes or the stream ends: WARN "file-op
// reader: encrypted recv failed; ending" (`error`); or, silently, when agent_bound or
// fileop_out is found closed (the message is lost). Cancellable: a cancelled read or send
// rethrows, without the warning.
boost::asio::awaitable<void> fileop_reader(FileOpReaderInputs inputs);

struct FileOpWriterInputs {
  transport::SendStream stream;     // send half of the file-operation stream
  transport::ChannelCipher cipher;  // host-to-viewer of the fileop channel
  FileOpOutReceiver messages;       // the file-operation channel's one receiver
  std::shared_ptr<SplitUploadAcks> split_acks;  // the stream's one record, shared with its reader
};

// Sends FileStreamServer Hello first: when that fails it throws Error "file-op stream initial
// Hello write (encrypted)" caused by the write's error. Then writes each message of the
// channel, in order, and returns when the channel has ended (every sender gone, nothing left);
// an UploadAck as split_acks passes it (the pieces' acknowledgements of a split chunk as one),
// and an answer that starts, finalizes or cancels an upload makes it forget that transfer.
// A later failed write logs WARN "file-op writer: encrypted send failed; ending" (`error`) and
// returns; that message is lost. On every end the channel's receiver is dropped, so later
// sends on fileop_out fail. Cancellable: a cancelled write rethrows, without the warning.
boost::asio::awaitable<void> fileop_writer(FileOpWriterInputs inputs);

}  // namespace brimvale::host_service::win::session
