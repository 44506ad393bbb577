#pragma once
// A temporary tree with a safe root, a runtime, a transfer registry and a real event channel;
// file operations run through file_op_task and upload_chunk_task exactly as the dispatcher
// starts them.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "file_ops/file_op_task.hpp"
#include "path_check/path_check.hpp"

namespace brimvale::capture_agent::file_ops::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() : base_(fs::canonical(tmp_.path())), root_(base_ / "root"), outside_(base_ / "outside") {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    environment_.set(std::string(path_check::kSafeRootEnvVar), root_.string());
    environment_.set("XDG_DATA_HOME", (base_ / "data").string());
    environment_.set("HOME", (base_ / "home").string());
    auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(32);
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }

  virtual FileOpContext context() {
    if (!safe_root_) safe_root_ = std::make_shared<path_check::SafeRoot>(environment_);
    FileOpContext c;
    c.safe_root = safe_root_;
    c.unrestricted = unrestricted_;
    c.shutdown = shutdown_;
    c.blocking_pool = &runtime_.blocking_pool();
    c.environment = environment_;
    c.clipboard_paste_root = base_ / "paste-root";
    return c;
  }

  // Runs the request to its answer (the next event on the channel, which must be it).
  proto::FileOpResult run(proto::FileOp op, std::uint64_t request_id = 7) {
    auto ctx = context();
    auto events = *sender_;
    auto registry = registry_;
    auto task = [](proto::FileOpRequest req, AgentEventSender tx, std::shared_ptr<TransferRegistry> reg,
                   FileOpContext c) -> boost::asio::awaitable<void> {
      co_await file_op_task(std::move(req), std::move(tx), std::move(reg), std::move(c));
    };
    runtime_.block_on(
        task(proto::FileOpRequest{request_id, std::move(op)}, std::move(events), std::move(registry), std::move(ctx)));
    auto event = next_event();
    EXPECT_TRUE(event.has_value());
    if (!event) return proto::file_op_result::Unknown{};
    auto* response = std::get_if<proto::agent_event::FileOpResponse>(&*event);
    EXPECT_NE(response, nullptr);
    if (!response) return proto::file_op_result::Unknown{};
    EXPECT_EQ(response->resp.request_id, request_id);
    return response->resp.result;
  }

  // Runs one upload chunk to its end; the acknowledgement, if any, waits on the channel.
  void chunk(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes) {
    runtime_.block_on(
        upload_chunk_task(transfer_id, offset, std::move(bytes), registry_, *sender_, runtime_.blocking_pool()));
  }

  // The next event; none once every sender is gone.
  std::optional<proto::AgentEvent> next_event() {
    auto recv =
        [](runtime::MpscReceiver<proto::AgentEvent>& rx) -> boost::asio::awaitable<std::optional<proto::AgentEvent>> {
      co_return co_await rx.recv();
    };
    return runtime_.block_on(recv(*receiver_));
  }

  // Whether an event waits right now.
  bool event_waiting() { return receiver_->size() > 0; }

  // Drops the test's own sender, so the channel ends when the tasks' senders are gone.
  void drop_sender() { sender_.reset(); }

  // The outbound writer goes away: every later send on the channel fails.
  void drop_receiver() { receiver_.reset(); }

  // Runs a request with nobody left to read its answer.
  void run_unanswered(proto::FileOp op, std::uint64_t request_id = 7) {
    auto task = [](proto::FileOpRequest req, AgentEventSender tx, std::shared_ptr<TransferRegistry> reg,
                   FileOpContext c) -> boost::asio::awaitable<void> {
      co_await file_op_task(std::move(req), std::move(tx), std::move(reg), std::move(c));
    };
    runtime_.block_on(task(proto::FileOpRequest{request_id, std::move(op)}, *sender_, registry_, context()));
  }

  ::brimvale::testing::TempDir tmp_{"brimvale-file-ops"};
  fs::path base_;
  fs::path root_;
  fs::path outside_;
  platform::Environment environment_;
  std::shared_ptr<path_check::SafeRoot> safe_root_;
  std::shared_ptr<std::atomic<bool>> unrestricted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
  runtime::Runtime runtime_{2};
  std::optional<AgentEventSender> sender_;
  std::optional<runtime::MpscReceiver<proto::AgentEvent>> receiver_;
};

template <class T>
const T& as(const proto::FileOpResult& result) {
  if (auto* error = std::get_if<proto::file_op_result::Error>(&result)) {
    ADD_FAILURE() << "error answer: " << error->message;
  }
  static const T empty{};
  auto* value = std::get_if<T>(&result);
  EXPECT_NE(value, nullptr) << "answer variant " << result.index();
  return value ? *value : empty;
}

inline proto::file_op_result::Error error_of(const proto::FileOpResult& result) {
  auto* error = std::get_if<proto::file_op_result::Error>(&result);
  EXPECT_NE(error, nullptr) << "answer variant " << result.index();
  return error ? *error : proto::file_op_result::Error{};
}

}  // namespace brimvale::capture_agent::file_ops::testing
