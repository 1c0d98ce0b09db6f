#pragma once
// AttachmentCopies: fills the gaps a second device (or a cleared cache) leaves in the files the
// open chat shows, from the user's other devices. For every file of the chat open on this
// connection it keeps a small status for the page ("local", "checking", "available", "paused",
// "unavailable"), fetches small missing files automatically and large ones when the user asks,
// and answers other devices that ask this one for a copy. The server brokers all of it: it
// forwards requests as "attachmentCopyWanted" events and relays the bytes through the file
// buffer's "copies/" path.
//
// Threads: `handle` runs on the read loop's thread, the worker (`run`) and each share on threads
// of their own; every member is thread-safe. `mu_` is never held across disk or network work;
// an evaluation whose entry was reset or replaced meanwhile is discarded (entries are compared
// by identity). At most kMaxShares shares run at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "core/attachment/file.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;

// The statuses of a file's copy, as the page sees them ("" = not yet known).
inline constexpr std::string_view kCopyLocal = "local";
inline constexpr std::string_view kCopyChecking = "checking";
inline constexpr std::string_view kCopyAvailable = "available";
inline constexpr std::string_view kCopyPaused = "paused";
inline constexpr std::string_view kCopyUnavailable = "unavailable";

// Answers to another device's request.
inline constexpr std::string_view kCopyAvailableAnswer = "attachmentCopyAvailable";
inline constexpr std::string_view kCopyDeclineAnswer = "declineAttachmentCopy";

// Missing files up to this size are fetched without the user asking.
inline constexpr std::int64_t kAutomaticCopyBytes = 102400;
// Messages of the open chat whose files are followed.
inline constexpr std::size_t kFollowedMessages = 100;
// Shares that may run at once; further requests are declined at once.
inline constexpr std::size_t kMaxShares = 2;

// Writes an answer command ("type", "to", "request") on the connection the exchange belongs to;
// dropped when that connection is no longer the live one. Called on the read loop's thread and on
// share threads, until run() has returned or the exchange is destroyed.
using CopyAnswerFn = std::function<void(std::string_view type, const std::string& to, const std::string& request)>;

struct AttachmentCopiesOptions {
  // An evaluated file waits this long before its next evaluation; so does a file of the user's
  // own new message before its first.
  std::chrono::milliseconds retryDelay{std::chrono::seconds(60)};
  // The worker looks for due files at least this often.
  std::chrono::milliseconds wakeInterval{std::chrono::seconds(60)};
  // The clock of the due times.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class AttachmentCopies {
 public:
  // The exchange of `session`'s connection; `checkAvailability` is the server's
  // "attachmentCopyChecks". Events go through the session's event callback.
  AttachmentCopies(std::shared_ptr<FileSession> session, CopyAnswerFn respond, bool checkAvailability,
                   AttachmentCopiesOptions options = {});
  // Waits for running shares (they end with the session).
  ~AttachmentCopies();
  AttachmentCopies(const AttachmentCopies&) = delete;
  AttachmentCopies& operator=(const AttachmentCopies&) = delete;

  // Looks at one server event before it is cached and emitted: follows the open chat
  // ("state", "history", "message", "messageDeleted") and answers "attachmentCopyWanted".
  // True when the event is consumed here (then it is neither cached nor emitted).
  bool handle(std::string_view type, std::string_view self, std::string_view chatRoom, std::string_view raw);
  // The event types handle() looks at; the read loop skips the exchange for every other one.
  static bool follows(std::string_view type) {
    return type == "attachmentCopyWanted" || type == "state" || type == "history" || type == "message" ||
           type == "messageDeleted";
  }

  // The worker: evaluates due files on every wake and at least every wakeInterval until the
  // session ends; then waits for running shares.
  void run();
  // One wake of the worker: evaluates every due file once (a file asked for by the user first).
  void evaluateDue();

  // Uploads this device's copy of `file` for request `request` of device `to`; false on any
  // failure.
  bool share(const std::string& to, const std::string& request, const File& file);
  // This device's copy of `file`: the plain copy (exactly its size), else the decrypted one.
  [[nodiscard]] Result<Bytes> copyPayload(const File& file);
  // True when a plain copy of exactly the file's size opens, or the encrypted copy has exactly
  // its size + the format's overhead.
  bool hasAttachmentCopy(const File& file);

  // The new status of `file` in `room` after one evaluation.
  std::string updateCopy(const std::string& room, bool manual, const std::string& previous, const File& file);
  // The status from what the other devices can provide, without fetching.
  std::string checkCopy(const std::string& room, const std::string& id, bool paused, const std::string& status);
  // Fetches `file` from another device through the buffer into the cache, as a download.
  [[nodiscard]] Result<void> restore(const std::string& room, const File& file);

  // The user asked for file `id` (a download resumed): its first entry that is not local is
  // evaluated with the user's consent.
  void resume(const std::string& id);
  // The local copies were cleared: every file is evaluated again from scratch.
  void resetLocalCopies();

  // For tests: the status of the file of message `messageId` (nullopt without an entry), and
  // how many entries there are.
  std::optional<std::string> statusOf(const std::string& messageId) const;
  std::size_t entryCount() const;

 private:
  struct HistoryCopy {
    File file;
    std::chrono::steady_clock::time_point retry{};  // left alone before this; the zero time is due
    std::string status;
    bool manual = false;
  };

  void followState(std::string_view self, std::string_view chatRoom);
  void followChat(std::string_view type, std::string_view raw);
  void answerRequest(std::string_view raw);
  // How a message summary of a chat event is registered.
  enum class Registration {
    Page,        // one of a history page: followed, due at once
    NewMessage,  // a "message" event's own: followed, the user's own waits retryDelay
    Older,       // an "olderMessage": an entry only, not followed in the history
  };
  void registerLocked(const boost::json::object& message, Registration how);
  void forgetLocked();
  void signalWake();
  void startShare(std::string to, std::string request, File file);
  void reapSharesLocked(bool all);

  const std::shared_ptr<FileSession> s_;
  const CopyAnswerFn respond_;
  const bool checkAvailability_;
  const AttachmentCopiesOptions options_;

  std::mutex shareMu_;
  struct Share {
    std::thread thread;
    std::shared_ptr<bool> finished;  // under shareMu_
  };
  std::vector<Share> shares_;
  std::size_t sharing_ = 0;  // running shares (tokens taken), under shareMu_

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;

  mutable std::mutex mu_;
  std::deque<std::string> history_;
  std::string room_;
  std::string self_;
  std::map<std::string, std::shared_ptr<HistoryCopy>> entries_;
};

// A file the exchange can move: a 24-hexadecimal identifier and 0 to 100 MiB.
bool validCopyFile(const File& file);

}  // namespace mervik
