#pragma once
// A QR code encoder (ISO/IEC 18004) for the two-factor setup picture: byte mode, error
// correction level M, versions 1 to 20 (up to 666 bytes), the mask with the lowest penalty.

#include <cstdint>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

class QrCode {
 public:
  // Encodes `data` in the smallest version that holds it; fails when it is too long.
  [[nodiscard]] static Result<QrCode> encode(ByteView data);

  int version() const { return version_; }
  int size() const { return size_; }  // modules per side: 17 + 4 × version
  int mask() const { return mask_; }
  // True for a dark module; x is the column, y the row, both from the top left.
  bool dark(int x, int y) const { return modules_[static_cast<std::size_t>(y * size_ + x)]; }

 private:
  QrCode(int version);
  void setFunction(int x, int y, bool isDark);
  void drawFunctionPatterns();
  void drawFinder(int cx, int cy);
  void drawAlignment(int cx, int cy);
  void drawFormatBits(int mask);
  void drawVersion();
  void drawCodewords(const std::vector<std::uint8_t>& codewords);
  void applyMask(int mask);
  long penalty() const;

  int version_;
  int size_;
  int mask_ = 0;
  std::vector<bool> modules_;
  std::vector<bool> isFunction_;
};

// Reed–Solomon error-correction codewords over GF(256) with the QR polynomial (0x11D):
// `eccLength` codewords for `data`.
std::vector<std::uint8_t> reedSolomonEcc(const std::vector<std::uint8_t>& data, int eccLength);
// The 15 format bits (BCH-protected, masked) for level M and `mask`.
int qrFormatBitsM(int mask);

// A greyscale PNG of `code`: `scale` pixels per module and a four-module white border.
[[nodiscard]] Result<Bytes> renderQrPng(const QrCode& code, int scale = 6);

}  // namespace mervik::devserver
