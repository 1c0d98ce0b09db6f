/*
 * Serves a small fixed set of generated stickers over HTTP, each as a WebP thumbnail and an APNG
 * animation. The request path picks the kind by its prefix, the rest must pass the name check, and
 * the result is looked up in one of two tables built from a single list on first use. These tables
 * are function-local statics that don't change once built, so concurrent requests read them
 * without a lock.
 */
#include "devserver/site/sticker_catalog.hpp"

#include <map>

#include "devserver/demo/media_samples.hpp"

namespace mervik::devserver {

namespace {

struct CatalogSticker {
  std::string name;
  Rgb color;
};

const std::vector<CatalogSticker>& stickers() {
  static const std::vector<CatalogSticker> list = {
      // The page lists these as four packs of three.
      {"sticker-mervik-sun-v1", {255, 196, 64}},
      {"sticker-mervik-heart-v1", {235, 72, 96}},
      {"sticker-mervik-wave-v2", {72, 160, 240}},
      {"sticker-mervik-cat-v1", {214, 145, 172}},
      {"sticker-mervik-dog-v1", {197, 204, 131}},
      {"sticker-mervik-fox-v1", {255, 158, 113}},
      {"sticker-mervik-leaf-v1", {144, 189, 180}},
      {"sticker-mervik-rain-v1", {143, 170, 201}},
      {"sticker-mervik-snow-v1", {169, 175, 228}},
      {"sticker-mervik-ok-v1", {166, 187, 192}},
      {"sticker-mervik-no-v1", {223, 179, 158}},
      {"sticker-mervik-party-v3", {189, 157, 210}},
  };
  return list;
}

// std::less<> lets find() take the string_view cut from the path without building a std::string.
struct CatalogFiles {
  std::map<std::string, std::string, std::less<>> thumbnails;  // file name → bytes
  std::map<std::string, std::string, std::less<>> animations;
};

// Made on first use: a few milliseconds of work nobody pays for who never asks.
const CatalogFiles& files() {
  static const CatalogFiles made = [] {
    CatalogFiles f;
    for (const auto& s : stickers()) {
      f.thumbnails[s.name + ".webp"] = sampleWebp(96, s.color);
      f.animations[s.name + ".apng"] = sampleApng(128, 8, s.color);
    }
    return f;
  }();
  return made;
}

WebResponse notFound() { return WebResponse::text(404, "no such catalogue file\n"); }

}  // namespace

// Works inwards from both ends: "sticker-mervik-sun-v1.webp" loses its suffix, then "sticker-",
// leaving "mervik-sun-v1", where the last "-v" is at 10 and splits it into "mervik-sun" and "1".
bool validCatalogName(std::string_view name, std::string_view suffix) {
  if (name.size() > 128 || name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  constexpr std::string_view kStart = "sticker-";
  if (!stem.starts_with(kStart)) return false;
  stem.remove_prefix(kStart.size());
  // "<middle>-v<digits>", the middle non-empty and made of [a-z0-9-].
  const auto v = stem.rfind("-v");
  // "sticker--v1" leaves "-v1" with the mark at 0, so the middle is empty; "sun-v" has it at 3 of
  // 5 characters, so there are no digits.
  if (v == std::string_view::npos || v == 0 || v + 2 >= stem.size()) return false;
  for (char c : stem.substr(0, v)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  for (char c : stem.substr(v + 2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const std::vector<std::string>& catalogStickerNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& s : stickers()) n.push_back(s.name);
    return n;
  }();
  return names;
}

bool catalogPath(std::string_view path) { return path.starts_with(kCatalogThumbnails) || path.starts_with(kCatalogStickers); }

WebResponse serveCatalog(const WebRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return WebResponse::text(405, "method not allowed\n");
  const std::string_view path = request.path;
  const bool thumbnail = path.starts_with(kCatalogThumbnails);
  // Expects a path that catalogPath() accepted: one without the thumbnail prefix is cut by the
  // sticker prefix's length without a check.
  const std::string_view name = path.substr(thumbnail ? kCatalogThumbnails.size() : kCatalogStickers.size());
  const std::string_view suffix = thumbnail ? ".webp" : ".apng";
  // Checked before files() so that a malformed name doesn't trigger building the pictures.
  if (!validCatalogName(name, suffix)) return notFound();
  const auto& table = thumbnail ? files().thumbnails : files().animations;
  auto it = table.find(name);
  if (it == table.end()) return notFound();
  WebResponse r;
  r.headers.set("Content-Type", thumbnail ? "image/webp" : "image/apng");
  r.headers.set("Cache-Control", "public, max-age=86400");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = it->second;
  return r;
}

}  // namespace mervik::devserver
