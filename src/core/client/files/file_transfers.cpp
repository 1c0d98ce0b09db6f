/*
 * Keeps the register of moving files and turns counted bytes into events for the page. A transfer
 * enters the map in start, is counted by advance and leaves it in finish, while cancel and resume
 * may come from other threads in between. The sealed and stopped flags, both under mu_, settle the
 * race between the last byte and a cancel: whichever is set first shuts out the other. Where both
 * locks are needed, eventMu is taken before mu_, and events go out with mu_ released.
 */
#include "core/client/files/file_transfers.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "util/json.hpp"

namespace mervik {

const Error errTransferBusy("Файл уже передаётся");
const Error errDownloadCanceled("Скачивание отменено");

std::string FileEvent::json() const {
  boost::json::object out;
  out["type"] = type;
  if (!value.empty()) out["value"] = value;
  if (!room.empty()) out["room"] = room;
  if (!status.empty()) out["status"] = status;
  if (transfer) {
    boost::json::object t;
    t["id"] = transfer->id;
    t["name"] = transfer->name;
    t["bytes"] = transfer->bytes;
    t["total"] = transfer->total;
    t["state"] = transfer->state;
    if (!transfer->clientTag.empty()) t["clientTag"] = transfer->clientTag;
    out["transfer"] = std::move(t);
  }
  return serializeJson(out);
}

FileTransfers::FileTransfers(Context parent, FileEventSink emit, std::chrono::milliseconds progressInterval)
    : parent_(std::move(parent)), emit_(std::move(emit)), progressInterval_(progressInterval) {}

void FileTransfers::emitProgress(const FileTransfer& transfer, std::int64_t bytes, const char* state) {
  if (!emit_) return;
  FileEvent event;
  event.type = "attachmentTransfer";
  event.transfer = AttachmentProgress{transfer.file.ID, transfer.file.Name, bytes, transfer.file.Size, state,
                                      transfer.tag};
  emit_(event);
}

Result<std::shared_ptr<FileTransfer>> FileTransfers::start(const std::string& tag, const File& file) {
  auto transfer = std::make_shared<FileTransfer>();
  transfer->file = file;
  transfer->tag = tag;
  transfer->ctx = parent_.withCancel();
  // An empty file has no last byte for advance to see, so it is sealed at once and cancel returns
  // false for it.
  transfer->sealed = file.Size == 0;
  {
    std::lock_guard lock(mu_);
    if (!file.ID.empty() && pausedDownloads_.contains(file.ID)) return fail(errDownloadCanceled);
    if (transfers_.contains(file.ID)) return fail(errTransferBusy);
    transfers_[file.ID] = transfer;
  }
  std::lock_guard events(transfer->eventMu);
  emitProgress(*transfer, 0, "progress");
  return transfer;
}

Result<void> FileTransfers::advance(FileTransfer& transfer, std::int64_t& read,
                                    std::chrono::steady_clock::time_point& last, std::size_t n) {
  read += static_cast<std::int64_t>(n);
  const bool complete = read >= transfer.file.Size;
  if (complete) {
    std::lock_guard lock(mu_);
    // cancel sets stopped under mu_ but cancels the context after releasing it, so the context may
    // not have an error yet; errCanceled fills that gap.
    if (transfer.stopped) return fail(transfer.ctx.err().value_or(errCanceled));
    transfer.sealed = true;
  }
  const auto now = std::chrono::steady_clock::now();
  // The last piece skips the interval. With 150 ms, a piece 100 ms after the latest event only
  // raises the count.
  if (!complete && now - last < progressInterval_) return {};
  std::lock_guard events(transfer.eventMu);
  {
    std::lock_guard lock(mu_);
    if (transfer.stopped) return {};
  }
  // finish cancels the context while holding eventMu, so a thread that waited for that lock stops
  // here instead of sending progress after the final event.
  if (transfer.ctx.done()) return {};
  last = now;
  emitProgress(transfer, std::min(read, transfer.file.Size), "progress");
  return {};
}

bool FileTransfers::finish(const std::shared_ptr<FileTransfer>& transfer) {
  std::lock_guard events(transfer->eventMu);
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(transfer->file.ID);
    // The pointer is compared because the same identifier may by now belong to a newer transfer,
    // which must stay registered.
    if (it != transfers_.end() && it->second == transfer) transfers_.erase(it);
    stopped = transfer->stopped;
  }
  transfer->ctx.cancel();
  // "finished" says only that the user did not stop the transfer; a failed one ends with it too.
  emitProgress(*transfer, 0, stopped ? "canceled" : "finished");
  return stopped;
}

bool FileTransfers::cancel(const std::string& id) {
  std::shared_ptr<FileTransfer> transfer;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end() || it->second->sealed) return false;
    transfer = it->second;
    transfer->stopped = true;
    // Pausing under the same lock as stopped makes a new start of this download fail as canceled,
    // not as busy.
    if (!id.empty()) pausedDownloads_.insert(id);
  }
  transfer->ctx.cancel();
  return true;
}

bool FileTransfers::resume(const std::string& id) {
  std::lock_guard lock(mu_);
  return pausedDownloads_.erase(id) > 0;
}

bool FileTransfers::paused(const std::string& id) const {
  std::lock_guard lock(mu_);
  return pausedDownloads_.contains(id);
}

bool FileTransfers::running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return transfers_.contains(id);
}

}  // namespace mervik
