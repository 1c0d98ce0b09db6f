#include "core/attachment/names.hpp"

#include <cstdint>
#include <optional>

#include "core/attachment/file.hpp"

namespace mervik {
namespace {

// The code point of the UTF-8 sequence at `text[pos]`, advancing `pos` past it; nullopt for an
// ill-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  std::uint8_t low = 0x80;  // the allowed range of the second byte
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  pos += length;
  return cp;
}

bool isControl(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// Unicode white space (the White_Space property), which trimming removes.
bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

struct TextScan {
  bool valid = true;     // well-formed UTF-8
  bool control = false;  // holds a control character
  bool blank = true;     // nothing but white space (or nothing)
};

TextScan scan(std::string_view text) {
  TextScan out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = nextCodePoint(text, pos);
    if (!cp) {
      out.valid = false;
      return out;
    }
    if (isControl(*cp)) out.control = true;
    if (!isSpace(*cp)) out.blank = false;
  }
  return out;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.size() > kFileNameMaxBytes) return false;
  if (name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  const TextScan text = scan(name);
  return text.valid && !text.control && !text.blank;
}

bool ValidVoiceReply(std::string_view text) {
  if (text.size() > kVoiceReplyMaxBytes) return false;
  const TextScan result = scan(text);
  return result.valid && !result.control;
}

}  // namespace mervik
