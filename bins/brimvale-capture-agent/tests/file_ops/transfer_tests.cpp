#include <sys/stat.h>

#include <numeric>

#include <gtest/gtest.h>

#include "brimvale/logging/logging.hpp"
#include "fixture.hpp"

namespace brimvale::capture_agent::file_ops::testing {
namespace {

namespace op = proto::file_op;
namespace res = proto::file_op_result;
namespace ev = proto::agent_event;
using proto::FileErrorCode;

constexpr std::uint64_t kMiB = 1024 * 1024;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 4096) & 0xFF);
  return bytes;
}

Bytes slice(const Bytes& all, std::uint64_t offset, std::uint64_t size) {
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset),
               all.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  write_text(path, std::string(bytes.begin(), bytes.end()));
}

class Transfers : public FileOpsTest {
 protected:
  std::optional<std::uint64_t> ack() {
    if (!event_waiting()) return std::nullopt;
    auto event = next_event();
    auto* a = std::get_if<ev::FileTransferAck>(&*event);
    EXPECT_NE(a, nullptr);
    return a ? std::optional(a->written_through) : std::nullopt;
  }

  ev::FileTransferChunk download_chunk() {
    auto event = next_event();
    EXPECT_TRUE(event.has_value());
    if (!event) return {};
    auto* chunk = std::get_if<ev::FileTransferChunk>(&*event);
    EXPECT_NE(chunk, nullptr) << "event variant " << event->index();
    return chunk ? *chunk : ev::FileTransferChunk{};
  }

  std::shared_ptr<DownloadControl> control_of(std::uint64_t id) {
    auto entry = registry_->find(id);
    if (!entry || entry->is_upload()) return nullptr;
    return std::get<DownloadState>(entry->state).control;
  }

  // Waits until the pump has begun a wait for credit having seen exactly `credit`.
  void pump_waits_with(DownloadControl& control, std::uint64_t credit) {
    auto wait = [](DownloadControl& c, std::uint64_t expected) -> boost::asio::awaitable<void> {
      for (;;) {
        co_await c.waiting.notified();
        if (c.credit_seen_waiting.load() == expected) co_return;
      }
    };
    runtime_.block_on(wait(control, credit));
  }

  // Drops the test's sender and reads what the remaining tasks still send until they end.
  std::vector<proto::AgentEvent> rest_after_tasks_end() {
    drop_sender();
    std::vector<proto::AgentEvent> rest;
    while (auto event = next_event()) rest.push_back(std::move(*event));
    return rest;
  }
};

