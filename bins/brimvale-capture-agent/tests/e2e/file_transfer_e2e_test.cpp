// File transfers the whole way: a pairing viewer's requests on the file-operation stream, through
// the brokering relay and the service's relay session, over the agent pipe into the capture
// agent's daemon and its file operations under a temporary safe root, and back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "file_path_rig.hpp"
#include "main/shared_state.hpp"

namespace brimvale::file_path_rig {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
namespace fsc = proto::file_stream_client;
namespace fss = proto::file_stream_server;
namespace op = proto::file_op;
namespace res = proto::file_op_result;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kTwentyMiB = 20 * kMiB;
constexpr std::uint64_t kInitialCredit = 8 * kMiB;  // what a new download may send unasked
constexpr std::int64_t kSomeMtime = 1'700'000'000;

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void write_file(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes slice(const Bytes& data, std::uint64_t from, std::uint64_t length) {
  const auto end = std::min<std::uint64_t>(data.size(), from + length);
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string text_of(const proto::FileStreamServer& message) { return proto::encode(message); }
std::string text_of(const proto::FileOpResult& result) { return text_of(fss::Response{{0, result}}); }

fsc::Request request(std::uint64_t id, proto::FileOp what) { return fsc::Request{proto::FileOpRequest{id, std::move(what)}}; }

// What the viewer heard besides the answer it waited for.
struct Heard {
  std::vector<fss::UploadAck> acks;
  std::vector<fss::DownloadChunk> chunks;
  std::vector<fss::Pressure> pressure;
};

void note(Heard& heard, proto::FileStreamServer message) {
  if (auto* ack = std::get_if<fss::UploadAck>(&message)) {
    heard.acks.push_back(*ack);
  } else if (auto* chunk = std::get_if<fss::DownloadChunk>(&message)) {
    heard.chunks.push_back(std::move(*chunk));
  } else if (auto* level = std::get_if<fss::Pressure>(&message)) {
    heard.pressure.push_back(*level);
  } else {
    ADD_FAILURE() << "unexpected message: " << text_of(message);
  }
}

// Sends one request and reads until its answer; everything else read meanwhile goes to `heard`.
awaitable<proto::FileOpResult> ask(FilePathRig& rig, std::uint64_t id, proto::FileOp what, Heard& heard) {
  co_await rig.send(request(id, std::move(what)));
  for (;;) {
    proto::FileStreamServer message = co_await rig.next();
    if (auto* response = std::get_if<fss::Response>(&message); response && response->resp.request_id == id) {
      co_return std::move(response->resp.result);
    }
    note(heard, std::move(message));
  }
}

// A probe: a listing of the safe root, whose answer tells the viewer that the agent has handled
// everything the viewer sent before it.
awaitable<void> probe(FilePathRig& rig, std::uint64_t id, Heard& heard) {
  const proto::FileOpResult listing = co_await ask(rig, id, op::ListDir{rig.safe_root().string(), true}, heard);
  EXPECT_TRUE(std::holds_alternative<res::ListDir>(listing)) << text_of(listing);
}

// Takes download chunks (and any other messages) until `count` chunks of `transfer_id` arrived.
awaitable<void> take_chunks(FilePathRig& rig, std::uint64_t transfer_id, std::size_t count, Heard& heard) {
  auto of_transfer = [&] {
    return static_cast<std::size_t>(std::count_if(heard.chunks.begin(), heard.chunks.end(),
                                                  [&](const auto& c) { return c.transfer_id == transfer_id; }));
  };
  while (of_transfer() < count) note(heard, co_await rig.next());
}

std::uint64_t bytes_in(const std::vector<fss::DownloadChunk>& chunks) {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.bytes.size();
  return total;
}

TEST(FileTransferEndToEnd, TwentyMiBUploadInShuffledChunksIsAckedAndFinalized) {
  FilePathRig rig;
  const Bytes data = pattern(kTwentyMiB, 1);
  const fs::path dest = rig.safe_root() / "upload.bin";
  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;
    const auto started = co_await ask(rig, 1, op::StartUpload{41, dest.string(), kTwentyMiB, kSomeMtime, {}}, heard);
    EXPECT_EQ(text_of(started), text_of(res::UploadStarted{41, 0}));

    // Chunks in an order of their own; the agent writes each at its offset.
    const std::uint64_t count = kTwentyMiB / kMiB;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t index = (i * 7) % count;
      co_await rig.send(fsc::UploadChunk{41, index * kMiB, slice(data, index * kMiB, kMiB)});
    }
    while (heard.acks.size() < count) note(heard, co_await rig.next());
    std::uint64_t highest = 0;
    for (const auto& ack : heard.acks) {
      EXPECT_EQ(ack.transfer_id, 41u);
      EXPECT_GE(ack.written_through, kMiB);
      EXPECT_LE(ack.written_through, kTwentyMiB);
      highest = std::max(highest, ack.written_through);
    }
    EXPECT_EQ(highest, kTwentyMiB);
    EXPECT_TRUE(fs::exists(dest.string() + ".partial"));
    EXPECT_FALSE(fs::exists(dest));

    EXPECT_EQ(text_of(co_await ask(rig, 2, op::FinalizeUpload{41}, heard)), text_of(res::UploadFinalized{41}));
    EXPECT_EQ(heard.acks.size(), count) << "one acknowledgement per chunk";
    co_await rig.close();
  });
  EXPECT_EQ(read_file(dest), data);
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
}

