#include "platform/taskbar_avatar.hpp"

#include <array>

#include "util/base64.hpp"

namespace mervik {

namespace {

unsigned bigEndian32(ByteView bytes, std::size_t at) {
  return (unsigned(bytes[at]) << 24) | (unsigned(bytes[at + 1]) << 16) | (unsigned(bytes[at + 2]) << 8) |
         unsigned(bytes[at + 3]);
}

}  // namespace

std::optional<PngSize> pngHeaderSize(ByteView png) {
  static constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width, height, and the rest of it.
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;
  if (png.size() < kHeaderEnd) return std::nullopt;
  for (std::size_t i = 0; i < kSignature.size(); ++i) {
    if (static_cast<unsigned char>(png[i]) != kSignature[i]) return std::nullopt;
  }
  if (bigEndian32(png, 8) != 13) return std::nullopt;
  if (png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return std::nullopt;
  return PngSize{bigEndian32(png, 16), bigEndian32(png, 20)};
}

Result<std::optional<TaskbarAvatar>> parseTaskbarAvatar(std::string_view name, std::string_view pngBase64) {
  if (pngBase64.empty()) return std::optional<TaskbarAvatar>();
  if (pngBase64.size() > kTaskbarAvatarTextLimit || name.size() > kTaskbarAvatarNameLimit) {
    return fail(kTaskbarAvatarTooLarge);
  }
  auto png = base64Decode(pngBase64);
  if (!png) return fail(png.error());
  const auto size = pngHeaderSize(*png);
  if (!size || size->width != kTaskbarAvatarSize || size->height != kTaskbarAvatarSize) {
    return fail(kTaskbarAvatarInvalid);
  }
  return std::optional<TaskbarAvatar>(TaskbarAvatar{std::string(name), std::move(*png)});
}

}  // namespace mervik
