// The file-operation stream end to end: a host registers with the brokering relay on loopback,
// the pairing viewer joins, both derive the session keys, and the host opens the file-operation
// stream through the relay. The host runs fileop_writer and fileop_reader with the real agent
// writer and agent reader between them and a capture agent scripted on a socket pair, so what
// the viewer seals arrives at the agent as AgentBound commands and what the agent answers comes
// back to the viewer sealed.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent_reader_writer_support.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "brimvale/transport/sealed.hpp"
#include "win/session/agent_reader.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/fileop_pressure.hpp"
#include "win/session/fileop_stream.hpp"

namespace brimvale::host_service::win::session {
namespace fileop_stream_test {

using namespace pump_testing;
using asio::awaitable;
namespace fsc = proto::file_stream_client;
namespace fss = proto::file_stream_server;
namespace ab = proto::agent_bound;
namespace ae = proto::agent_event;

constexpr std::string_view kFileOpPassword = "fileop-pair";
constexpr std::string_view kFileOpCode = "123456789";  // the brokering relay's default code
constexpr std::uint64_t kNearMax = std::numeric_limits<std::uint64_t>::max();

// The session's own messages, which tell the test that everything before them has passed.
const proto::AgentBound kAgentSentinel = ab::HeartbeatPing{};
const proto::FileStreamServer kViewerSentinel = fss::Pressure{77};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The host's side of a paired relay session: its relay connection and its channel keys.
struct FileOpHost {
  host_engine::RelayConnection relay;
  transport::E2eKeys keys;
};

// Registers with the relay and waits for a viewer to pair, as a relay session does.
awaitable<FileOpHost> fileop_pair_host(std::string relay_addr, std::string fingerprint) {
  host_engine::RelayConnection relay = co_await host_engine::connect_relay(relay_addr, fingerprint);
  transport::KeyPair pair = transport::generate_ephemeral_keypair();
  const transport::PublicKey host_public = pair.public_key();
  proto::relay_request::RegisterHost registration;
  registration.password = std::string(kFileOpPassword);
  registration.e2e_pubkey = host_public;
  co_await transport::write_relay_request(relay.primary.send, proto::RelayRequest(std::move(registration)));
  for (;;) {
    proto::RelayHello hello = co_await transport::read_relay_hello(relay.primary.recv);
    if (auto* candidate = std::get_if<proto::relay_hello::PeerCandidate>(&hello)) {
      transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(pair), candidate->peer_e2e_pubkey, host_public);
      co_return FileOpHost{std::move(relay), std::move(keys)};
    }
    if (auto* error = std::get_if<proto::relay_hello::Error>(&hello)) throw Error("relay error: " + error->message);
  }
}

struct FileOpPairing {
  std::unique_ptr<brimvale::testing::BrokeringRelay> relay;
  std::optional<FileOpHost> host;
  std::optional<brimvale::testing::PairingViewer> viewer;
};

awaitable<FileOpPairing> fileop_pair() {
  auto ex = co_await asio::this_coro::executor;
  FileOpPairing pairing;
  pairing.relay = std::make_unique<brimvale::testing::BrokeringRelay>(ex);
  auto host = runtime::spawn(ex, fileop_pair_host(pairing.relay->address(), pairing.relay->fingerprint_hex()));
  (void)co_await pairing.relay->next_registration();
  pairing.viewer.emplace(co_await brimvale::testing::PairingViewer::join(*pairing.relay, kFileOpCode,
                                                                          std::string(kFileOpPassword)));
  pairing.host.emplace(co_await host.join());
  co_return pairing;
}

struct FileOpRigOptions {
  FileOpPolicy policy;
  // Run the agent writer and reader; without them agent_bound_channel's receiver is gone.
  bool agent = true;
  // Run fileop_writer; without it the test greets the viewer by hand and the file-operation
  // channel's receiver is gone.
  bool writer = true;
};

struct FileOpRig {
  FileOpPairing pairing;
  transport::BiStream viewer_stream;  // the viewer's end of the file-operation stream
  std::optional<AgentLink> link;
  std::shared_ptr<AgentSlot> slot;
  std::optional<AgentBoundSender> agent_bound;  // the session's own senders
  std::optional<FileOpOutSender> session_out;
  std::optional<VideoFanoutReceiver> viewers;  // keeps the fan-out subscribed
  std::optional<runtime::JoinHandle<void>> writer, reader, agent_writer_task, agent_reader_task;

