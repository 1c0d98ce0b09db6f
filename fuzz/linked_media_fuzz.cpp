// Outside bytes of the local media routes: a link the page names (validation, catalogue and
// relay mapping), a relay's Cache-Control fields, a relay body's first bytes, and a posted video
// cover. Nothing crashes, and what is accepted keeps the promises the routes rely on.

#include <cstdlib>
#include <string>

#include "core/client/media/linked_media_rules.hpp"
#include "core/client/media/video_cover_check.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  if (validLinkedMediaURL(text)) check(text.size() <= kLinkedMediaURLMaxLength);
  if (auto relay = catalogStickerRelay(text, "https://site.example", "catalog.example")) {
    check(relay->starts_with("https://site.example/ws/files/catalog-"));
    check(relay->find("..") == std::string::npos && relay->find('?') == std::string::npos);
  }
  if (auto path = mediaRelayPath(text, "https://site.example")) {
    check(path->starts_with("media/sticker/") || path->starts_with("media/preview/"));
    check(path->find('/', 14) == std::string::npos && path->find('.') == std::string::npos);
  }

  HttpHeaders headers;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      headers.add("Cache-Control", std::string(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  const bool cacheable = mediaResponseCacheable(headers);
  if (text == "no-store" || text == "max-age=0") check(!cacheable);

  const std::string type = linkedMediaType("image", bytes);
  check(type.empty() || type.starts_with("image/"));
  check(linkedMediaType("video", bytes).empty());

  if (validVideoCover(bytes)) check(size <= kVideoCoverMaxBytes && size >= 3 && data[0] == 0xFF && data[1] == 0xD8);
  return 0;
}
