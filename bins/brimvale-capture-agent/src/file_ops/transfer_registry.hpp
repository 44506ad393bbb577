#pragma once
// The agent's live file transfers: one locked map from transfer id to the state of one upload
// or download. Made new by the daemon for each dispatcher and shared (shared_ptr) with the
// dispatcher, every file-operation task, every upload-chunk job and every download pump.
// Thread-safe; the lock is held only for lookups, insertions, removals and credit grants,
// never across file I/O or a queue send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "brimvale/runtime/notify.hpp"

namespace brimvale::capture_agent::file_ops {

// Largest download chunk, and the credit a pump needs before it reads.
inline constexpr std::uint64_t kDownloadChunkBytes = 1024 * 1024;
// Credit of a new download: it pauses after this much without grants.
inline constexpr std::uint64_t kInitialDownloadCredit = 8 * 1024 * 1024;
// Longest single wait of a pump short of credit before it looks at its flags again.
inline constexpr std::chrono::milliseconds kCreditWaitInterval{500};

// Shared by a download's entry and its pump; lives until both let go.
struct DownloadControl {
  std::atomic<std::uint64_t> credit{kInitialDownloadCredit};
  std::atomic<bool> cancelled{false};
  runtime::Notify wakeup;  // notify_one: a wake given while the pump is busy is kept
  // For observers (tests, diagnostics): each time the pump begins a wait for credit it
  // stores the credit it saw, then notifies `waiting` (notify_one).
  std::atomic<std::uint64_t> credit_seen_waiting{0};
  runtime::Notify waiting;

  // Adds `bytes` in one atomic step, stopping at the largest value instead of wrapping.
  void add_credit(std::uint64_t bytes) noexcept;
  // Lowers the credit by `bytes` in one atomic step, stopping at 0.
  void spend_credit(std::uint64_t bytes) noexcept;
};

struct UploadState {
  std::filesystem::path dest;     // canonical destination
  std::filesystem::path partial;  // canonical "<dest>.partial"
  std::uint64_t written_through = 0;
};

struct DownloadState {
  std::shared_ptr<DownloadControl> control;
};

struct TransferEntry {
  std::string path;  // dest_path or src_path as the request gave it
  std::uint64_t total_size = 0;
  std::int64_t mtime_unix_seconds = 0;
  std::variant<UploadState, DownloadState> state;

  bool is_upload() const noexcept { return std::holds_alternative<UploadState>(state); }
};

class TransferRegistry {
 public:
  TransferRegistry() = default;
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // Inserts, replacing an entry with the same id; a replaced download's pump is cancelled.
  void insert(std::uint64_t transfer_id, TransferEntry entry);
  // Takes the entry out, if any.
  std::optional<TransferEntry> remove(std::uint64_t transfer_id);
  // Takes out an upload entry; leaves a download in place. For finalize: the upload, a
  // download's presence (true), or nothing.
  struct FinalizeLookup {
    std::optional<TransferEntry> upload;
    bool is_download = false;
  };
  FinalizeLookup take_upload(std::uint64_t transfer_id);
  // Removes the entry only while it is the download with this control (a pump removes its
  // own entry, never one that has replaced it).
  void remove_download(std::uint64_t transfer_id, const DownloadControl* control);

  // The upload's ".partial" path, or none when the id names no upload.
  std::optional<std::filesystem::path> upload_partial_path(std::uint64_t transfer_id) const;
  // Raises the upload's written-through mark to `end` when higher; the mark, or none when
  // the id names no upload (any longer).
  std::optional<std::uint64_t> raise_written_through(std::uint64_t transfer_id, std::uint64_t end);

  // Adds download credit and wakes the pump; ignores ids that name no download.
  void grant_download_credit(std::uint64_t transfer_id, std::uint64_t bytes);

  // A copy of the entry (tests and diagnostics).
  std::optional<TransferEntry> find(std::uint64_t transfer_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, TransferEntry> entries_;
};

}  // namespace brimvale::capture_agent::file_ops
