// The Steam client's key/value text as the game detection reads it: any bytes are parsed or
// refused without crashing, and an accepted document written out again (every backslash and
// quote escaped) parses to the same entries.

#include <cstdlib>
#include <string>

#include "core/steam/key_values.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write(const std::vector<mervik::KeyValue>& entries, std::string& out) {
  for (const auto& entry : entries) {
    out += quote(entry.key);
    if (entry.block) {
      out += " {\n";
      write(entry.children, out);
      out += "}\n";
    } else {
      out += "\t" + quote(entry.text) + "\n";
    }
  }
}

bool same(const std::vector<mervik::KeyValue>& a, const std::vector<mervik::KeyValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].block != b[i].block || a[i].text != b[i].text) return false;
    if (!same(a[i].children, b[i].children)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mervik::KeyValueLimits limits;
  limits.maxDepth = 8;
  auto entries = mervik::parseKeyValues(text, limits);
  if (!entries) return 0;
  std::string again;
  write(*entries, again);
  limits.maxBytes = again.size();
  auto reread = mervik::parseKeyValues(again, limits);
  check(reread.has_value());
  check(same(*entries, *reread));
  (void)mervik::keyValuePairs(*entries);
  return 0;
}
