// The copy check shared by downloads, upload replies and copies from the user's other devices.

#include "core/attachment/file.hpp"
#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {

bool validAttachmentCopy(ByteView bytes, const File& file) {
  if (file.Size < 0 || bytes.size() != static_cast<std::uint64_t>(file.Size)) return false;
  // A digest pins the exact bytes, so the content rules add nothing.
  if (!file.SHA256.empty()) return hexEncode(sha256(bytes)) == file.SHA256;
  if (file.Kind == kKindImage) return validImageAttachment(bytes);
  if (file.Kind == kKindVoice) return ValidVoice(bytes);
  return true;
}

}  // namespace mervik
