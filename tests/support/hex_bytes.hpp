#pragma once
// Hex text to bytes for known-answer tables; a typo in a table fails the test that uses it.

#include <gtest/gtest.h>

#include <string_view>

#include "util/hex.hpp"

namespace mervik::test {

inline Bytes fromHex(std::string_view text) {
  Result<Bytes> bytes = hexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in a test table: " << text;
  return bytes.value_or(Bytes{});
}

}  // namespace mervik::test
