// Files the server itself puts into the buffer (the demo's attachments): stored, announced and
// delivered exactly as an upload of the same bytes would be.

#include "devserver/files/file_buffer.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

// Takes mu_ twice, to choose an id and to enter the file, and leaves it free while the blob is
// stored and the chat service is called. Failures return before files_ changes or a message is
// posted.
Result<AttachedFile> FileBuffer::deliver(const std::string& senderUserId, const std::string& room, const std::string& name,
                                         const std::string& kind, const std::string& content) {
  if (!validFileName(name)) return fail("the file name is not valid");
  UploadTarget target;
  if (auto refused = chat_.uploadTarget(senderUserId, room, {}, target)) return fail(refused->text);
  if (target.recipients.empty()) return fail("the file would have no recipient");
  AttachedFile file;
  file.kind = kind;
  file.name = name;
  file.size = static_cast<std::int64_t>(content.size());
  file.sha256 = hexEncode(sha256(asBytes(content)));
  {
    std::lock_guard lock(mu_);
    // Twelve random bytes give 24 hex characters; an id already held in files_ is drawn again.
    do {
      file.id = hexEncode(randomBytes(12));
    } while (files_.contains(file.id));
  }
  if (auto stored = blobs_.put(file.id, content); !stored) return fail(stored.error());
  std::set<std::string> notify(target.recipients.begin(), target.recipients.end());
  {
    std::lock_guard lock(mu_);
    BufferedFile f;
    f.file = file;
    f.sender = senderUserId;
    f.room = room;
    f.channelName = target.channelName;
    f.roomName = target.roomName;
    f.direct = target.direct;
    f.pending = notify;
    f.expires = clock_.unixMillis() + kBufferedMillis;
    // Must come before the next line, which moves f away.
    saveLocked(f);
    files_[file.id] = std::move(f);
  }
  chat_.postAttachment(senderUserId, room, file, {}, {});
  // The sender joins the set after pending was copied from it, so they hear of the change but no
  // acknowledgement is awaited from them.
  notify.insert(senderUserId);
  chat_.filesChanged(notify);
  return file;
}

}  // namespace mervik::devserver
