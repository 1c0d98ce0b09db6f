#pragma once
// The transfers of one file session: which files are moving now (at most one upload, under the
// empty identifier, and one download per file), the downloads the user paused, and the
// progress events of each transfer for the page.
//
// Threads: every member is thread-safe. `mu_` guards the transfer and pause maps; each
// transfer's `eventMu` keeps its progress events from overtaking its final event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/attachment/file.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errTransferBusy;      // "Файл уже передаётся"
extern const Error errDownloadCanceled;  // "Скачивание отменено"

// Where a transfer stands, as the page sees it: "id" (empty for an upload), "name", "bytes",
// "total", "state" ("progress", "finished" or "canceled"), "clientTag" (omitted when empty).
struct AttachmentProgress {
  std::string id;
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string state;
  std::string clientTag;
};

// An event of the file session for the page; empty members are omitted from its JSON.
struct FileEvent {
  std::string type;
  std::string value;
  std::string room;
  std::string status;
  std::optional<AttachmentProgress> transfer;

  // The JSON text: "type", then "value", "room", "status", "transfer" when set.
  std::string json() const;
};

using FileEventSink = std::function<void(const FileEvent&)>;

// One running upload or download. Created by FileTransfers::start, ended by finish.
struct FileTransfer {
  File file;
  std::string tag;  // the page's client tag (uploads only)
  Context ctx = Context::background();  // child of the session's; cancelling aborts the transfer's request
  std::mutex eventMu;
  bool sealed = false;   // every byte has passed: it can no longer be cancelled (under the registry's lock)
  bool stopped = false;  // cancelled by the user (under the registry's lock)
};

class FileTransfers {
 public:
  // Transfers are children of `parent`; events go to `emit` (any thread, never under a lock of
  // the registry other than the transfer's eventMu). Progress events are at most one per
  // `progressInterval` per transfer.
  FileTransfers(Context parent, FileEventSink emit, std::chrono::milliseconds progressInterval);

  // Registers a transfer of `file` (its ID; "" for the upload) and emits "progress" with 0
  // bytes. Fails with errDownloadCanceled for a paused identifier and errTransferBusy when
  // the identifier already moves.
  [[nodiscard]] Result<std::shared_ptr<FileTransfer>> start(const std::string& tag, const File& file);

  // Counts `n` more bytes of `transfer` (`read` holds the running count, `last` the time of
  // its latest progress event). At the file size the transfer is sealed; a transfer already
  // stopped fails with the cancellation instead. Emits progress as described above.
  [[nodiscard]] Result<void> advance(FileTransfer& transfer, std::int64_t& read,
                                     std::chrono::steady_clock::time_point& last, std::size_t n);

  // Unregisters `transfer`, cancels its context and emits "canceled" (stopped by the user) or
  // "finished"; true when the user stopped it.
  bool finish(const std::shared_ptr<FileTransfer>& transfer);

  // Cancels the transfer of `id` ("" = the upload) unless it is unknown or sealed (false).
  // A cancelled download is paused until resume.
  bool cancel(const std::string& id);
  // Unpauses `id`; true when it had been paused.
  bool resume(const std::string& id);
  bool paused(const std::string& id) const;
  bool running(const std::string& id) const;

 private:
  void emitProgress(const FileTransfer& transfer, std::int64_t bytes, const char* state);

  const Context parent_;
  const FileEventSink emit_;
  const std::chrono::milliseconds progressInterval_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileTransfer>> transfers_;
  std::set<std::string> pausedDownloads_;
};

// A request or response body of a transfer: counts its bytes through the registry.
class TransferReader {
 public:
  TransferReader(FileTransfers& owner, std::shared_ptr<FileTransfer> transfer)
      : owner_(owner), transfer_(std::move(transfer)), last_(std::chrono::steady_clock::now()) {}

  // Counts `n` bytes that have just passed.
  [[nodiscard]] Result<void> passed(std::size_t n) { return owner_.advance(*transfer_, read_, last_, n); }
  std::int64_t read() const { return read_; }
  // Starts counting again (a body sent a second time).
  void restart() { read_ = 0; }

 private:
  FileTransfers& owner_;
  std::shared_ptr<FileTransfer> transfer_;
  std::int64_t read_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace mervik
