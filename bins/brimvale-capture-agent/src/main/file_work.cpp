#include "main/file_work.hpp"

#include <utility>

#include "brimvale/runtime/spawn.hpp"

namespace brimvale::capture_agent {
namespace {

class AgentFileWork : public FileWork {
 public:
  AgentFileWork(file_ops::FileOpContext context, boost::asio::any_io_executor executor)
      : context_(std::move(context)), executor_(std::move(executor)) {}

  void start_file_op(proto::FileOpRequest request, EventSender events) override {
    // Detached: nothing waits for the answer; the task holds its own references.
    runtime::spawn(executor_, file_ops::file_op_task(std::move(request), std::move(events), registry_, context_));
  }
  void start_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes, EventSender events) override {
    runtime::spawn(executor_, file_ops::upload_chunk_task(transfer_id, offset, std::move(bytes), registry_,
                                                          std::move(events), *context_.blocking_pool));
  }
  void add_download_credit(std::uint64_t transfer_id, std::uint64_t bytes) override {
    registry_->grant_download_credit(transfer_id, bytes);
  }

 private:
  file_ops::FileOpContext context_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<file_ops::TransferRegistry> registry_ = std::make_shared<file_ops::TransferRegistry>();
};

}  // namespace

std::unique_ptr<FileWork> make_agent_file_work(file_ops::FileOpContext context, boost::asio::any_io_executor executor) {
  return std::make_unique<AgentFileWork>(std::move(context), std::move(executor));
}

}  // namespace brimvale::capture_agent
