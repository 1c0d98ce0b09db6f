// Base64 decoding never crashes, and whatever decodes re-encodes to the same text (decoding is
// strict, so every accepted text is canonical); encoding any bytes decodes back to them.

#include <cstdlib>

#include "util/base64.hpp"

namespace {

using mervik::Base64Alphabet;
using mervik::Base64Padding;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mervik::ByteView bytes(data, size);
  std::string_view text = mervik::asText(bytes);
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
      auto decoded = mervik::base64Decode(text, alphabet, padding);
      if (decoded) check(mervik::base64Encode(*decoded, alphabet, padding) == text);

      std::string encoded = mervik::base64Encode(bytes, alphabet, padding);
      auto back = mervik::base64Decode(encoded, alphabet, padding);
      check(back.has_value() && *back == mervik::Bytes(bytes.begin(), bytes.end()));
    }
  }
  return 0;
}