TEST(FileTransferEndToEnd, ALaterChunkWrittenFirstSetsTheMarkThatTheEarlierChunkKeeps) {
  FilePathRig rig;
  const Bytes data = pattern(2 * kMiB, 2);
  const fs::path dest = rig.safe_root() / "two.bin";
  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;
    (void)co_await ask(rig, 1, op::StartUpload{5, dest.string(), 2 * kMiB, kSomeMtime, {}}, heard);
    co_await rig.send(fsc::UploadChunk{5, kMiB, slice(data, kMiB, kMiB)});
    EXPECT_EQ(text_of(co_await rig.next()), text_of(fss::UploadAck{5, 2 * kMiB}));
    co_await rig.send(fsc::UploadChunk{5, 0, slice(data, 0, kMiB)});
    EXPECT_EQ(text_of(co_await rig.next()), text_of(fss::UploadAck{5, 2 * kMiB}));
    EXPECT_EQ(text_of(co_await ask(rig, 2, op::FinalizeUpload{5}, heard)), text_of(res::UploadFinalized{5}));
    co_await rig.close();
  });
  EXPECT_EQ(read_file(dest), data);
}

TEST(FileTransferEndToEnd, TwentyMiBDownloadPacedByTheViewersCredit) {
  FilePathRig rig;
  const Bytes data = pattern(kTwentyMiB + 12345, 3);
  const fs::path src = rig.safe_root() / "download.bin";
  write_file(src, data);
  const fs::path got_path = rig.viewer_dir() / "download.bin";
  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;
    std::uint64_t granted = 0;
    // Whatever arrives, the agent never sends more than the initial credit plus the grants.
    auto within_credit = [&] { EXPECT_LE(bytes_in(heard.chunks), kInitialCredit + granted); };

    const auto started = co_await ask(rig, 1, op::StartDownload{9, src.string(), {}}, heard);
    const auto* announced = std::get_if<res::DownloadStarted>(&started);
    EXPECT_TRUE(announced) << text_of(started);
    if (announced) EXPECT_EQ(announced->total_size, data.size());

    // Without grants the download stops after the initial credit.
    co_await take_chunks(rig, 9, kInitialCredit / kMiB, heard);
    co_await probe(rig, 2, heard);
    within_credit();
    EXPECT_EQ(heard.chunks.size(), kInitialCredit / kMiB);
    // A grant short of a whole chunk releases nothing; one more byte releases the next chunk.
    co_await rig.send(fsc::DownloadCredit{9, kMiB - 1});
    granted += kMiB - 1;
    co_await probe(rig, 3, heard);
    within_credit();
    co_await rig.send(fsc::DownloadCredit{9, 1});
    granted += 1;
    co_await take_chunks(rig, 9, kInitialCredit / kMiB + 1, heard);
    within_credit();

    // The rest: a grant for each chunk taken, as a viewer does (the grant above stood for the
    // first chunk).
    std::size_t credited = 1;
    while (heard.chunks.empty() || !heard.chunks.back().eof) {
      for (; credited < heard.chunks.size(); ++credited) {
        co_await rig.send(fsc::DownloadCredit{9, heard.chunks[credited].bytes.size()});
        granted += heard.chunks[credited].bytes.size();
      }
      note(heard, co_await rig.next());
      within_credit();
    }
    Bytes got;
    for (const auto& chunk : heard.chunks) {
      EXPECT_EQ(chunk.offset, got.size());
      EXPECT_LE(chunk.bytes.size(), kMiB);
      got.insert(got.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    write_file(got_path, got);
    co_await rig.close();
  });
  EXPECT_EQ(read_file(got_path), data);
}

