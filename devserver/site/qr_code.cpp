/*
 * Turns bytes into a finished grid of QR modules. encode() picks a version, packs the bits into
 * codewords, adds Reed–Solomon codewords block by block and interleaves the blocks. The grid is
 * two parallel arrays: modules_ holds the colours and isFunction_ marks the fixed modules.
 * Function patterns must be drawn before the codewords, because drawCodewords() and applyMask()
 * pass over marked modules. Last, eight masks are tried and the one with the lowest penalty()
 * stays.
 */
#include "devserver/site/qr_code.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace mervik::devserver {

namespace {

constexpr int kMaxVersion = 20;
// Level M, indexed by version.
constexpr std::array<int, kMaxVersion + 1> kEccPerBlock = {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26,
                                                            30, 22, 22, 24, 24, 28, 28, 26, 26, 26};
// Entry 0 is filler so that the version is the index. Both tables have to grow together with
// kMaxVersion.
constexpr std::array<int, kMaxVersion + 1> kBlocks = {-1, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16};

// Counts the modules left for codewords: the whole square less every fixed pattern. Version 2
// gives 384 - 25 = 359, which is 44 codewords and 7 spare modules.
int rawDataModules(int version) {
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int numAlign = version / 7 + 2;
    // Alignment patterns lying on a timing line share five modules with it, so a plain 25 per
    // pattern would subtract those twice.
    result -= (25 * numAlign - 10) * numAlign - 55;
    // Two copies of the 18 version bits, see drawVersion().
    if (version >= 7) result -= 36;
  }
  return result;
}

// The division drops the spare modules. Version 1 has 208 / 8 = 26 codewords, of which 10 are
// error correction, leaving 16.
int dataCodewords(int version) {
  return rawDataModules(version) / 8 - kEccPerBlock[static_cast<std::size_t>(version)] * kBlocks[static_cast<std::size_t>(version)];
}

// Returns the centre coordinates in ascending order, used for both axes. Version 7 has size 45 and
// step 16: 38 and then 22 are inserted after the leading 6, giving 6, 22, 38.
std::vector<int> alignmentPositions(int version) {
  if (version == 1) return {};
  const int size = 17 + 4 * version;
  const int numAlign = version / 7 + 2;
  const int step = (version * 4 + numAlign * 2 + 1) / (numAlign * 2 - 2) * 2;
  std::vector<int> result{6};
  for (int pos = size - 7; static_cast<int>(result.size()) < numAlign; pos -= step) result.insert(result.begin() + 1, pos);
  return result;
}

// Multiplies in GF(256) bit by bit from the top of y. Whenever the shift would carry into bit 8,
// XOR with 0x11D clears it, so z stays below 256.
std::uint8_t gfMultiply(std::uint8_t x, std::uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<std::uint8_t>(z);
}

// Builds the product of (x - 2^i) for i from 0 to degree - 1, highest power first, with the
// leading 1 left out. Degree 2 gives {3, 2}, meaning x² + 3x + 2. The degree must be at least 1,
// since back() needs an element.
std::vector<std::uint8_t> rsDivisor(int degree) {
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree));
  result.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (std::size_t j = 0; j < result.size(); ++j) {
      result[j] = gfMultiply(result[j], root);
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = gfMultiply(root, 0x02);
  }
  return result;
}

bool bit(long value, int i) { return ((value >> i) & 1) != 0; }

}  // namespace

// Polynomial long division: result is the running remainder, shifted by one codeword per data
// byte. What remains after the last byte is the error correction.
std::vector<std::uint8_t> reedSolomonEcc(const std::vector<std::uint8_t>& data, int eccLength) {
  const auto divisor = rsDivisor(eccLength);
  std::vector<std::uint8_t> result(divisor.size());
  for (std::uint8_t b : data) {
    const std::uint8_t factor = b ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= gfMultiply(divisor[i], factor);
  }
  return result;
}

