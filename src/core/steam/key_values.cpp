/*
 * Turns key/value text into a tree of entries by recursive descent, and offers a flat listing and
 * case-insensitive lookups over that tree. Text from memory or from a file passes the same size
 * check and loses its byte-order mark, then one Reader walks it once from front to back. Position,
 * line and entry count are shared by all nesting levels, and the first error discards everything
 * read so far.
 */
#include "core/steam/key_values.hpp"

#include <string>

#include "util/atomic_file.hpp"

namespace mervik {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Refers to the caller's text and limits without copying them, so both must outlive it. Good for
// one document() call, since the position is not reset.
class Reader {
 public:
  Reader(std::string_view text, const KeyValueLimits& limits) : text_(text), limits_(limits) {}

  Result<std::vector<KeyValue>> document() {
    std::vector<KeyValue> entries;
    if (auto ok = entriesUntil(entries, 0, false); !ok) return fail(ok.error());
    return entries;
  }

 private:
  Error error(std::string_view what) const {
    // Only skipSpace advances the line number; that suffices because quoted and skipCondition
    // refuse a '\n'.
    return Error("key/value text, line " + std::to_string(line_) + ": " + std::string(what));
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Needs !atEnd() first: the index is not checked.
  char peek() const { return text_[pos_]; }

  // Skips white space and "//" comments.
  Result<void> skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '/') {
        // The '\n' that ends a comment is left for the next round, so that it is still counted.
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '/') return fail(error("a lone '/'"));
        while (!atEnd() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
    return {};
  }

  // A quoted text starting at the current quote.
  Result<std::string> quoted() {
    std::string out;
    ++pos_;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n' || c == '\r') return fail(error("a line break inside quotes"));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) break;
      // Consuming the escaped character here keeps an escaped quote from ending the text.
      const char next = text_[pos_++];
      if (next == '\n' || next == '\r') return fail(error("a line break inside quotes"));
      if (next != '\\' && next != '"') out += '\\';
      out += next;
    }
    return fail(error("the text ends inside quotes"));
  }

  // "[$WIN32]" and the like: platform conditions of Valve's tools, which the files read here do
  // not rely on; the entry counts wherever it stands.
  Result<void> skipCondition() {
    if (auto ok = skipSpace(); !ok) return ok;
    if (atEnd() || peek() != '[') return {};
    while (!atEnd() && peek() != ']') {
      // Stopping at these characters keeps a missing ']' from swallowing the entries that follow.
      if (peek() == '\n' || peek() == '"' || peek() == '{' || peek() == '}') return fail(error("an unclosed condition"));
      ++pos_;
    }
    if (atEnd()) return fail(error("the text ends inside a condition"));
    ++pos_;
    return {};
  }

  // Reads one nesting level. With `closed` set, only a '}' may end it, and it is consumed here; at
  // the top level only the end of the text may.
  Result<void> entriesUntil(std::vector<KeyValue>& entries, std::size_t depth, bool closed) {
    for (;;) {
      if (auto ok = skipSpace(); !ok) return ok;
      if (atEnd()) {
        if (closed) return fail(error("the text ends inside a block"));
        return {};
      }
      const char c = peek();
      if (c == '}') {
        if (!closed) return fail(error("a '}' without its '{'"));
        ++pos_;
        return {};
      }
      if (c != '"') return fail(error(c == '{' ? "a block without a key" : "text outside quotes"));
      KeyValue entry;
      auto key = quoted();
      if (!key) return fail(key.error());
      entry.key = std::move(*key);
      if (auto ok = skipCondition(); !ok) return ok;
      if (auto ok = skipSpace(); !ok) return ok;
      if (atEnd()) return fail(error("the text ends after a key"));
      if (peek() == '"') {
        auto value = quoted();
        if (!value) return fail(value.error());
        entry.text = std::move(*value);
        if (auto ok = skipCondition(); !ok) return ok;
      } else if (peek() == '{') {
        // Checked before recursing, so the limit also bounds the call stack. With maxDepth 32, the
        // 32nd nested block passes (31 + 1) and the 33rd is refused.
        if (depth + 1 > limits_.maxDepth) return fail(error("blocks nested too deep"));
        ++pos_;
        entry.block = true;
        if (auto ok = entriesUntil(entry.children, depth + 1, true); !ok) return ok;
      } else {
        return fail(error("a key without a value"));
      }
      // Counts over all levels, a block after its children; exactly maxEntries entries are still
      // accepted.
      if (++count_ > limits_.maxEntries) return fail(error("too many entries"));
      entries.push_back(std::move(entry));
    }
  }

  std::string_view text_;
  const KeyValueLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t count_ = 0;
};

// Goes depth first into one shared list: a "1", b { c "2" }, d "3" gives (a, 1), (c, 2), (d, 3).
void collectPairs(const std::vector<KeyValue>& entries, std::vector<std::pair<std::string, std::string>>& out) {
  for (const KeyValue& entry : entries) {
    if (entry.block) {
      collectPairs(entry.children, out);
    } else {
      out.emplace_back(entry.key, entry.text);
    }
  }
}

// Independent of the locale; bytes outside A-Z, including those of UTF-8 sequences, stay as they
// are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::vector<KeyValue>> parseKeyValues(std::string_view text, const KeyValueLimits& limits) {
  if (text.size() > limits.maxBytes) return fail("key/value text larger than " + std::to_string(limits.maxBytes) + " bytes");
  // Left in place, the mark would be refused as text outside quotes. It does count towards
  // maxBytes.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return Reader(text, limits).document();
}

Result<std::vector<KeyValue>> readKeyValueFile(const std::filesystem::path& path, const KeyValueLimits& limits) {
  auto bytes = readFileLimited(path, limits.maxBytes);
  if (!bytes) return fail(bytes.error());
  // The view borrows `bytes`, while the entries own their strings and can outlive it.
  auto entries = parseKeyValues(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), limits);
  if (!entries) return fail(Error::wrap(path.string(), entries.error()));
  return entries;
}

std::vector<std::pair<std::string, std::string>> keyValuePairs(const std::vector<KeyValue>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  collectPairs(entries, out);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The result points into `entries` and is valid only while that vector is alive and unchanged.
const KeyValue* findKey(const std::vector<KeyValue>& entries, std::string_view key) {
  for (const KeyValue& entry : entries) {
    if (equalsIgnoringCase(entry.key, key)) return &entry;
  }
  return nullptr;
}

// Follows the first match on each level without going back to later duplicates. The entry found
// may be a text or a block, so callers check; an empty path gives nullptr.
const KeyValue* findPath(const std::vector<KeyValue>& entries, std::initializer_list<std::string_view> path) {
  const std::vector<KeyValue>* level = &entries;
  const KeyValue* found = nullptr;
  for (std::string_view key : path) {
    if (level == nullptr) return nullptr;
    found = findKey(*level, key);
    if (found == nullptr) return nullptr;
    // A text entry may end the path, but any further key then fails at the top of the loop.
    level = found->block ? &found->children : nullptr;
  }
  return found;
}

}  // namespace mervik