TEST(FileTransferEndToEnd, UploadsAndDownloadsResumeWhereTheViewerAsks) {
  FilePathRig rig;
  const Bytes whole = pattern(3 * kMiB + 123, 4);
  const fs::path up = rig.safe_root() / "resumed.bin";
  const std::string partial = up.string() + ".partial";
  const fs::path down = rig.safe_root() / "source.bin";
  write_file(down, whole);
  const std::uint64_t size = whole.size();

  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;
    std::uint64_t id = 100;

    struct UploadCase {
      std::string name;
      std::optional<std::uint64_t> partial_bytes;  // the .partial file's length before, none: absent
      std::optional<std::uint64_t> resume_from;
      proto::FileOpResult expected;
    };
    const std::vector<UploadCase> uploads = {
        {"a fresh start truncates a .partial file", 5000, std::nullopt, res::UploadStarted{1, 0}},
        {"resume continues from what the .partial file holds", 5000, 4096, res::UploadStarted{1, 5000}},
        {"resume beyond the .partial file", 5000, 8192,
         res::Error{proto::FileErrorCode::NotFound,
                    partial + ": resume requested at 8192 but file is only 5000 bytes; restart fresh"}},
        {"resume without a .partial file", std::nullopt, 0,
         res::Error{proto::FileErrorCode::NotFound, partial + ": resume requested but .partial missing; restart fresh"}},
    };
    for (const UploadCase& c : uploads) {
      // Each case names itself in its checks: the coroutine may resume on another thread.
      fs::remove(partial);
      if (c.partial_bytes) write_file(partial, slice(whole, 0, *c.partial_bytes));
      const auto answer = co_await ask(rig, ++id, op::StartUpload{1, up.string(), size, kSomeMtime, c.resume_from}, heard);
      EXPECT_EQ(text_of(answer), text_of(c.expected)) << c.name;
    }

    // A resumed upload completes with the rest of the file.
    write_file(partial, slice(whole, 0, 2 * kMiB + 7));
    const auto resumed = co_await ask(rig, ++id, op::StartUpload{2, up.string(), size, kSomeMtime, kMiB}, heard);
    EXPECT_EQ(text_of(resumed), text_of(res::UploadStarted{2, 2 * kMiB + 7}));
    co_await rig.send(fsc::UploadChunk{2, 2 * kMiB + 7, slice(whole, 2 * kMiB + 7, size)});
    while (heard.acks.empty()) note(heard, co_await rig.next());
    EXPECT_EQ(text_of(heard.acks.back()), text_of(fss::UploadAck{2, size}));
    EXPECT_EQ(text_of(co_await ask(rig, ++id, op::FinalizeUpload{2}, heard)), text_of(res::UploadFinalized{2}));
    EXPECT_EQ(read_file(up), whole);

    struct DownloadCase {
      std::string name;
      std::uint64_t from;
      std::optional<res::Error> refused;
    };
    const std::vector<DownloadCase> downloads = {
        {"from the middle of a chunk", 2 * kMiB + 5, std::nullopt},
        {"from the start", 0, std::nullopt},
        {"at the end: one empty last chunk", size, std::nullopt},
        {"beyond the end", size + 1,
         res::Error{proto::FileErrorCode::Other, down.string() + ": resume_from_offset " + std::to_string(size + 1) +
                                                     " > total_size " + std::to_string(size)}},
    };
    std::uint64_t transfer = 10;
    for (const DownloadCase& c : downloads) {
      ++transfer;
      heard.chunks.clear();
      const auto answer = co_await ask(rig, ++id, op::StartDownload{transfer, down.string(), c.from}, heard);
      if (c.refused) {
        EXPECT_EQ(text_of(answer), text_of(*c.refused)) << c.name;
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<res::DownloadStarted>(answer)) << c.name << ": " << text_of(answer);
      while (heard.chunks.empty() || !heard.chunks.back().eof) note(heard, co_await rig.next());
      Bytes got;
      std::uint64_t at = c.from;
      for (const auto& chunk : heard.chunks) {
        EXPECT_EQ(chunk.transfer_id, transfer) << c.name;
        EXPECT_EQ(chunk.offset, at) << c.name;
        at += chunk.bytes.size();
        got.insert(got.end(), chunk.bytes.begin(), chunk.bytes.end());
      }
      EXPECT_TRUE(got == slice(whole, c.from, size)) << c.name;
      if (c.from == size) EXPECT_EQ(heard.chunks.size(), 1u) << c.name;
    }
    co_await rig.close();
  });
}

