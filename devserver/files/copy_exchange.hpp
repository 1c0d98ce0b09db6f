#pragma once
// Attachment copies between a user's own devices, under "/ws/files/copies/". A device that
// misses a file the chat shows asks for it (GET, or HEAD to learn only whether any device has
// it); the server forwards the request as "attachmentCopyWanted" to the user's other connected
// devices that exchange copies, and relays the bytes one of them uploads (PUT) to the asker.
//
//   GET  copies/<file id>?room=   200 with the bytes; 404 no device can provide it; 202 still
//                                  looking (ask again later: the request stays open a while)
//   HEAD copies/<file id>?room=   200 a device has it; 404 none has; 202 still looking
//   PUT  copies/<request>?to=     a device's copy for request <request> of device <to>
//
// Devices answer over the chat with "attachmentCopyAvailable" or "declineAttachmentCopy".
// Waits are bounded (kCopyWait, kCheckWait). Thread-safe; never calls the chat service while
// holding its own lock (the chat calls in with its lock held).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devserver/chat/chat_service.hpp"
#include "devserver/chat/chat_types.hpp"
#include "devserver/clock.hpp"
#include "net/web_listener.hpp"

namespace mervik::devserver {

// How long a GET waits for a device's copy, and a HEAD for the devices' answers.
inline constexpr std::chrono::seconds kCopyWait{5};
inline constexpr std::chrono::seconds kCheckWait{2};
// An open request is forgotten after this long.
inline constexpr std::int64_t kCopyRequestMillis = 5 * 60 * 1000;

class CopyExchange {
 public:
  // Both must outlive the exchange; registers itself for the devices' answers.
  CopyExchange(ChatService& chat, Clock& clock);
  ~CopyExchange();

  // Forgets every open request (and wakes the requests waiting for them).
  void reset();

  // A request under "copies/" (`rest` is the path after it) of the caller holding `fileKey`.
  WebResponse handle(const FileCaller& caller, const std::string& fileKey, const std::string& rest,
                     const WebRequest& request);

  // A device's answer to request `request` for device `to`.
  void answer(const std::string& userId, const std::string& type, const std::string& to, const std::string& request);

 private:
  struct Want {
    std::string request;   // 24 hexadecimal characters
    std::string to;        // names the asking device, 24 hexadecimal characters
    std::string userId;
    std::string askerKey;  // the asking connection's file key
    AttachedFile file;
    bool checkOnly = false;
    bool sent = false;      // the event went out; `asked` is known
    std::size_t asked = 0;  // devices it went to
    std::size_t declined = 0;
    bool available = false;            // a device said it has the file
    std::optional<std::string> bytes;  // a device's copy
    std::int64_t expires = 0;
  };

  WebResponse lookup(const FileCaller& caller, const std::string& fileKey, const std::string& fileId,
                     const WebRequest& request);
  WebResponse upload(const FileCaller& caller, const std::string& requestId, const WebRequest& request);
  void pruneLocked();

  ChatService& chat_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Want> wants_;  // by request
  std::uint64_t generation_ = 0;       // counts resets
};

}  // namespace mervik::devserver
