#include "file_ops/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "file_ops/file_op_task.hpp"
#include "file_ops/io_error.hpp"
#include "path_check/nofollow.hpp"

namespace brimvale::capture_agent::file_ops {

namespace res = proto::file_op_result;
using proto::FileErrorCode;

namespace {

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Opens a checked path without following a link and insists on a regular file (a FIFO or a
// device would block or never end); `stat_out`, when given, gets what the descriptor's fstat
// said. Throws system_error.
UniqueFd open_regular_nofollow(const std::filesystem::path& canonical, int flags, unsigned mode = 0,
                               struct stat* stat_out = nullptr) {
  auto fd = path_check::open_nofollow(canonical, flags | O_NONBLOCK, mode);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode)) throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category());
  // Back to blocking reads and writes.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  if (stat_out != nullptr) *stat_out = st;
  return fd;
}

std::filesystem::path partial_of(const std::filesystem::path& canonical_dest) {
  return std::filesystem::path(canonical_dest.string() + ".partial");
}

}  // namespace

proto::FileOpResult start_upload(const PathChecker& checker, TransferRegistry& registry,
                                 const proto::file_op::StartUpload& request) {
  const auto& dest_path = request.dest_path;
  auto checked = checker.check(dest_path, false);
  if (auto* refused = std::get_if<res::Error>(&checked)) return *refused;
  const auto dest = std::get<std::filesystem::path>(std::move(checked));

  // The ".partial" sibling passes the same check: a link planted there that leads outside
  // is refused, and it is never opened through a link either way.
  const auto partial = partial_of(dest);
  const std::string partial_text = dest_path + ".partial";
  auto partial_checked =
      path_check::resolve_file_op_path(partial.string(), false, checker.safe_root, checker.unrestricted);
  if (auto* error = std::get_if<path_check::PathCheckError>(&partial_checked)) {
    return res::Error{FileErrorCode::PermissionDenied, path_check::path_check_message(*error, partial_text)};
  }

  std::uint64_t resume_offset = 0;
  UniqueFd file;
  try {
    if (!request.resume_from_offset) {
      file = open_regular_nofollow(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    } else {
      const auto wanted = *request.resume_from_offset;
      struct stat st {};
      if (path_check::lstat_nofollow(partial, st) != 0) {
        return res::Error{FileErrorCode::NotFound,
                          partial_text + ": resume requested but .partial missing; restart fresh"};
      }
      const auto length = static_cast<std::uint64_t>(st.st_size);
      if (length < wanted) {
        return res::Error{FileErrorCode::NotFound, partial_text + ": resume requested at " + std::to_string(wanted) +
                                                       " but file is only " + std::to_string(length) +
                                                       " bytes; restart fresh"};
      }
      file = open_regular_nofollow(partial, O_WRONLY);
      resume_offset = length;
    }
  } catch (const std::system_error& e) {
    return file_op_error_from_io(IoError::from(e), dest_path);
  }

  registry.insert(request.transfer_id, TransferEntry{dest_path, request.total_size, request.mtime_unix_seconds,
                                                     UploadState{dest, partial, resume_offset}});
  file.reset();
  return res::UploadStarted{request.transfer_id, resume_offset};
}

proto::FileOpResult finalize_upload(TransferRegistry& registry, std::uint64_t transfer_id) {
  auto found = registry.take_upload(transfer_id);
  if (found.is_download)
    return res::Error{FileErrorCode::Other, "transfer " + std::to_string(transfer_id) + " is not an upload"};
  if (!found.upload) {
    BV_LOG_WARN(kLogTarget, "finalize_upload: unknown transfer_id; replying success (likely cancelled)",
                log::field("transfer_id", transfer_id));
    return res::UploadFinalized{transfer_id};
  }
  const auto& upload = std::get<UploadState>(found.upload->state);
  try {
    auto from = path_check::open_parent_nofollow(upload.partial);
    auto to = path_check::open_parent_nofollow(upload.dest);
    if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0) {
      return file_op_error_from_io(IoError::os(errno), found.upload->path);
    }
  } catch (const std::system_error& e) {
    return file_op_error_from_io(IoError::from(e), found.upload->path);
  }
  return res::UploadFinalized{transfer_id};
}