TEST(FileTransferEndToEnd, CancelStopsADownloadAndDiscardsAnUpload) {
  FilePathRig rig;
  const Bytes data = pattern(kTwentyMiB, 5);
  const fs::path src = rig.safe_root() / "big.bin";
  write_file(src, data);
  const fs::path dest = rig.safe_root() / "abandoned.bin";
  const std::string partial = dest.string() + ".partial";
  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;

    // A download waiting for credit ends on the cancel; later credit releases nothing.
    (void)co_await ask(rig, 1, op::StartDownload{3, src.string(), {}}, heard);
    co_await take_chunks(rig, 3, kInitialCredit / kMiB, heard);
    EXPECT_EQ(text_of(co_await ask(rig, 2, op::CancelTransfer{3}, heard)), text_of(res::Cancelled{3}));
    co_await rig.send(fsc::DownloadCredit{3, kTwentyMiB});
    co_await probe(rig, 3, heard);
    EXPECT_EQ(bytes_in(heard.chunks), kInitialCredit);

    // An upload: its .partial file goes, and chunks after the cancel are not written.
    (void)co_await ask(rig, 4, op::StartUpload{4, dest.string(), 2 * kMiB, kSomeMtime, {}}, heard);
    co_await rig.send(fsc::UploadChunk{4, 0, slice(data, 0, kMiB)});
    while (heard.acks.empty()) note(heard, co_await rig.next());
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(text_of(co_await ask(rig, 5, op::CancelTransfer{4}, heard)), text_of(res::Cancelled{4}));
    EXPECT_FALSE(fs::exists(partial));
    co_await rig.send(fsc::UploadChunk{4, kMiB, slice(data, kMiB, kMiB)});
    co_await probe(rig, 6, heard);
    // Finalizing what was cancelled answers success and puts nothing in place.
    EXPECT_EQ(text_of(co_await ask(rig, 7, op::FinalizeUpload{4}, heard)), text_of(res::UploadFinalized{4}));
    EXPECT_EQ(heard.acks.size(), 1u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dest));
    // A cancel of an id never used is answered all the same.
    EXPECT_EQ(text_of(co_await ask(rig, 8, op::CancelTransfer{999}, heard)), text_of(res::Cancelled{999}));
    co_await rig.close();
  });
}

