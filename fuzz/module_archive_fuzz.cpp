// The module archive's entry checks never crash on any bytes, and an archive they accept holds
// only distinct bare names; the name rule itself never accepts a separator, a dot name or a
// control character.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "isolation/module_archive.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mervik::ByteView bytes(data, size);
  check(mervik::isolation::bareEntryName(mervik::asText(bytes)) == plainName(mervik::asText(bytes)));
  auto entries = mervik::isolation::archiveEntries(bytes);
  if (entries) {
    std::set<std::string> seen;
    for (const auto& name : *entries) {
      check(plainName(name));
      check(seen.insert(name).second);
    }
  }
  return 0;
}
