/*
 * Keeps contact pictures in the media cache and answers "getAvatar" commands from it. storeAvatar
 * and cachedAvatar build the entry name with the same avatarMediaKey, and both check the key and
 * the JPEG content, so an entry is tested again when it is read.
 */
#include "core/client/media/avatar_cache.hpp"

#include <algorithm>
#include <cctype>

#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/media_type.hpp"

namespace mervik {

namespace {

constexpr std::size_t kAvatarKeyLength = 24;

// Base64 of kAvatarMaxBytes bytes; a longer text cannot decode to an acceptable picture.
constexpr std::size_t kAvatarMaxBase64 = (kAvatarMaxBytes + 2) / 3 * 4;

// attachmentMediaType looks at the first bytes only, so whole pictures can be passed.
bool isJpeg(ByteView bytes) { return attachmentMediaType(bytes) == "image/jpeg"; }

}  // namespace

bool validAvatarKey(std::string_view key) {
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold.
  return key.size() == kAvatarKeyLength &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string avatarMediaKey(std::string_view folder, std::string_view key) {
  return mediaKey({kAvatarKeyPart, folder, key});
}

bool storeAvatar(MediaCache& cache, std::string_view folder, std::string_view key, std::string_view picture) {
  // The text length is checked first, so an oversized picture is refused before any decoding.
  if (folder.empty() || !validAvatarKey(key) || picture.size() > kAvatarMaxBase64) return false;
  auto decoded = base64Decode(picture);
  // The size is checked again because Base64 length is rounded up: a limit of 10 bytes would allow
  // 16 characters, which can hold 12 bytes.
  if (!decoded || decoded->empty() || decoded->size() > kAvatarMaxBytes || !isJpeg(*decoded)) return false;
  if (auto stored = cache.store(avatarMediaKey(folder, key), *decoded); !stored) {
    logf("Avatar not cached: %s", stored.error().text().c_str());
    return false;
  }
  return true;
}

std::optional<CachedAvatar> cachedAvatar(MediaCache& cache, std::string_view folder, std::string_view command) {
  if (folder.empty()) return std::nullopt;
  auto parsed = parseJson(command);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = parsed->get_object();
  auto type = memberString(object, "type");
  auto to = memberString(object, "to");
  if (!type || *type != "getAvatar" || !to || !validAvatarKey(*to)) return std::nullopt;
  auto picture = cache.read(avatarMediaKey(folder, *to), kAvatarMaxBytes);
  if (!picture || !isJpeg(*picture)) return std::nullopt;
  return CachedAvatar{std::string(*to), base64Encode(*picture)};
}

}  // namespace mervik