TEST(FileTransferEndToEnd, ASessionThatBarsFileTransferAnswersForTheAgentAndTouchesNoFile) {
  FilePathRig rig;
  const fs::path src = rig.safe_root() / "kept.bin";
  write_file(src, pattern(1000, 6));
  const fs::path dest = rig.safe_root() / "barred.bin";
  brimvale::testing::run_async([&]() -> awaitable<void> {
    svc::session::SessionPolicy policy;
    policy.allow_file_transfer = false;
    co_await rig.open({.policy = policy});
    Heard heard;
    const std::string refusal =
        text_of(res::Error{proto::FileErrorCode::PermissionDenied, "file transfer disabled by host policy"});
    EXPECT_EQ(text_of(co_await ask(rig, 1, op::StartUpload{1, dest.string(), 3, kSomeMtime, {}}, heard)), refusal);
    EXPECT_EQ(text_of(co_await ask(rig, 2, op::StartDownload{2, src.string(), {}}, heard)), refusal);
    co_await rig.send(fsc::UploadChunk{1, 0, Bytes{'a', 'b', 'c'}});
    co_await rig.send(fsc::DownloadCredit{2, kMiB});
    EXPECT_EQ(text_of(co_await ask(rig, 3, op::ListDir{rig.safe_root().string(), true}, heard)), refusal);
    EXPECT_TRUE(heard.acks.empty());
    EXPECT_TRUE(heard.chunks.empty());
    co_await rig.close();
  });
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
}

// One chunk of 12,575,000 bytes travels to the agent in two pieces: the viewer hears one
// acknowledgement per chunk it sent, never the first piece's as if it were the chunk's. The
// acknowledgements carry the agent's mark, the highest end written, whichever chunk's job
// finished first, so the first already reaches the big chunk's end.
TEST(FileTransferEndToEnd, AChunkTheServiceSplitsIsAcknowledgedOnceThroughItsEnd) {
  FilePathRig rig;
  const fs::path dest = rig.safe_root() / "split.bin";
  const Bytes data = pattern(12'575'000, 3);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    co_await rig.open();
    Heard heard;
    EXPECT_EQ(text_of(co_await ask(rig, 1, op::StartUpload{4, dest.string(), data.size() + 1, kSomeMtime, {}}, heard)),
              text_of(res::UploadStarted{4, 0}));
    co_await rig.send(fsc::UploadChunk{4, 0, data});
    co_await rig.send(fsc::UploadChunk{4, data.size(), Bytes{'!'}});
    while (heard.acks.size() < 2) note(heard, co_await rig.next());
    co_await probe(rig, 2, heard);
    EXPECT_EQ(heard.acks.size(), 2u);
    EXPECT_GE(heard.acks.front().written_through, data.size());
    EXPECT_EQ(heard.acks.back().written_through, data.size() + 1);
    EXPECT_EQ(text_of(co_await ask(rig, 3, op::FinalizeUpload{4}, heard)), text_of(res::UploadFinalized{4}));
    co_await rig.close();
  });
  Bytes expected = data;
  expected.push_back('!');
  EXPECT_TRUE(read_file(dest) == expected);
}

// Whether a log line holding `text` has been written.
bool logged(const log::CaptureLogs& logs, std::string_view text) { return logs.text().find(text) != std::string::npos; }

