#pragma once
// Contact avatars kept in the media cache, per account: the pictures that "avatar" events
// bring are stored, and a later "getAvatar" command for a stored picture is answered locally
// instead of asking the server again. Only JPEG pictures of at most kAvatarMaxBytes bytes under
// 24-hexadecimal-character avatar keys are ever kept or answered.

#include <optional>
#include <string>
#include <string_view>

#include "core/client/media/media_cache.hpp"

namespace mervik {

// Avatar keys are 12 bytes written as 24 hexadecimal characters (either case).
bool validAvatarKey(std::string_view key);

// The media cache entry of the avatar `key` of the account whose attachment folder is `folder`.
std::string avatarMediaKey(std::string_view folder, std::string_view key);

// Stores the avatar `picture` (standard Base64 of a JPEG) under `key` for the account whose
// attachment folder is `folder`. Ignores (returns false) an empty folder, an invalid key, a
// picture that is not valid Base64, decodes to more than kAvatarMaxBytes bytes or is not a
// JPEG by its content, and a failed write; true when the picture was stored. Takes the cache's
// own lock (callers may hold the client lock).
bool storeAvatar(MediaCache& cache, std::string_view folder, std::string_view key, std::string_view picture);

// The locally answerable avatar of a "getAvatar" command.
struct CachedAvatar {
  std::string key;
  std::string picture;  // standard Base64 of the JPEG
};

// For the command {"type":"getAvatar","to": key} with a valid key whose cached entry (at most
// kAvatarMaxBytes bytes) is a JPEG: that key and picture. Nothing for any other command, an
// empty folder, a missing entry or one that is not a JPEG, so the command goes to the server.
std::optional<CachedAvatar> cachedAvatar(MediaCache& cache, std::string_view folder, std::string_view command);

}  // namespace mervik
