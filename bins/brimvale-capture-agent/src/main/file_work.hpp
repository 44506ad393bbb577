#pragma once
// The file work of one dispatcher run: file operations, upload chunks and download credit,
// over the transfers this run knows of (a registry made new for each run).

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/file_op.hpp"
#include "file_ops/file_op_task.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

class FileWork {
 public:
  virtual ~FileWork() = default;
  // Starts one file operation in a task of its own; its answer goes to `events`. Never waits.
  virtual void start_file_op(proto::FileOpRequest request, EventSender events) = 0;
  // Starts writing one upload chunk in a task of its own; its acknowledgement goes to `events`.
  virtual void start_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset, Bytes bytes,
                                  EventSender events) = 0;
  // Adds download credit to a known download and wakes its pump; anything else is ignored.
  virtual void add_download_credit(std::uint64_t transfer_id, std::uint64_t bytes) = 0;
};

// Makes the file work of one dispatcher run.
using FileWorkFactory = std::function<std::unique_ptr<FileWork>()>;

// The agent's file work: each request and chunk a detached task on `executor`, over a new
// transfer registry.
std::unique_ptr<FileWork> make_agent_file_work(file_ops::FileOpContext context, boost::asio::any_io_executor executor);

}  // namespace brimvale::capture_agent
