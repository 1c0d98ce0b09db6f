#pragma once
// The account's picture for the taskbar badge, as the page sends it: a display name and a
// base64 PNG of exactly 32 by 32 pixels.

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

struct TaskbarAvatar {
  std::string name;  // at most kTaskbarAvatarNameLimit bytes
  Bytes png;         // a 32 by 32 PNG image
  bool operator==(const TaskbarAvatar&) const = default;
};

inline constexpr std::size_t kTaskbarAvatarNameLimit = 512;
inline constexpr std::size_t kTaskbarAvatarTextLimit = 16384;
inline constexpr int kTaskbarAvatarSize = 32;

inline constexpr const char* kTaskbarAvatarTooLarge = "Слишком большой значок аккаунта";
inline constexpr const char* kTaskbarAvatarInvalid = "Некорректный значок аккаунта";

// An empty picture is no avatar (the badge goes). Refuses over-long texts, bad base64 (its own
// error) and anything whose PNG header does not give 32 by 32 pixels.
[[nodiscard]] Result<std::optional<TaskbarAvatar>> parseTaskbarAvatar(std::string_view name, std::string_view pngBase64);

struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};
// The size in a PNG's header (signature and IHDR chunk); nothing when they are not there.
std::optional<PngSize> pngHeaderSize(ByteView png);

}  // namespace mervik