int qrFormatBitsM(int mask) {
  const int data = (0 << 3) | mask;  // level M is 00
  int rem = data;
  // Ten steps of division by the degree-10 generator leave the check bits in rem. For mask 0 both
  // data and rem are 0, so the function returns the XOR constant 0x5412 itself.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

QrCode::QrCode(int version)
    : version_(version),
      size_(17 + 4 * version),
      modules_(static_cast<std::size_t>(size_ * size_)),
      isFunction_(static_cast<std::size_t>(size_ * size_)) {}

Result<QrCode> QrCode::encode(ByteView data) {
  int version = 1;
  for (;; ++version) {
    if (version > kMaxVersion) return fail("the text is too long for a QR code");
    const int countBits = version <= 9 ? 8 : 16;
    // The four bits are the mode, followed by the length field and the data. Version 1 holds 128
    // bits, so 14 bytes fit (124 bits) and 15 do not (132).
    if (4 + countBits + 8 * static_cast<long>(data.size()) <= dataCodewords(version) * 8) break;
  }
  const int countBits = version <= 9 ? 8 : 16;
  const int capacityBits = dataCodewords(version) * 8;

  std::vector<bool> bits;
  auto append = [&bits](long value, int length) {
    for (int i = length - 1; i >= 0; --i) bits.push_back(bit(value, i));
  };
  append(0x4, 4);  // byte mode
  append(static_cast<long>(data.size()), countBits);
  for (std::uint8_t b : data) append(b, 8);
  // The terminator is cut short if the capacity ends first. In version 1, 14 bytes use 124 bits
  // and the four zeros fill it exactly.
  append(0, std::min(4, capacityBits - static_cast<int>(bits.size())));
  append(0, (8 - static_cast<int>(bits.size() % 8)) % 8);
  // The XOR flips the pad byte between 0xEC and 0x11 until the capacity is full.
  for (std::uint8_t pad = 0xEC; static_cast<int>(bits.size()) < capacityBits; pad ^= 0xEC ^ 0x11) append(pad, 8);

  std::vector<std::uint8_t> codewords(bits.size() / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) codewords[i >> 3] |= static_cast<std::uint8_t>(1 << (7 - (i & 7)));
  }

  // Split into blocks, add error correction, interleave.
  const int numBlocks = kBlocks[static_cast<std::size_t>(version)];
  const int eccLength = kEccPerBlock[static_cast<std::size_t>(version)];
  const int rawCodewords = rawDataModules(version) / 8;
  // Blocks differ by at most one data codeword, the short ones first. Version 8 has 242 codewords
  // in 4 blocks: 242 % 4 = 2, so two blocks carry 38 data codewords and two carry 39, each with 22
  // for correction.
  const int numShortBlocks = numBlocks - rawCodewords % numBlocks;
  const int shortBlockLength = rawCodewords / numBlocks;
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0, k = 0; i < numBlocks; ++i) {
    const int length = shortBlockLength - eccLength + (i < numShortBlocks ? 0 : 1);
    std::vector<std::uint8_t> block(codewords.begin() + k, codewords.begin() + k + length);
    k += length;
    const auto ecc = reedSolomonEcc(block, eccLength);
    // A placeholder that gives all blocks the same length, so the error correction lines up by
    // index. The interleaving below leaves it out.
    if (i < numShortBlocks) block.push_back(0);
    block.insert(block.end(), ecc.begin(), ecc.end());
    blocks.push_back(std::move(block));
  }
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < blocks[0].size(); ++i) {
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      if (i != static_cast<std::size_t>(shortBlockLength - eccLength) || j >= static_cast<std::size_t>(numShortBlocks)) {
        all.push_back(blocks[j][i]);
      }
    }
  }

  QrCode code(version);
  code.drawFunctionPatterns();
  code.drawCodewords(all);
  long best = -1;
  int bestMask = 0;
  for (int mask = 0; mask < 8; ++mask) {
    code.applyMask(mask);
    // Format bits must be drawn before scoring, because penalty() counts them too. On equal scores
    // the lower mask number stays.
    code.drawFormatBits(mask);
    const long score = code.penalty();
    if (best < 0 || score < best) {
      best = score;
      bestMask = mask;
    }
    code.applyMask(mask);  // masks are their own inverse
  }
  code.mask_ = bestMask;
  code.applyMask(bestMask);
  code.drawFormatBits(bestMask);
  return code;
}