  transport::ChannelCipher& viewer_sealer() { return pairing.viewer->keys->fileop_v2h; }
  transport::ChannelCipher& viewer_opener() { return pairing.viewer->keys->fileop_h2v; }
  ipc::PipeReader& agent_in() { return link->agent.reader; }
  ipc::PipeWriter& agent_out() { return link->agent.writer; }

  awaitable<void> viewer_sends_text(std::string plaintext) {
    co_await transport::write_sealed_frame(
        viewer_stream.send, viewer_sealer(),
        std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }
  awaitable<void> viewer_sends(const proto::FileStreamClient& message) {
    co_await viewer_sends_text(proto::peer::encode(message));
  }
  awaitable<proto::FileStreamServer> viewer_reads() {
    const Bytes plaintext = co_await transport::read_sealed_frame(viewer_stream.recv, viewer_opener(), 1 << 20);
    co_return proto::peer::decode_file_stream_server(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  }
  // What the viewer received before the session's sentinel, which the test sends now.
  awaitable<std::vector<proto::FileStreamServer>> viewer_reads_all() {
    EXPECT_TRUE(co_await session_out->send(kViewerSentinel));
    std::vector<proto::FileStreamServer> got;
    for (;;) {
      proto::FileStreamServer message = co_await viewer_reads();
      if (message == kViewerSentinel) co_return got;
      got.push_back(std::move(message));
    }
  }
  // What reached the agent before the session's sentinel, which the test sends now.
  awaitable<std::vector<proto::AgentBound>> agent_reads_all() {
    EXPECT_TRUE(co_await agent_bound->send(kAgentSentinel));
    std::vector<proto::AgentBound> got;
    for (;;) {
      proto::AgentBound command = co_await next_command(agent_in());
      if (command == kAgentSentinel) co_return got;
      got.push_back(std::move(command));
    }
  }
  void stop() {
    for (auto* task : {&writer, &reader, &agent_writer_task, &agent_reader_task}) {
      if (*task) (*task)->abort();
    }
  }
};

awaitable<FileOpRig> start_fileop(FileOpRigOptions options = {}) {
  auto ex = co_await asio::this_coro::executor;
  FileOpRig rig{co_await fileop_pair()};
  FileOpHost& host = *rig.pairing.host;
  transport::BiStream host_stream = co_await host.relay.connection.open_bi();

  auto [agent_tx, agent_rx] = make_agent_bound_channel();
  auto [out_tx, out_rx] = make_fileop_channel();
  auto split_acks = std::make_shared<SplitUploadAcks>();
  auto [fanout, viewers] = make_video_fanout();
  rig.viewers.emplace(std::move(viewers));
  rig.link.emplace(make_agent_link(ex));
  rig.slot = std::make_shared<AgentSlot>(std::move(rig.link->service.writer));

  if (options.writer) {
    rig.writer.emplace(runtime::spawn(
        ex, fileop_writer(FileOpWriterInputs{std::move(host_stream.send), std::move(host.keys.fileop_h2v),
                                             std::move(out_rx), split_acks})));
  } else {
    const std::string hello = proto::encode(proto::FileStreamServer(fss::Hello{}));
    co_await transport::write_sealed_frame(
        host_stream.send, host.keys.fileop_h2v,
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    { FileOpOutReceiver gone = std::move(out_rx); }
  }
  // The relay passes the stream on once its first bytes (the host's greeting) arrive.
  rig.viewer_stream = co_await rig.pairing.viewer->link.conn.accept_bi();

  rig.reader.emplace(runtime::spawn(
      ex, fileop_reader(FileOpReaderInputs{std::move(host_stream.recv), std::move(host.keys.fileop_v2h), agent_tx,
                                           out_tx, options.policy, split_acks})));
  if (options.agent) {
    rig.agent_writer_task.emplace(runtime::spawn(ex, agent_writer(std::move(agent_rx), rig.slot)));
    rig.agent_reader_task.emplace(runtime::spawn(
        ex, agent_reader(AgentReaderInputs{std::move(rig.link->service.reader), fanout, out_tx, std::nullopt,
                                           std::make_shared<host_engine::KeyframeCache>()})));
  } else {
    AgentBoundReceiver gone = std::move(agent_rx);
  }
  rig.agent_bound.emplace(std::move(agent_tx));
  rig.session_out.emplace(std::move(out_tx));
  co_return rig;
}

proto::FileOpRequest list_request(std::uint64_t id) { return proto::FileOpRequest{id, proto::file_op::ListDir{"C:\\Users", false}}; }

proto::FileStreamServer policy_refusal(std::uint64_t id) {
  return fss::Response{proto::FileOpResponse{
      id, proto::file_op_result::Error{proto::FileErrorCode::PermissionDenied, "file transfer disabled by host policy"}}};
}

TEST(FileOpStream, RoutesEachMessageOfTheViewerThroughThePolicyGates) {
  const Bytes png = bytes_of("\x89PNG\r\n\x1a\n-image");
  const proto::AgentBound file_op = ab::FileOp{list_request(7)};
  // Offsets and credits of the viewer pass unchanged, whatever their size.
  const proto::AgentBound chunk = ab::FileTransferChunk{3, kNearMax - 2, bytes_of("abc")};
  const proto::AgentBound credit = ab::FileTransferDownloadCredit{3, kNearMax};
  const proto::AgentBound image = ab::InjectInput{proto::InputEvent(proto::input_event::ClipboardImage{png})};
  struct Case {
    std::string name;
    FileOpPolicy policy;
    std::vector<proto::AgentBound> to_agent;
    std::vector<proto::FileStreamServer> to_viewer;
  };
  const std::optional<bool> unset, no = false, yes = true;
  const std::vector<Case> cases = {
      {"both unset: everything reaches the agent", {unset, unset}, {file_op, chunk, credit, image}, {}},
      {"both allowed", {yes, yes}, {file_op, chunk, credit, image}, {}},
      {"file transfer barred, clipboard unset: the request is refused, the image passes",
       {no, unset}, {image}, {policy_refusal(7)}},
      {"clipboard barred, file transfer allowed: only the image is dropped", {yes, no}, {file_op, chunk, credit}, {}},
      {"both barred", {no, no}, {}, {policy_refusal(7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      FileOpRig rig = co_await start_fileop({.policy = c.policy});
      EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
      co_await rig.viewer_sends(fsc::Hello{});
      co_await rig.viewer_sends(fsc::Request{list_request(7)});
      co_await rig.viewer_sends(fsc::UploadChunk{3, kNearMax - 2, bytes_of("abc")});
      co_await rig.viewer_sends(fsc::DownloadCredit{3, kNearMax});
      co_await rig.viewer_sends(fsc::ClipboardImage{png});
      co_await rig.viewer_sends_text(R"({"kind":"Resize","width":3})");
      rig.viewer_stream.send.finish();
      co_await rig.reader->join();  // ended by the end of the viewer's stream

      EXPECT_EQ(co_await rig.agent_reads_all(), c.to_agent);
      EXPECT_EQ(co_await rig.viewer_reads_all(), c.to_viewer);  // the writer goes on

      const bool barred = c.policy.allow_file_transfer == no;
      const std::string way = barred ? "dropping" : "forwarding";
      const std::string why = barred ? " (allow_file_transfer=false policy)" : " to agent";
      EXPECT_EQ(session_lines(logs, "DEBUG", "file-op reader: viewer Hello received"), 1u);
      EXPECT_EQ(session_line(logs, "INFO", "file-op reader: rejecting Request"),
                barred ? "file-op reader: rejecting Request (allow_file_transfer=false policy) request_id=7" : "");
      EXPECT_EQ(session_line(logs, "DEBUG", "file-op reader: forwarding Request"),
                barred ? "" : "file-op reader: forwarding Request to agent request_id=7");
      EXPECT_EQ(session_line(logs, "TRACE", "file-op reader: " + way + " UploadChunk"),
                "file-op reader: " + way + " UploadChunk" + why + " transfer_id=3 offset=18446744073709551613 len=3");
      EXPECT_EQ(session_line(logs, "TRACE", "file-op reader: " + way + " DownloadCredit"),
                "file-op reader: " + way + " DownloadCredit" + why + " transfer_id=3 bytes=18446744073709551615");
      EXPECT_EQ(session_line(logs, "DEBUG", "file-op reader: dropping ClipboardImage"),
                c.policy.allow_clipboard == no
                    ? "file-op reader: dropping ClipboardImage (allow_clipboard=false policy) bytes=14"
                    : "");
      EXPECT_EQ(session_line(logs, "DEBUG", "file-op reader: forwarding ClipboardImage"),
                c.policy.allow_clipboard == no ? "" : "file-op reader: forwarding ClipboardImage to agent bytes=14");
      EXPECT_EQ(session_lines(logs, "WARN", "file-op reader: dropping Unknown FileStreamClient variant"), 1u);
      EXPECT_EQ(session_line(logs, "WARN", "file-op reader: encrypted recv failed"),
                "file-op reader: encrypted recv failed; ending error=read length prefix: stream ended early: 0 of 4 "
                "bytes received");
      rig.stop();
    });
  }
}

// An upload chunk the viewer's stream carries may still be too large for one agent pipe frame
// (its bytes grow by a third as base64): it reaches the agent in pieces that each fit and
// together hold every byte at its offset, so the agent acknowledges it instead of never
// hearing of it.
TEST(FileOpStream, AnUploadChunkTooLargeForOneAgentFrameReachesTheAgentInPieces) {
  for (const std::size_t size : {std::size_t{12} * 1024 * 1024, std::size_t{16} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      FileOpRig rig = co_await start_fileop();
      EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
      Bytes bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
      co_await rig.viewer_sends(fsc::UploadChunk{9, 1000, bytes});
      rig.viewer_stream.send.finish();
      co_await rig.reader->join();

      const std::vector<proto::AgentBound> got = co_await rig.agent_reads_all();
      EXPECT_GE(got.size(), 2u);
      Bytes joined;
      for (const proto::AgentBound& command : got) {
        const auto* piece = std::get_if<ab::FileTransferChunk>(&command);
        EXPECT_NE(piece, nullptr);
        if (piece == nullptr) break;
        EXPECT_EQ(piece->transfer_id, 9u);
        EXPECT_EQ(piece->offset, 1000 + joined.size());
        EXPECT_LE(proto::encode(command).size(), ipc::kPipeFrameMaxBytes);
        joined.insert(joined.end(), piece->bytes.begin(), piece->bytes.end());
      }
      EXPECT_TRUE(joined == bytes);
      EXPECT_EQ(session_lines(logs, "WARN", "agent_writer: dropping a command"), 0u);
      rig.stop();
    });
  }
}

// A chunk that reached the agent in pieces is acknowledged to the viewer once, when every piece
// is written, with the bytes written through its end: never the first piece's acknowledgement
// as if it were the chunk's, whichever piece the agent finishes first, and no later one lower.
// A chunk a piece of which could not be written is not acknowledged; a new start of the
// transfer forgets what was held.
TEST(FileOpStream, AChunkSentInPiecesIsAcknowledgedOnceEveryPieceIsWritten) {
  constexpr std::uint64_t kAt = 1000;
  constexpr std::uint64_t kChunk = 12'575'000;
  constexpr std::uint64_t kFirstEnd = kAt + kUploadPieceMaxBytes;
  constexpr std::uint64_t kEnd = kAt + kChunk;
  const auto ack = [](std::uint64_t through) { return event_frame(ae::FileTransferAck{9, through}); };
  const std::string restarted =
      event_frame(ae::FileOpResponse{proto::FileOpResponse{4, proto::file_op_result::UploadStarted{9, 0}}});
  struct Case {
    std::string name;
    std::string agent_answers;  // to the two pieces, then to one small chunk at kEnd
    std::vector<proto::FileStreamServer> viewer_hears;
  };
  const fss::UploadAck whole{9, kEnd};
  const fss::UploadAck small{9, kEnd + 3};
  const std::vector<Case> cases = {
      {"first piece first", ack(kFirstEnd) + ack(kEnd) + ack(kEnd + 3), {whole, small}},
      {"last piece first", ack(kEnd) + ack(kFirstEnd) + ack(kEnd + 3), {whole, small}},
      {"the agent's highest mark first, both pieces", ack(kEnd) + ack(kEnd) + ack(kEnd + 3), {whole, small}},
      {"a piece's acknowledgement leaving the agent after the next chunk's", ack(kEnd + 3) + ack(kEnd + 3) + ack(kEnd),
       {small, small}},
      {"a piece not written: no acknowledgement of the chunk", ack(kFirstEnd) + ack(kEnd + 3),
       {fss::UploadAck{9, kEnd + 3}}},
      {"started again after a piece was lost", ack(kEnd) + restarted + ack(3),
       {fss::Response{proto::FileOpResponse{4, proto::file_op_result::UploadStarted{9, 0}}}, fss::UploadAck{9, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      FileOpRig rig = co_await start_fileop();
      EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
      co_await rig.viewer_sends(fsc::UploadChunk{9, kAt, Bytes(kChunk, 0x5a)});
      co_await rig.viewer_sends(fsc::UploadChunk{9, kEnd, bytes_of("xyz")});
      std::vector<std::uint64_t> offsets;
      for (int i = 0; i < 3; ++i) {
        const proto::AgentBound command = co_await next_command(rig.agent_in());
        const auto* piece = std::get_if<ab::FileTransferChunk>(&command);
        EXPECT_NE(piece, nullptr);
        if (piece != nullptr) offsets.push_back(piece->offset);
      }
      EXPECT_EQ(offsets, (std::vector<std::uint64_t>{kAt, kFirstEnd, kEnd}));
      co_await agent_writes(rig.agent_out(), c.agent_answers);
      // The agent's answers come before the session's own sentinel.
      co_await agent_writes(rig.agent_out(), event_frame(ae::FileTransferAck{77, 1}));
      std::vector<proto::FileStreamServer> heard;
      for (;;) {
        proto::FileStreamServer message = co_await rig.viewer_reads();
        if (message == proto::FileStreamServer(fss::UploadAck{77, 1})) break;
        heard.push_back(std::move(message));
      }
      EXPECT_EQ(heard, c.viewer_hears);
      rig.stop();
    });
  }
}

TEST(FileOpStream, TheAgentsRepliesReachTheViewerSealedInTheirOrder) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    FileOpRig rig = co_await start_fileop();
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
    co_await rig.viewer_sends(fsc::Request{list_request(11)});
    EXPECT_EQ(co_await next_command(rig.agent_in()), proto::AgentBound(ab::FileOp{list_request(11)}));

    const proto::FileOpResponse listing{
        11, proto::file_op_result::ListDir{"C:\\Users", {proto::DirEntry{"notes.txt", proto::DirEntryKind::File, 12, 1700000000, false, false}}}};
    co_await agent_writes(rig.agent_out(), event_frame(ae::FileOpResponse{listing}) +
                                               event_frame(ae::FileTransferAck{4, 65536}) +
                                               event_frame(ae::FileTransferChunk{5, 1024, bytes_of("tail"), true}));
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Response{listing}));
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::UploadAck{4, 65536}));
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::DownloadChunk{5, 1024, bytes_of("tail"), true}));
    rig.stop();
  });
}

