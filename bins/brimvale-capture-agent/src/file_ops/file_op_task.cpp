#include "file_ops/file_op_task.hpp"

namespace brimvale::capture_agent::file_ops {

boost::asio::awaitable<void> file_op_task(proto::FileOpRequest request, AgentEventSender events,
                                          std::shared_ptr<TransferRegistry> registry, FileOpContext context) {
  (void)registry;
  (void)context;
  proto::FileOpResponse resp{request.request_id,
                             proto::file_op_result::Error{proto::FileErrorCode::Other, "not yet available"}};
  co_await events.send(proto::AgentEvent(proto::agent_event::FileOpResponse{std::move(resp)}));
}

boost::asio::awaitable<void> upload_chunk_task(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes,
                                               std::shared_ptr<TransferRegistry> registry, AgentEventSender events,
                                               runtime::BlockingPool& blocking_pool) {
  (void)transfer_id;
  (void)offset;
  (void)bytes;
  (void)registry;
  (void)events;
  (void)blocking_pool;
  co_return;
}

}  // namespace brimvale::capture_agent::file_ops
