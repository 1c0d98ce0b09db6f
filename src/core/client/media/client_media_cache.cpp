// The Client's side of the media cache: its size and clearing for the page, and the avatars it
// keeps per account.

#include <boost/json/object.hpp>

#include "core/client/media/avatar_cache.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "util/json.hpp"

namespace mervik {

Result<std::uint64_t> Client::MediaCacheSize() { return mediaCache_.size(); }

Result<void> Client::ClearMediaCache() { return mediaCache_.clear(); }

void Client::storeAvatarLocked(std::string_view key, std::string_view picture) {
  if (!files_.live()) return;
  (void)storeAvatar(mediaCache_, files_.live()->directory().string(), key, picture);  // a bad picture is just not kept
}

std::optional<std::string> Client::cachedAvatarLocked(std::string_view command) {
  if (!files_.live()) return std::nullopt;
  auto avatar = cachedAvatar(mediaCache_, files_.live()->directory().string(), command);
  if (!avatar) return std::nullopt;
  boost::json::object event{{"type", "avatar"}, {"key", avatar->key}, {"image", avatar->picture}};
  return serializeJson(event);
}

}  // namespace mervik