TEST(FileOpStream, PressureReachesTheViewerAtTheFirstTick) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FileOpRig rig = co_await start_fileop();
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
    // A viewer's writer that reads nothing: the whole fan-out is its backlog.
    auto [fanout, lagging] = make_video_fanout();
    for (std::size_t i = 0; i < kVideoFanoutCapacity; ++i) fanout.send(host_engine::SharedOutbound{});
    auto forwarder = runtime::spawn(ex, pressure_forwarder(fanout, *rig.session_out));
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Pressure{255}));
    forwarder.abort();
    rig.stop();
  });
}

TEST(FileOpStream, AFrameOfTheLimitIsReadAndOneByteMoreEndsTheReader) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    log::CaptureLogs logs;
    FileOpRig rig = co_await start_fileop();
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
    // Blanks may follow the message: the frame is as long as the test wants.
    auto padded = [](std::size_t length) {
      std::string text = proto::peer::encode(fsc::UploadChunk{5, 0, bytes_of("xyz")});
      text.resize(length, ' ');
      return text;
    };
    co_await rig.viewer_sends_text(padded(kFileOpFrameMaxBytes));
    EXPECT_EQ(co_await next_command(rig.agent_in()), proto::AgentBound(ab::FileTransferChunk{5, 0, bytes_of("xyz")}));

    // The reader refuses the length word; the rest of the frame goes nowhere.
    auto oversize = runtime::spawn(ex, rig.viewer_sends_text(padded(kFileOpFrameMaxBytes + 1)));
    co_await rig.reader->join();
    EXPECT_EQ(session_line(logs, "WARN", "file-op reader: encrypted recv failed"),
              "file-op reader: encrypted recv failed; ending error=frame exceeds max_len: 22373733 > 22373732");
    EXPECT_EQ(co_await rig.agent_reads_all(), std::vector<proto::AgentBound>{});
    EXPECT_EQ(co_await rig.viewer_reads_all(), std::vector<proto::FileStreamServer>{});  // the writer goes on
    oversize.abort();
    (void)co_await runtime::failure_of(oversize.join());
    rig.stop();
  });
}

