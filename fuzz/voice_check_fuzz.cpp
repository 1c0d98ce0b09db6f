// The Ogg Opus walk never crashes or reads past its input, and its answer does not depend on how
// the stream is cut into reads: the bytes in memory, one byte a read and pieces of a size taken
// from the input all give the same result.

#include <algorithm>
#include <cstdlib>

#include "core/attachment/voice_check.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validInPieces(mervik::ByteView bytes, std::size_t piece) {
  std::size_t pos = 0;
  const mervik::ByteReader read = [&](std::span<std::uint8_t> out) -> mervik::Result<std::size_t> {
    const std::size_t n = std::min({out.size(), piece, bytes.size() - pos});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  };
  return mervik::ValidVoice(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mervik::ByteView bytes(data, size);
  const bool valid = mervik::ValidVoice(bytes);
  check(validInPieces(bytes, 1) == valid);
  const std::size_t piece = size > 0 ? 1 + (data[size - 1] % 97) * 53 : 1;
  check(validInPieces(bytes, piece) == valid);
  return 0;
}