TEST_F(Transfers, UploadOutOfOrderWithResume) {
  const auto data = pattern(20 * kMiB, 3);
  const auto dest = (root_ / "big.bin").string();
  auto started = as<res::UploadStarted>(run(op::StartUpload{1, dest, data.size(), 1'700'000'000, std::nullopt}));
  EXPECT_EQ(started.resume_offset, 0u);

  // The second chunk lands first: both acknowledgements carry the highest end.
  chunk(1, kMiB, slice(data, kMiB, kMiB));
  EXPECT_EQ(ack(), 2 * kMiB);
  chunk(1, 0, slice(data, 0, kMiB));
  EXPECT_EQ(ack(), 2 * kMiB);
  for (std::uint64_t i = 9; i >= 2; --i) {
    chunk(1, i * kMiB, slice(data, i * kMiB, kMiB));
    EXPECT_EQ(ack(), 10 * kMiB);
  }

  // The agent forgets the upload; the viewer resumes from what the .partial file holds.
  registry_ = std::make_shared<TransferRegistry>();
  auto resumed = as<res::UploadStarted>(run(op::StartUpload{1, dest, data.size(), 1'700'000'000, 10 * kMiB}));
  EXPECT_EQ(resumed.resume_offset, 10 * kMiB);
  for (std::uint64_t i = 10; i < 20; ++i) {
    chunk(1, i * kMiB, slice(data, i * kMiB, kMiB));
    EXPECT_EQ(ack(), (i + 1) * kMiB);
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(as<res::UploadFinalized>(run(op::FinalizeUpload{1})).transfer_id, 1u);
  EXPECT_FALSE(fs::exists(dest + ".partial"));
  const auto written = read_text(dest);
  EXPECT_TRUE(written == std::string(data.begin(), data.end()));
  EXPECT_EQ(registry_->size(), 0u);

  // A second finalize is answered with success and a warning.
  log::CaptureLogs logs;
  EXPECT_EQ(as<res::UploadFinalized>(run(op::FinalizeUpload{1})).transfer_id, 1u);
  EXPECT_NE(logs.text().find("finalize_upload: unknown transfer_id; replying success (likely cancelled)"),
            std::string::npos);
}

TEST_F(Transfers, ResumeTable) {
  const auto dest = (root_ / "r.bin").string();
  const auto partial = dest + ".partial";
  struct Case {
    std::optional<std::uint64_t> partial_size;  // none: no .partial file
    std::optional<std::uint64_t> resume_from;
    proto::FileOpResult expected;
    std::uint64_t size_after;
  };
  const Case cases[] = {
      {5000, std::nullopt, res::UploadStarted{2, 0}, 0},
      {std::nullopt, 0,
       res::Error{FileErrorCode::NotFound, partial + ": resume requested but .partial missing; restart fresh"}, 0},
      {5000, 4096, res::UploadStarted{2, 5000}, 5000},
      {5000, 5000, res::UploadStarted{2, 5000}, 5000},
      {5000, 8192,
       res::Error{FileErrorCode::NotFound,
                  partial + ": resume requested at 8192 but file is only 5000 bytes; restart fresh"},
       5000},
  };
  for (const auto& c : cases) {
    fs::remove(partial);
    if (c.partial_size) write_bytes(partial, pattern(*c.partial_size, 1));
    EXPECT_EQ(run(op::StartUpload{2, dest, 10000, 0, c.resume_from}), c.expected);
    if (c.partial_size || std::holds_alternative<res::UploadStarted>(c.expected)) {
      EXPECT_EQ(fs::file_size(partial), c.size_after);
    }
  }
}

TEST_F(Transfers, ChunksThatCannotBeAppliedAreNotAcknowledged) {
  const auto dest = (root_ / "c.bin").string();
  as<res::UploadStarted>(run(op::StartUpload{3, dest, 100, 0, std::nullopt}));
  // A download's entry without a pump, so that no chunk of it shares the channel.
  registry_->insert(4, TransferEntry{"src.bin", 10, 0, DownloadState{std::make_shared<DownloadControl>()}});
  chunk(4, 0, Bytes{1});  // names a download
  EXPECT_FALSE(event_waiting());

  chunk(99, 0, Bytes{1, 2, 3});  // no such transfer
  EXPECT_FALSE(event_waiting());
  log::CaptureLogs logs;
  chunk(3, std::numeric_limits<std::uint64_t>::max() - 1, Bytes{1, 2, 3});  // would pass the largest offset
  EXPECT_FALSE(event_waiting());
  EXPECT_NE(logs.text().find("apply_upload_chunk: seek failed"), std::string::npos);
  EXPECT_TRUE(registry_->find(3).has_value());

  chunk(3, 10, Bytes{});  // empty: nothing written, still acknowledged
  EXPECT_EQ(ack(), 10u);
  chunk(3, 20, Bytes{7, 7});  // beyond the end: the gap reads as zeros
  EXPECT_EQ(ack(), 22u);
  EXPECT_EQ(read_text(dest + ".partial"), std::string(20, '\0') + "\x07\x07");
}

TEST_F(Transfers, FinalizeAndCancel) {
  registry_->insert(8, TransferEntry{"src.bin", 10, 0, DownloadState{std::make_shared<DownloadControl>()}});
  EXPECT_EQ(run(op::FinalizeUpload{8}),
            (proto::FileOpResult(res::Error{FileErrorCode::Other, "transfer 8 is not an upload"})));

  const auto dest = (root_ / "cancelled.bin").string();
  as<res::UploadStarted>(run(op::StartUpload{9, dest, 100, 0, std::nullopt}));
  EXPECT_TRUE(fs::exists(dest + ".partial"));
  EXPECT_EQ(as<res::Cancelled>(run(op::CancelTransfer{9})).transfer_id, 9u);
  EXPECT_FALSE(fs::exists(dest + ".partial"));
  chunk(9, 0, Bytes{1});
  EXPECT_FALSE(event_waiting());
  EXPECT_FALSE(fs::exists(dest + ".partial"));
  EXPECT_EQ(as<res::Cancelled>(run(op::CancelTransfer{12345})).transfer_id, 12345u);
}

TEST_F(Transfers, UploadPathsAreCheckedAndLinksNotFollowed) {
  write_text(outside_ / "victim", "precious");
  const auto dest = (root_ / "u.bin").string();
  fs::create_symlink(outside_ / "victim", dest + ".partial");
  EXPECT_EQ(run(op::StartUpload{5, dest, 1, 0, std::nullopt}),
            (proto::FileOpResult(res::Error{FileErrorCode::PermissionDenied,
                                            dest + ".partial: path is outside the configured safe-root"})));
  EXPECT_EQ(
      run(op::StartUpload{5, (outside_ / "x").string(), 1, 0, std::nullopt}),
      (proto::FileOpResult(res::Error{FileErrorCode::PermissionDenied,
                                      (outside_ / "x").string() + ": path is outside the configured safe-root"})));
  EXPECT_EQ(read_text(outside_ / "victim"), "precious");

  // A link planted in place of the upload's folder after the start is not followed.
  fs::create_directories(root_ / "up");
  const auto swapped = (root_ / "up" / "x.bin").string();
  as<res::UploadStarted>(run(op::StartUpload{6, swapped, 3, 0, std::nullopt}));
  fs::rename(root_ / "up", root_ / "up-real");
  fs::create_directory_symlink(outside_, root_ / "up");
  write_text(outside_ / "x.bin.partial", "");
  log::CaptureLogs logs;
  chunk(6, 0, Bytes{'a', 'b', 'c'});
  EXPECT_FALSE(event_waiting());
  EXPECT_EQ(read_text(outside_ / "x.bin.partial"), "");
  EXPECT_NE(logs.text().find("apply_upload_chunk: re-open .partial failed"), std::string::npos);
}

TEST_F(Transfers, DownloadPacedByCredit) {
  const auto data = pattern(20 * kMiB + 12345, 9);
  write_bytes(root_ / "big.bin", data);
  const auto src = (root_ / "big.bin").string();
  auto started = as<res::DownloadStarted>(run(op::StartDownload{5, src, std::nullopt}));
  EXPECT_EQ(started.total_size, data.size());
  EXPECT_GT(started.mtime_unix_seconds, 0);
  auto control = control_of(5);
  ASSERT_TRUE(control);

  Bytes received;
  for (std::uint64_t i = 0; i < 8; ++i) {
    auto chunk = download_chunk();
    EXPECT_EQ(chunk.transfer_id, 5u);
    EXPECT_EQ(chunk.offset, i * kMiB);
    EXPECT_EQ(chunk.bytes.size(), kMiB);
    EXPECT_FALSE(chunk.eof);
    received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  pump_waits_with(*control, 0);
  registry_->grant_download_credit(5, kMiB - 1);
  pump_waits_with(*control, kMiB - 1);
  EXPECT_FALSE(event_waiting());
  registry_->grant_download_credit(5, 1);
  auto ninth = download_chunk();
  EXPECT_EQ(ninth.offset, 8 * kMiB);
  received.insert(received.end(), ninth.bytes.begin(), ninth.bytes.end());

  registry_->grant_download_credit(5, std::numeric_limits<std::uint64_t>::max());  // saturates, never wraps
  for (;;) {
    auto chunk = download_chunk();
    EXPECT_EQ(chunk.offset, received.size());
    received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (chunk.eof) break;
  }
  EXPECT_TRUE(received == data);
  EXPECT_TRUE(rest_after_tasks_end().empty());
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(Transfers, DownloadNeedsAWholeChunkOfCreditForTheTail) {
  const auto data = pattern(8 * kMiB + 300 * 1024, 4);
  write_bytes(root_ / "tail.bin", data);
  as<res::DownloadStarted>(run(op::StartDownload{6, (root_ / "tail.bin").string(), std::nullopt}));
  auto control = control_of(6);
  for (int i = 0; i < 8; ++i) download_chunk();
  registry_->grant_download_credit(6, 512 * 1024);
  pump_waits_with(*control, 512 * 1024);
  EXPECT_FALSE(event_waiting());
  registry_->grant_download_credit(6, 512 * 1024);
  auto last = download_chunk();
  EXPECT_EQ(last.offset, 8 * kMiB);
  EXPECT_EQ(last.bytes.size(), 300u * 1024);
  EXPECT_TRUE(last.eof);
}

TEST_F(Transfers, DownloadStartTable) {
  write_bytes(root_ / "ten.bin", pattern(10, 1));
  write_bytes(root_ / "empty.bin", {});
  fs::create_directories(root_ / "folder");
  const auto ten = (root_ / "ten.bin").string();
  const auto folder = (root_ / "folder").string();
  EXPECT_EQ(run(op::StartDownload{1, ten, 11}),
            (proto::FileOpResult(res::Error{FileErrorCode::Other, ten + ": resume_from_offset 11 > total_size 10"})));
  EXPECT_EQ(run(op::StartDownload{1, folder, std::nullopt}),
            (proto::FileOpResult(res::Error{FileErrorCode::NotADirectory, folder + " is not a regular file"})));
  EXPECT_EQ(run(op::StartDownload{1, (outside_).string(), std::nullopt}),
            (proto::FileOpResult(res::Error{FileErrorCode::PermissionDenied,
                                            outside_.string() + ": path is outside the configured safe-root"})));

  // At the file's end: one empty chunk marked eof; an empty file likewise.
  as<res::DownloadStarted>(run(op::StartDownload{2, ten, 10}));
  EXPECT_EQ(download_chunk(), (ev::FileTransferChunk{2, 10, {}, true}));
  as<res::DownloadStarted>(run(op::StartDownload{3, (root_ / "empty.bin").string(), std::nullopt}));
  EXPECT_EQ(download_chunk(), (ev::FileTransferChunk{3, 0, {}, true}));
  as<res::DownloadStarted>(run(op::StartDownload{4, ten, 4}));
  EXPECT_EQ(download_chunk(), (ev::FileTransferChunk{4, 4, slice(pattern(10, 1), 4, 6), true}));
  EXPECT_TRUE(rest_after_tasks_end().empty());
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(Transfers, DownloadResumesAtAnOffset) {
  const auto data = pattern(20 * kMiB, 6);
  write_bytes(root_ / "big.bin", data);
  const std::uint64_t from = 12 * kMiB + 5;
  as<res::DownloadStarted>(run(op::StartDownload{3, (root_ / "big.bin").string(), from}));
  Bytes received;
  for (;;) {
    auto chunk = download_chunk();
    EXPECT_EQ(chunk.offset, from + received.size());
    received.insert(received.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (chunk.eof) break;
  }
  EXPECT_TRUE(received == slice(data, from, data.size() - from));
  EXPECT_TRUE(rest_after_tasks_end().empty());
}

TEST_F(Transfers, WithTheOutboundWriterGoneNothingIsSentAndNothingLingers) {
  const auto dest = (root_ / "gone.bin").string();
  as<res::UploadStarted>(run(op::StartUpload{1, dest, 3, 0, std::nullopt}));
  write_bytes(root_ / "src.bin", pattern(10, 1));
  drop_receiver();
  chunk(1, 0, Bytes{'a', 'b', 'c'});  // written; its acknowledgement is dropped
  EXPECT_EQ(read_text(dest + ".partial"), "abc");

  log::CaptureLogs logs;
  run_unanswered(op::StartDownload{2, (root_ / "src.bin").string(), std::nullopt}, 41);
  EXPECT_NE(logs.text().find("could not send FileOpResponse to service (outbound closed)"), std::string::npos);
  EXPECT_NE(logs.text().find("request_id=41"), std::string::npos);
  EXPECT_FALSE(registry_->find(2).has_value());  // no pump was started for it
}

TEST_F(Transfers, DownloadOfAFileBeforeTheEpoch) {
  write_bytes(root_ / "old.bin", pattern(3, 1));
  const struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "old.bin").c_str(), times, 0), 0);
  EXPECT_EQ(as<res::DownloadStarted>(run(op::StartDownload{1, (root_ / "old.bin").string(), std::nullopt}))
                .mtime_unix_seconds,
            -1);
}

TEST_F(Transfers, CancelWhileWaitingForCreditStopsThePumpSilently) {
  write_bytes(root_ / "big.bin", pattern(9 * kMiB, 5));
  as<res::DownloadStarted>(run(op::StartDownload{7, (root_ / "big.bin").string(), std::nullopt}));
  auto control = control_of(7);
  for (int i = 0; i < 8; ++i) download_chunk();
  pump_waits_with(*control, 0);
  log::CaptureLogs logs;
  EXPECT_EQ(as<res::Cancelled>(run(op::CancelTransfer{7})).transfer_id, 7u);
  EXPECT_TRUE(rest_after_tasks_end().empty());
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_EQ(logs.text().find("download_pump: cancelled"), std::string::npos);
}

TEST_F(Transfers, ADownloadReplacedUnderItsIdStopsItsPump) {
  write_bytes(root_ / "big.bin", pattern(9 * kMiB, 5));
  write_bytes(root_ / "small.bin", pattern(10, 1));
  as<res::DownloadStarted>(run(op::StartDownload{7, (root_ / "big.bin").string(), std::nullopt}));
  auto first = control_of(7);
  for (int i = 0; i < 8; ++i) download_chunk();
  pump_waits_with(*first, 0);
  as<res::DownloadStarted>(run(op::StartDownload{7, (root_ / "small.bin").string(), std::nullopt}));
  EXPECT_EQ(download_chunk(), (ev::FileTransferChunk{7, 0, pattern(10, 1), true}));
  EXPECT_TRUE(rest_after_tasks_end().empty());  // both pumps have ended
  EXPECT_TRUE(first->cancelled.load());
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(Transfers, ShutdownStopsAWaitingPump) {
  write_bytes(root_ / "big.bin", pattern(9 * kMiB, 5));
  as<res::DownloadStarted>(run(op::StartDownload{7, (root_ / "big.bin").string(), std::nullopt}));
  auto control = control_of(7);
  for (int i = 0; i < 8; ++i) download_chunk();
  pump_waits_with(*control, 0);
  shutdown_->store(true);
  registry_->grant_download_credit(7, 10 * kMiB);  // wakes it; it must still stop
  EXPECT_TRUE(rest_after_tasks_end().empty());
  EXPECT_EQ(registry_->size(), 0u);
}

}  // namespace
}  // namespace brimvale::capture_agent::file_ops::testing