void QrCode::setFunction(int x, int y, bool isDark) {
  const auto i = static_cast<std::size_t>(y * size_ + x);
  modules_[i] = isDark;
  isFunction_[i] = true;
}

// Draws and reserves everything that is not data. The timing lines come first and run the full
// length; the finders then overwrite their ends.
void QrCode::drawFunctionPatterns() {
  for (int i = 0; i < size_; ++i) {
    setFunction(6, i, i % 2 == 0);
    setFunction(i, 6, i % 2 == 0);
  }
  drawFinder(3, 3);
  drawFinder(size_ - 4, 3);
  drawFinder(3, size_ - 4);
  const auto positions = alignmentPositions(version_);
  const auto n = positions.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Three corners of the alignment grid fall on finders; the bottom right one does not and is
      // drawn.
      const bool overlapsFinder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
      if (!overlapsFinder) drawAlignment(positions[i], positions[j]);
    }
  }
  drawFormatBits(0);  // reserves the area; the real bits come with the mask
  drawVersion();
}

void QrCode::drawFinder(int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const int dist = std::max(std::abs(dx), std::abs(dy));
      const int x = cx + dx;
      const int y = cy + dy;
      // The 9×9 area includes the light separator at distance 4. Part of it lies outside the grid
      // at each corner, hence the range check.
      if (x >= 0 && x < size_ && y >= 0 && y < size_) setFunction(x, y, dist != 2 && dist != 4);
    }
  }
}

void QrCode::drawAlignment(int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }
}

void QrCode::drawFormatBits(int mask) {
  const int bits = qrFormatBitsM(mask);
  for (int i = 0; i <= 5; ++i) setFunction(8, i, bit(bits, i));
  // Row 6, and column 6 below, belong to the timing lines, so the first copy of the format bits
  // steps over them.
  setFunction(8, 7, bit(bits, 6));
  setFunction(8, 8, bit(bits, 7));
  setFunction(7, 8, bit(bits, 8));
  for (int i = 9; i < 15; ++i) setFunction(14 - i, 8, bit(bits, i));
  for (int i = 0; i < 8; ++i) setFunction(size_ - 1 - i, 8, bit(bits, i));
  for (int i = 8; i < 15; ++i) setFunction(8, size_ - 15 + i, bit(bits, i));
  // This module is dark whatever the mask and is not one of the 15 format bits.
  setFunction(8, size_ - 8, true);
}

void QrCode::drawVersion() {
  if (version_ < 7) return;
  long rem = version_;
  // Twelve division steps give the check bits under the six version bits. Version 7 leaves 0xC94,
  // so bits becomes 0x7C94; it is drawn twice, mirrored across the diagonal.
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  const long bits = (static_cast<long>(version_) << 12) | rem;
  for (int i = 0; i < 18; ++i) {
    const bool b = bit(bits, i);
    const int a = size_ - 11 + i % 3;
    const int c = i / 3;
    setFunction(a, c, b);
    setFunction(c, a, b);
  }
}

