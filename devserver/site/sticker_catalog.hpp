#pragma once
// A stand-in for the outside sticker catalogue as the service's site relays it:
// "/ws/files/catalog-thumbnails/<name>.webp" and "/ws/files/catalog-stickers/<name>.apng" for a
// few generated demo stickers. Names follow the catalogue's pattern
// ("sticker-<letters, digits, hyphens>-v<version>"); anything else, and every unknown name, is
// 404. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "net/web_listener.hpp"

namespace mervik::devserver {

inline constexpr std::string_view kCatalogThumbnails = "/ws/files/catalog-thumbnails/";
inline constexpr std::string_view kCatalogStickers = "/ws/files/catalog-stickers/";

// Whether `name` is a catalogue file name with `suffix` (".webp", ".apng"): at most 128 bytes,
// and before the suffix "sticker-", lower-case letters, digits or hyphens, "-v" and digits.
bool validCatalogName(std::string_view name, std::string_view suffix);

// The demo stickers' names without suffix.
const std::vector<std::string>& catalogStickerNames();

// Whether the path belongs to the catalogue.
bool catalogPath(std::string_view path);
// GET and HEAD of a catalogue path.
WebResponse serveCatalog(const WebRequest& request);

}  // namespace mervik::devserver
