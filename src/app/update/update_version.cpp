/*
 * Packs a three-part version into one integer, so ordering two versions is a plain integer
 * comparison. newerUpdate depends on that and handles text that does not parse itself, without
 * passing an error on.
 */
#include "app/update/update_version.hpp"

#include <vector>

namespace mervik {

const Error errReleaseVersionFormat("expected a release version in X.Y.Z format");
const Error errReleaseVersionInvalid("invalid release version");

namespace {

// A part equal to the canonical decimal of a number up to 65535.
bool parsePart(std::string_view part, std::uint64_t& out) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the range
  // check.
  if (part.empty() || part.size() > 5) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 65535) return false;
  out = value;
  return true;
}

}  // namespace

Result<std::uint64_t> versionNumber(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(errReleaseVersionFormat);
  std::uint64_t number = 0;
  for (auto part : parts) {
    std::uint64_t value = 0;
    if (!parsePart(part, value)) return fail(errReleaseVersionInvalid);
    // For "1.2.3" the number goes 1, 65538, 4295098371.
    number = (number << 16) | value;
  }
  return number;
}

bool newerUpdate(std::string_view candidate, std::string_view current) {
  auto next = versionNumber(candidate);
  if (!next) return false;
  auto now = versionNumber(current);
  // Equal versions are not newer, but an unparsable current version loses to a valid candidate.
  return !now || *now < *next;
}

}  // namespace mervik
