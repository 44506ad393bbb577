#include "file_ops/transfer_registry.hpp"

#include <limits>

namespace brimvale::capture_agent::file_ops {

void DownloadControl::add_credit(std::uint64_t bytes) noexcept {
  auto current = credit.load(std::memory_order_relaxed);
  for (;;) {
    const auto room = std::numeric_limits<std::uint64_t>::max() - current;
    const auto next = bytes > room ? std::numeric_limits<std::uint64_t>::max() : current + bytes;
    if (credit.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
  }
}

void DownloadControl::spend_credit(std::uint64_t bytes) noexcept {
  auto current = credit.load(std::memory_order_relaxed);
  for (;;) {
    const auto next = bytes > current ? 0 : current - bytes;
    if (credit.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
  }
}

void TransferRegistry::insert(std::uint64_t transfer_id, TransferEntry entry) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(transfer_id, std::move(entry));
  if (inserted) return;
  // A replaced download's pump could never be credited or cancelled again: stop it.
  if (auto* old = std::get_if<DownloadState>(&it->second.state); old && old->control) {
    old->control->cancelled.store(true, std::memory_order_release);
    old->control->wakeup.notify_one();
  }
  it->second = std::move(entry);
}

std::optional<TransferEntry> TransferRegistry::remove(std::uint64_t transfer_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<TransferEntry> entry(std::move(it->second));
  entries_.erase(it);
  return entry;
}

TransferRegistry::FinalizeLookup TransferRegistry::take_upload(std::uint64_t transfer_id) {
  std::lock_guard lock(mutex_);
  FinalizeLookup found;
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return found;
  if (!it->second.is_upload()) {
    found.is_download = true;
    return found;
  }
  found.upload.emplace(std::move(it->second));
  entries_.erase(it);
  return found;
}

void TransferRegistry::remove_download(std::uint64_t transfer_id, const DownloadControl* control) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return;
  auto* download = std::get_if<DownloadState>(&it->second.state);
  if (download && download->control.get() == control) entries_.erase(it);
}

std::optional<std::filesystem::path> TransferRegistry::upload_partial_path(std::uint64_t transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return std::nullopt;
  auto* upload = std::get_if<UploadState>(&it->second.state);
  if (!upload) return std::nullopt;
  return upload->partial;
}

std::optional<std::uint64_t> TransferRegistry::raise_written_through(std::uint64_t transfer_id, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return std::nullopt;
  auto* upload = std::get_if<UploadState>(&it->second.state);
  if (!upload) return std::nullopt;
  if (end > upload->written_through) upload->written_through = end;
  return upload->written_through;
}

void TransferRegistry::grant_download_credit(std::uint64_t transfer_id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return;
  auto* download = std::get_if<DownloadState>(&it->second.state);
  if (!download || !download->control) return;
  download->control->add_credit(bytes);
  download->control->wakeup.notify_one();
}

std::optional<TransferEntry> TransferRegistry::find(std::uint64_t transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(transfer_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brimvale::capture_agent::file_ops