proto::FileOpResult cancel_transfer(TransferRegistry& registry, std::uint64_t transfer_id) {
  if (auto entry = registry.remove(transfer_id)) {
    if (auto* upload = std::get_if<UploadState>(&entry->state)) {
      try {
        auto at = path_check::open_parent_nofollow(upload->partial);
        ::unlinkat(at.parent.get(), at.name.c_str(), 0);
      } catch (const std::system_error&) {
        // The partial file may be gone already; cancelling succeeds regardless.
      }
    } else if (auto& control = std::get<DownloadState>(entry->state).control) {
      control->cancelled.store(true, std::memory_order_release);
      control->wakeup.notify_one();
    }
  }
  return res::Cancelled{transfer_id};
}

DownloadStart start_download(const PathChecker& checker, TransferRegistry& registry,
                             const proto::file_op::StartDownload& request) {
  const auto& src_path = request.src_path;
  auto checked = checker.check(src_path, true);
  if (auto* refused = std::get_if<res::Error>(&checked)) return {*refused, std::nullopt};
  auto source = std::get<std::filesystem::path>(std::move(checked));

  struct stat st {};
  if (int err = path_check::lstat_nofollow(source, st))
    return {file_op_error_from_io(IoError::os(err), src_path), std::nullopt};
  if (!S_ISREG(st.st_mode))
    return {res::Error{FileErrorCode::NotADirectory, src_path + " is not a regular file"}, std::nullopt};
  // Opened here, with the rights of the account the file operations run as, so a file that
  // cannot be read is this answer's error; the pump sends from this very file.
  std::shared_ptr<UniqueFd> file;
  try {
    file = std::make_shared<UniqueFd>(open_regular_nofollow(source, O_RDONLY, 0, &st));
  } catch (const std::system_error& e) {
    return {file_op_error_from_io(IoError::from(e), src_path), std::nullopt};
  }
  const auto total_size = static_cast<std::uint64_t>(st.st_size);
  const auto start = request.resume_from_offset.value_or(0);
  if (start > total_size) {
    return {res::Error{FileErrorCode::Other, src_path + ": resume_from_offset " + std::to_string(start) +
                                                 " > total_size " + std::to_string(total_size)},
            std::nullopt};
  }
  const auto mtime = unix_seconds_or_minus_one(st.st_mtim);
  auto control = std::make_shared<DownloadControl>();
  registry.insert(request.transfer_id, TransferEntry{src_path, total_size, mtime, DownloadState{control}});
  return {res::DownloadStarted{request.transfer_id, total_size, mtime},
          DownloadPumpStart{request.transfer_id, std::move(file), total_size, start, std::move(control)}};
}