TEST(FileOpStream, TheReaderEndsSilentlyWhenTheChannelItNeedsIsClosed) {
  struct Case {
    std::string name;
    FileOpRigOptions options;
    std::size_t refusals_logged;
  };
  const std::vector<Case> cases = {
      {"the agent writer is gone while forwarding a request", {.policy = {}, .agent = false, .writer = true}, 0},
      {"the file-operation writer is gone while refusing one",
       {.policy = {.allow_file_transfer = false}, .agent = true, .writer = false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      FileOpRig rig = co_await start_fileop(c.options);
      EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
      co_await rig.viewer_sends(fsc::Request{list_request(9)});
      co_await rig.reader->join();
      EXPECT_EQ(session_lines(logs, "INFO", "file-op reader: rejecting Request"), c.refusals_logged);
      EXPECT_EQ(session_lines(logs, "WARN", "file-op reader"), 0u);
      rig.stop();
    });
  }
}

TEST(FileOpStream, ACancelledReaderEndsWithoutTheWarning) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    FileOpRig rig = co_await start_fileop();
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
    rig.reader->abort();
    bool aborted = false;
    try {
      co_await rig.reader->join();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    } catch (const std::exception& e) {
      ADD_FAILURE() << describe(e);
    }
    EXPECT_TRUE(aborted);
    EXPECT_EQ(session_lines(logs, "WARN", "file-op reader"), 0u);
    rig.stop();
  });
}

