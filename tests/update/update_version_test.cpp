// Release versions: which texts are versions, and their order.

#include <gtest/gtest.h>

#include "app/update/update_version.hpp"

namespace mervik {
namespace {

// A version becomes one number with 16 bits for each part, so 1.6.14 is 1 shifted by 32 plus 6
// shifted by 16 plus 14, and 65536 would spill into the next part. The wrong count of parts is a
// format error, a bad part an invalid version: "1..6.14" has four parts, while "1..14" has three
// with an empty one.
TEST(UpdateVersion, ParsesOnlyCanonicalThreePartVersions) {
  struct Case {
    const char* text;
    const Error* error;  // nullptr: valid
    std::uint64_t number;
  };
  const Case cases[] = {
      {"1.6.14", nullptr, (1ULL << 32) + (6ULL << 16) + 14},
      {"0.0.0", nullptr, 0},
      {"65535.65535.65535", nullptr, (65535ULL << 32) + (65535ULL << 16) + 65535},
      {"1.6", &errReleaseVersionFormat, 0},
      {"1.6.14.2", &errReleaseVersionFormat, 0},
      {"", &errReleaseVersionFormat, 0},
      {"1..6.14", &errReleaseVersionFormat, 0},
      {"1.06.14", &errReleaseVersionInvalid, 0},
      {"01.6.14", &errReleaseVersionInvalid, 0},
      {"1.6.+14", &errReleaseVersionInvalid, 0},
      {"1.6.-1", &errReleaseVersionInvalid, 0},
      {"1.6.65536", &errReleaseVersionInvalid, 0},
      {"1.6.100000", &errReleaseVersionInvalid, 0},
      {"1.6. 14", &errReleaseVersionInvalid, 0},
      {"1.6.14 ", &errReleaseVersionInvalid, 0},
      {"1..14", &errReleaseVersionInvalid, 0},
      {"1.6.x", &errReleaseVersionInvalid, 0},
      {"1.6.1e1", &errReleaseVersionInvalid, 0},
  };
  for (const auto& c : cases) {
    auto number = versionNumber(c.text);
    if (!c.error) {
      ASSERT_TRUE(number.has_value()) << c.text << ": " << number.error().text();
      EXPECT_EQ(*number, c.number) << c.text;
    } else {
      ASSERT_FALSE(number.has_value()) << c.text;
      EXPECT_TRUE(number.error().sameAs(*c.error)) << c.text << ": " << number.error().text();
    }
  }
}

// Parts compare as numbers: 1.10.0 is newer than 1.9.9, though as text it would sort first. A
// candidate that does not parse is never newer, so "1.0.01" loses to 1.0.0. A current version that
// does not parse is older than every valid candidate, so such a build can still be updated.
TEST(UpdateVersion, NewerComparesNumbersAndTrustsOnlyValidCandidates) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},   {"1.9.9", "1.10.0", false}, {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},   {"0.9.0", "1.0.0", false},  {"2.0.0", "1.65535.65535", true},
      {"1.0.0", "broken", true},   {"1.0.0", "", true},        {"", "1.0.0", false},
      {"1.0.01", "1.0.0", false},  {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerUpdate(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace mervik