TEST(FileTransferEndToEnd, AMessageOfTheFrameLimitIsServedAndOneByteMoreEndsTheReader) {
  log::CaptureLogs logs;
  FilePathRig rig;
  const fs::path dest = rig.safe_root() / "edge.bin";
  // A chunk as large as the frame limit allows.
  const std::size_t data_bytes = (svc::session::kFileOpFrameMaxBytes - 4096) / 4 * 3;
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await rig.open();
    Heard heard;
    (void)co_await ask(rig, 1, op::StartUpload{8, dest.string(), 3 + data_bytes, kSomeMtime, {}}, heard);
    // Blanks may follow the message: the frame is exactly as long as the limit allows.
    auto padded = [](std::size_t length) {
      std::string text = proto::peer::encode(fsc::UploadChunk{8, 0, Bytes{'x', 'y', 'z'}});
      text.resize(length, ' ');
      return text;
    };
    co_await rig.send_text(padded(svc::session::kFileOpFrameMaxBytes));
    EXPECT_EQ(text_of(co_await rig.next()), text_of(fss::UploadAck{8, 3}));

    // The largest chunk is more than one agent pipe frame carries: it reaches the agent in
    // pieces, and the viewer hears it written through to its end.
    const std::string largest = proto::peer::encode(fsc::UploadChunk{8, 3, Bytes(data_bytes, 'q')});
    EXPECT_LE(largest.size(), svc::session::kFileOpFrameMaxBytes);
    co_await rig.send_text(largest);
    auto written_through = [&] {
      std::uint64_t most = 0;
      for (const auto& ack : heard.acks) most = std::max(most, ack.written_through);
      return most;
    };
    while (written_through() < 3 + data_bytes) note(heard, co_await rig.next());
    EXPECT_FALSE(logged(logs, "agent_writer: dropping a command the agent pipe cannot carry"));
    co_await probe(rig, 2, heard);
    EXPECT_EQ(text_of(co_await ask(rig, 3, op::FinalizeUpload{8}, heard)), text_of(res::UploadFinalized{8}));

    // One byte more: the reader refuses the frame and ends.
    auto oversize = runtime::spawn(ex, rig.send_text(padded(svc::session::kFileOpFrameMaxBytes + 1)));
    while (!logged(logs, "file-op reader: encrypted recv failed; ending")) co_await asio::post(ex, asio::use_awaitable);
    oversize.abort();
    (void)co_await runtime::failure_of(oversize.join());
    co_await rig.close();
  });
  Bytes expected{'x', 'y', 'z'};
  expected.resize(3 + data_bytes, 'q');
  EXPECT_TRUE(read_file(dest) == expected);
  EXPECT_TRUE(logged(logs, "error=frame exceeds max_len")) << logs.text();
}

// A screen for the agent: once told to, it sends keyframes as fast as the pipe takes them until
// told to stop, then waits for the agent's shutdown.
class FramingHost : public capture_agent::AgentHost {
 public:
  enum class Phase { Wait, Send, Stop };
  void set(Phase phase) {
    {
      std::lock_guard lock(mutex_);
      phase_ = phase;
    }
    changed_.notify_all();
  }
  void run_capture_loop(capture_agent::CaptureCells cells, capture_agent::EventSender events,
                        capture_agent::InputSender) override {
    std::uint64_t pts = 0;
    const Bytes picture(256 * 1024, 0x42);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Shutdown is a flag, not an event: look at it again now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(20),
                          [&] { return phase_ == Phase::Send || cells.cells->capture.shutdown_flag; });
        if (cells.cells->capture.shutdown_flag) return;
        if (phase_ != Phase::Send) continue;
      }
      if (!capture_agent::blocking_send(events, proto::agent_event::Frame{pts += 16'000, true, picture})) return;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Wait;
};

awaitable<void> read_video_forever(FilePathRig& rig) {
  for (;;) (void)co_await rig.viewer().read_frame();
}

TEST(FileTransferEndToEnd, PressureRisesWhileTheViewerLagsAndFallsToZeroWhenItCatchesUp) {
  FilePathRig rig;
  auto screen = std::make_shared<FramingHost>();
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await rig.open({.agent_host = screen});
    // The viewer reads no video: the session's video backlog grows.
    screen->set(FramingHost::Phase::Send);
    Heard heard;
    while (heard.pressure.empty()) note(heard, co_await rig.next());
    EXPECT_GT(heard.pressure.front().level, 0);
    screen->set(FramingHost::Phase::Stop);

    // The viewer catches up with the video: the level falls to zero.
    auto drain = runtime::spawn(ex, read_video_forever(rig));
    for (;;) {
      note(heard, co_await rig.next());
      if (heard.pressure.back().level == 0) break;
    }
    drain.abort();
    (void)co_await runtime::failure_of(drain.join());
    co_await rig.close();
  });
}

}  // namespace
}  // namespace brimvale::file_path_rig
