#pragma once
// The key/value text format of the Steam client's files (registry.vdf, libraryfolders.vdf,
// appmanifest_<id>.acf): quoted keys followed by a quoted text or a braced block of further
// entries, "//" comments to the end of the line, an optional "[$CONDITION]" after an entry.
// The files come from another program and may be damaged or hostile: the reader bounds size and
// depth and refuses anything malformed or cut short as a whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace mervik {

// One entry: a text value, or (block) the entries inside its braces, in file order.
struct KeyValue {
  std::string key;
  std::string text;
  bool block = false;
  std::vector<KeyValue> children;
};

// Steam's files stay far below these.
struct KeyValueLimits {
  std::size_t maxBytes = 2 * 1024 * 1024;
  std::size_t maxDepth = 32;
  // Entries in all (a library's app list or the registry's "Apps" hold thousands).
  std::size_t maxEntries = 200000;
};

// The top-level entries of `text` (a leading UTF-8 byte-order mark is skipped). Keys and values
// are unescaped: "\\" gives one backslash and "\"" a quote; any other backslash stays with the
// character after it. Raw line breaks inside quotes, unquoted words, unbalanced braces, a block
// without a key and input that ends inside an entry are errors.
[[nodiscard]] Result<std::vector<KeyValue>> parseKeyValues(std::string_view text, const KeyValueLimits& limits = {});

// parseKeyValues of the file at `path`; a file over `limits.maxBytes` is refused unread.
[[nodiscard]] Result<std::vector<KeyValue>> readKeyValueFile(const std::filesystem::path& path,
                                                             const KeyValueLimits& limits = {});

// Every (key, text) pair at any depth in file order; blocks give none themselves.
std::vector<std::pair<std::string, std::string>> keyValuePairs(const std::vector<KeyValue>& entries);

// The first entry of `entries` whose key equals `key` ignoring ASCII case; nullptr when none.
const KeyValue* findKey(const std::vector<KeyValue>& entries, std::string_view key);

// The entry at `path` (one key per level, matched as findKey does); nullptr when any is missing
// or a level on the way is not a block.
const KeyValue* findPath(const std::vector<KeyValue>& entries, std::initializer_list<std::string_view> path);

// ASCII case-insensitive equality (Steam's own key lookups ignore case).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace mervik