boost::asio::awaitable<void> download_pump(DownloadPumpStart start, runtime::MpscSender<proto::AgentEvent> events,
                                           std::shared_ptr<TransferRegistry> registry,
                                           runtime::BlockingPool& blocking_pool,
                                           std::shared_ptr<const std::atomic<bool>> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto id = start.transfer_id;
  auto& control = *start.control;
  auto remove_own = [&] { registry->remove_download(id, start.control.get()); };
  auto stopping = [&] { return shutdown && shutdown->load(std::memory_order_relaxed); };
  // The jobs may outlive an abandoned wait, so they hold their own shares of file and buffer.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kDownloadChunkBytes);

  const std::shared_ptr<UniqueFd> file = std::move(start.file);
  std::uint64_t offset = start.start_offset;
  if (offset > kMaxFileOffset) {
    BV_LOG_WARN(kLogTarget, "download_pump: seek to resume offset failed; aborting transfer",
                log::field("transfer_id", id), log::field("start_offset", offset),
                log::field("error", os_error_text(EINVAL)));
    remove_own();
    co_return;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (control.cancelled.load(std::memory_order_acquire)) {
      BV_LOG_INFO(kLogTarget, "download_pump: cancelled", log::field("transfer_id", id));
      co_return;
    }
    if (stopping() || events.is_closed()) {
      remove_own();
      co_return;
    }
    while (control.credit.load(std::memory_order_acquire) < kDownloadChunkBytes && offset < start.total_size) {
      auto woken = control.wakeup.prepare();
      const auto credit = control.credit.load(std::memory_order_acquire);
      if (credit >= kDownloadChunkBytes || control.cancelled.load(std::memory_order_acquire)) break;
      control.credit_seen_waiting.store(credit, std::memory_order_release);
      control.waiting.notify_one();
      boost::asio::steady_timer interval(executor, kCreditWaitInterval);
      co_await (woken.wait() || interval.async_wait(boost::asio::use_awaitable) || events.closed());
      if (control.cancelled.load(std::memory_order_acquire)) co_return;
      if (stopping() || events.is_closed()) {
        remove_own();
        co_return;
      }
    }
    if (control.cancelled.load(std::memory_order_acquire)) continue;  // logged at the top

    auto read_job = [file, buffer, offset]() -> std::int64_t {
      for (;;) {
        auto n = ::pread(file->get(), buffer->data(), buffer->size(), static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
      }
    };
    const std::int64_t n = co_await blocking_pool.run(std::move(read_job));
    if (n < 0) {
      BV_LOG_WARN(kLogTarget, "download_pump: read failed; aborting transfer", log::field("transfer_id", id),
                  log::field("offset", offset), log::field("error", os_error_text(static_cast<int>(-n))));
      remove_own();
      co_return;
    }
    const auto count = static_cast<std::uint64_t>(n);
    const bool eof = count == 0 || count >= start.total_size - std::min(offset, start.total_size);
    proto::agent_event::FileTransferChunk chunk{id, offset, Bytes(buffer->begin(), buffer->begin() + n), eof};
    proto::AgentEvent event(std::move(chunk));
    if (!co_await events.send(std::move(event))) {
      remove_own();
      co_return;
    }
    control.spend_credit(count);
    offset += count;
    if (eof || offset > kMaxFileOffset) {
      remove_own();
      co_return;
    }
  }
}

std::optional<std::uint64_t> apply_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset, const Bytes& bytes,
                                                TransferRegistry& registry) {
  auto partial = registry.upload_partial_path(transfer_id);
  if (!partial) return std::nullopt;

  UniqueFd file;
  try {
    file = open_regular_nofollow(*partial, O_WRONLY);
  } catch (const std::system_error& e) {
    BV_LOG_WARN(kLogTarget, "apply_upload_chunk: re-open .partial failed", log::field("transfer_id", transfer_id),
                log::field("error", os_error_text(e.code().value())));
    return std::nullopt;
  }
  // The chunk must end within what a file offset can hold; the viewer chose both numbers.
  if (offset > kMaxFileOffset || bytes.size() > kMaxFileOffset - offset) {
    BV_LOG_WARN(kLogTarget, "apply_upload_chunk: seek failed", log::field("transfer_id", transfer_id),
                log::field("offset", offset), log::field("error", os_error_text(EFBIG)));
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      BV_LOG_WARN(kLogTarget, "apply_upload_chunk: write_all failed", log::field("transfer_id", transfer_id),
                  log::field("offset", offset), log::field("error", os_error_text(n < 0 ? errno : EIO)));
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  if (int err = file.close(); err != 0) {
    BV_LOG_WARN(kLogTarget, "apply_upload_chunk: write_all failed", log::field("transfer_id", transfer_id),
                log::field("offset", offset), log::field("error", os_error_text(err)));
    return std::nullopt;
  }
  return registry.raise_written_through(transfer_id, offset + bytes.size());
}

}  // namespace brimvale::capture_agent::file_ops