TEST(FileOpStream, AFailedGreetingIsTheWritersErrorAndClosesTheChannel) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FileOpPairing pairing = co_await fileop_pair();
    FileOpHost& host = *pairing.host;
    transport::BiStream stream = co_await host.relay.connection.open_bi();
    host.relay.connection.close(0, "gone before the greeting");
    auto [out_tx, out_rx] = make_fileop_channel();
    auto writer = runtime::spawn(
        ex, fileop_writer(FileOpWriterInputs{std::move(stream.send), std::move(host.keys.fileop_h2v), std::move(out_rx)}));
    std::string error;
    try {
      co_await writer.join();
    } catch (const std::exception& e) {
      error = describe(e);
    }
    EXPECT_TRUE(error.starts_with("file-op stream initial Hello write (encrypted): ")) << error;
    // Every later send on the channel fails: the reader and the forwarder end at their next one.
    EXPECT_FALSE(co_await out_tx.send(kViewerSentinel));
  });
}

TEST(FileOpStream, TheWriterEndsWithAWarningWhenTheViewerStopsReading) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    FileOpRig rig = co_await start_fileop();
    EXPECT_EQ(co_await rig.viewer_reads(), proto::FileStreamServer(fss::Hello{}));
    rig.viewer_stream.recv.stop(0);
    // Each message is taken by the writer until a write fails and it drops the channel.
    while (co_await rig.session_out->send(kViewerSentinel)) {
    }
    co_await rig.writer->join();  // success
    EXPECT_TRUE(session_line(logs, "WARN", "file-op writer: encrypted send failed; ending error=") != "");
    rig.stop();
  });
}

}  // namespace fileop_stream_test
}  // namespace brimvale::host_service::win::session