void QrCode::drawCodewords(const std::vector<std::uint8_t>& codewords) {
  std::size_t i = 0;
  for (int right = size_ - 1; right >= 1; right -= 2) {
    // Column 6 is the vertical timing line; stepping over it keeps the remaining columns in pairs.
    if (right == 6) right = 5;
    for (int vert = 0; vert < size_; ++vert) {
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        // The first pair goes up and the direction then alternates. It still does after the skip:
        // right = 8 goes up and right = 5 goes down.
        const bool upward = ((right + 1) & 2) == 0;
        const int y = upward ? size_ - 1 - vert : vert;
        const auto index = static_cast<std::size_t>(y * size_ + x);
        // Spare modules past the last codeword stay light here, but applyMask() can still invert
        // them.
        if (!isFunction_[index] && i < codewords.size() * 8) {
          modules_[index] = bit(codewords[i >> 3], 7 - static_cast<int>(i & 7));
          ++i;
        }
      }
    }
  }
}

void QrCode::applyMask(int mask) {
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      bool invert = false;
      switch (mask) {
        case 0: invert = (x + y) % 2 == 0; break;
        case 1: invert = y % 2 == 0; break;
        case 2: invert = x % 3 == 0; break;
        case 3: invert = (x + y) % 3 == 0; break;
        case 4: invert = (x / 3 + y / 2) % 2 == 0; break;
        case 5: invert = x * y % 2 + x * y % 3 == 0; break;
        case 6: invert = (x * y % 2 + x * y % 3) % 2 == 0; break;
        default: invert = ((x + y) % 2 + x * y % 3) % 2 == 0; break;
      }
      const auto index = static_cast<std::size_t>(y * size_ + x);
      if (!isFunction_[index] && invert) modules_[index] = !modules_[index];
    }
  }
}

long QrCode::penalty() const {
  long score = 0;
  auto at = [this](int x, int y) { return dark(x, y); };
  // Runs of five or more modules of one colour, in rows and columns.
  for (int pass = 0; pass < 2; ++pass) {
    for (int a = 0; a < size_; ++a) {
      int run = 1;
      for (int b = 1; b < size_; ++b) {
        const bool same = pass == 0 ? at(b, a) == at(b - 1, a) : at(a, b) == at(a, b - 1);
        if (same) {
          ++run;
        } else {
          // A run of 5 costs 3 points and each further module one more, so 7 cost 5.
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
      }
      if (run >= 5) score += 3 + (run - 5);
    }
  }
  // 2×2 blocks of one colour.
  for (int y = 0; y + 1 < size_; ++y) {
    for (int x = 0; x + 1 < size_; ++x) {
      const bool c = at(x, y);
      // Overlapping squares each count: a 3×3 area of one colour holds four of them and costs 12.
      if (c == at(x + 1, y) && c == at(x, y + 1) && c == at(x + 1, y + 1)) score += 3;
    }
  }
  // Finder-like patterns 1:1:3:1:1 with four light modules on one side.
  static constexpr std::array<bool, 11> kPatternA = {true, false, true, true, true, false, true, false, false, false, false};
  static constexpr std::array<bool, 11> kPatternB = {false, false, false, false, true, false, true, true, true, false, true};
  for (int pass = 0; pass < 2; ++pass) {
    for (int a = 0; a < size_; ++a) {
      for (int b = 0; b + 11 <= size_; ++b) {
        bool matchA = true;
        bool matchB = true;
        for (int k = 0; k < 11; ++k) {
          const bool m = pass == 0 ? at(b + k, a) : at(a, b + k);
          matchA = matchA && m == kPatternA[static_cast<std::size_t>(k)];
          matchB = matchB && m == kPatternB[static_cast<std::size_t>(k)];
        }
        if (matchA) score += 40;
        if (matchB) score += 40;
      }
    }
  }
  // Balance of dark and light.
  long darkCount = 0;
  for (bool m : modules_) darkCount += m ? 1 : 0;
  const long total = static_cast<long>(size_) * size_;
  const long darkPerMille = darkCount * 1000 / total;
  // Ten points for each full 5% away from an even split: 56% dark is 560 per mille, and 60 / 50 =
  // 1 step.
  score += 10 * (std::labs(darkPerMille - 500) / 50);
  return score;
}

}  // namespace mervik::devserver
