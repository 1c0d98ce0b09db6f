#include "util/json_scan.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include <boost/json/parse.hpp>

namespace mervik {
namespace {

// What a byte inside a string asks for.
enum ByteClass : std::uint8_t {
  kPlain,      // printable ASCII that stands for itself
  kQuote,      // the end of the string
  kBackslash,  // an escape
  kControl,    // below 0x20: allowed only escaped
  kLead2,      // C2–DF: one continuation byte follows
  kLeadE0,     // E0: A0–BF, then one more (no overlong forms)
  kLead3,      // E1–EC, EE–EF: two continuation bytes
  kLeadED,     // ED: 80–9F, then one more (no surrogates)
  kLeadF0,     // F0: 90–BF, then two more (no overlong forms)
  kLead4,      // F1–F3: three continuation bytes
  kLeadF4,     // F4: 80–8F, then two more (nothing above U+10FFFF)
  kInvalid,    // 80–C1 (a stray continuation byte or an overlong lead) and F5–FF
};

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t c = kPlain;
    if (b < 0x20) {
      c = kControl;
    } else if (b == '"') {
      c = kQuote;
    } else if (b == '\\') {
      c = kBackslash;
    } else if (b < 0x80) {
      c = kPlain;
    } else if (b < 0xC2) {
      c = kInvalid;
    } else if (b < 0xE0) {
      c = kLead2;
    } else if (b == 0xE0) {
      c = kLeadE0;
    } else if (b == 0xED) {
      c = kLeadED;
    } else if (b < 0xF0) {
      c = kLead3;
    } else if (b == 0xF0) {
      c = kLeadF0;
    } else if (b < 0xF4) {
      c = kLead4;
    } else if (b == 0xF4) {
      c = kLeadF4;
    } else {
      c = kInvalid;
    }
    classes[static_cast<std::size_t>(b)] = c;
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of every byte of `x` (8 bytes of a string, in memory order) that needs a closer
// look: a quote, a backslash, a control character or part of a multi-byte sequence. Borrows
// only run towards later bytes, so on a little-endian machine the lowest bit set is exact.
constexpr std::uint64_t specialBytes(std::uint64_t x) {
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t backslash = x ^ (kOnes * '\\');
  std::uint64_t control = (x - kOnes * 0x20) & ~x;
  std::uint64_t isQuote = (quote - kOnes) & ~quote;
  std::uint64_t isBackslash = (backslash - kOnes) & ~backslash;
  return (control | isQuote | isBackslash | x) & kHighBits;
}

// Plain numbers (no exponent) this long are far from the double range; longer ones and those
// with an exponent are converted exactly as parseJson converts them.
constexpr std::ptrdiff_t kShortNumber = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `p` (at least four bytes readable), or -1.
long hex4(const char* p) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Whether parseJson would keep this number (its grammar already checked): Boost.JSON turns
// numbers beyond the double range into infinities (or NaN for 0e400), which parseJson refuses.
bool inDoubleRange(std::string_view number) {
  try {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(number, ec);
    if (ec) return false;
    if (const auto* d = value.if_double()) return std::isfinite(*d);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, const JsonLimits& limits)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), maxDepth_(limits.maxDepth) {}

  Result<JsonSpan> document(const detail::JsonMemberSink* members) {
    JsonSpan top;
    skipSpace();
    bool ok = members != nullptr && p_ != end_ && *p_ == '{' ? topObject(*members, top) : value(top, 0);
    if (ok) {
      skipSpace();
      if (p_ != end_) ok = refuse("extra data after the document");
    }
    if (!ok) return fail("invalid JSON: " + std::string(why_) + " at offset " + std::to_string(at_));
    if (members != nullptr && top.kind != JsonKind::Object) return fail("invalid JSON: the document is not an object");
    return top;
  }

 private:
  bool refuse(const char* why) {
    why_ = why;
    at_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  std::string_view from(const char* start) const { return {start, static_cast<std::size_t>(p_ - start)}; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The top-level object, member by member to the sink.
  bool topObject(const detail::JsonMemberSink& members, JsonSpan& out) {
    if (maxDepth_ == 0) return refuse("nested too deeply");
    const char* start = p_;
    ++p_;
    std::size_t count = 0;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = {JsonKind::Object, from(start), 0};
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return refuse("expected a member name");
      const char* nameStart = p_;
      bool escaped = false;
      if (!string(escaped)) return false;
      JsonSpan nameSpan{JsonKind::String, from(nameStart)};
      std::string_view name = escaped ? jsonStringText(nameSpan, nameScratch_)
                                      : nameSpan.text.substr(1, nameSpan.text.size() - 2);
      skipSpace();
      if (p_ == end_ || *p_ != ':') return refuse("expected ':'");
      ++p_;
      JsonSpan member;
      if (!value(member, 1)) return false;
      ++count;
      members.call(members.target, name, member);
      skipSpace();
      if (p_ == end_) return refuse("unterminated object");
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return refuse("expected ',' or '}'");
      ++p_;
      skipSpace();
    }
    out = {JsonKind::Object, from(start), count};
    return true;
  }

  // Any value, after optional white space; `depth` arrays and objects are open around it.
  bool value(JsonSpan& out, std::size_t depth) {
    skipSpace();
    if (p_ == end_) return refuse("unexpected end");
    const char* start = p_;
    if (*p_ == '{' || *p_ == '[') return container(out, depth);
    JsonKind kind;
    if (!scalar(kind)) return false;
    out = {kind, from(start)};
    return true;
  }

  // A string, number or literal starting at p_.
  bool scalar(JsonKind& kind) {
    switch (*p_) {
      case '"': {
        bool escaped = false;
        kind = JsonKind::String;
        return string(escaped);
      }
      case 't':
        kind = JsonKind::Bool;
        return literal("true");
      case 'f':
        kind = JsonKind::Bool;
        return literal("false");
      case 'n':
        kind = JsonKind::Null;
        return literal("null");
      default:
        if (*p_ != '-' && !isDigit(*p_)) return refuse("unexpected character");
        kind = JsonKind::Number;
        return number();
    }
  }

  // An array or object starting at p_, with everything inside it, without recursion.
  bool container(JsonSpan& out, std::size_t depth) {
    const char* start = p_;
    JsonKind kind = *p_ == '{' ? JsonKind::Object : JsonKind::Array;
    std::size_t count = 0;
    open_.clear();
    char c = *p_;
    bool first = true;
    if (depth >= maxDepth_) return refuse("nested too deeply");
    open_.push_back(c == '{');
    ++p_;
    for (;;) {
      skipSpace();
      if (p_ == end_) return refuse("unterminated array or object");
      bool inObject = open_.back() != 0;
      char close = inObject ? '}' : ']';
      if (*p_ == close) {
        ++p_;
        open_.pop_back();
        if (open_.empty()) break;
        first = false;
        continue;
      }
      if (!first) {
        if (*p_ != ',') return refuse(inObject ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        skipSpace();
        if (p_ == end_) return refuse("unexpected end");
      }
      if (open_.size() == 1) ++count;
      if (inObject) {
        if (*p_ != '"') return refuse("expected a member name");
        bool escaped = false;
        if (!string(escaped)) return false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return refuse("expected ':'");
        ++p_;
        skipSpace();
        if (p_ == end_) return refuse("unexpected end");
      }
      c = *p_;
      if (c == '{' || c == '[') {
        if (depth + open_.size() >= maxDepth_) return refuse("nested too deeply");
        open_.push_back(c == '{');
        ++p_;
        first = true;
        continue;
      }
      JsonKind ignored;
      if (!scalar(ignored)) return false;
      first = false;
    }
    out = {kind, from(start), count};
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return refuse("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return refuse("expected a digit");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool plain = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return refuse("expected a digit after '.'");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return refuse("expected a digit in the exponent");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (plain && p_ - start <= kShortNumber) return true;
    if (!inDoubleRange(from(start))) {
      p_ = start;
      return refuse("number out of range");
    }
    return true;
  }

  // A string starting at the quote at p_; `escaped` tells whether it has escapes. The hot
  // loops work on a local pointer, which the compiler can keep in a register.
  bool string(bool& escaped) {
    const char* p = p_ + 1;
    const char* const end = end_;
    for (;;) {
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        std::uint64_t special = specialBytes(word);
        if (special == 0) {
          p += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(special) / 8;
        break;
      }
      p_ = p;
      if (p == end) return refuse("unterminated string");
      auto byte = static_cast<unsigned char>(*p);
      if (byte < 0x80) {
        switch (kByteClasses[byte]) {
          case kQuote:
            p_ = p + 1;
            return true;
          case kBackslash:
            escaped = true;
            if (!escape()) return false;
            p = p_;
            break;
          case kControl:
            return refuse("unescaped control character in a string");
          default:
            ++p;
            break;
        }
        continue;
      }
      // Text in other scripts is mostly a run of multi-byte sequences.
      do {
        auto lead = static_cast<unsigned char>(*p);
        // Two-byte sequences first: Cyrillic, Greek, accented Latin.
        if (lead >= 0xC2 && lead <= 0xDF && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
          p += 2;
          continue;
        }
        p_ = p;
        if (!utf8Sequence()) return false;
        p = p_;
      } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
    }
  }

  // One multi-byte UTF-8 sequence at p_.
  bool utf8Sequence() {
    switch (kByteClasses[static_cast<unsigned char>(*p_)]) {
      case kLead2:
        return sequence(2, 0x80, 0xBF);
      case kLeadE0:
        return sequence(3, 0xA0, 0xBF);
      case kLead3:
        return sequence(3, 0x80, 0xBF);
      case kLeadED:
        return sequence(3, 0x80, 0x9F);
      case kLeadF0:
        return sequence(4, 0x90, 0xBF);
      case kLead4:
        return sequence(4, 0x80, 0xBF);
      case kLeadF4:
        return sequence(4, 0x80, 0x8F);
      default:
        return refuse("invalid UTF-8");
    }
  }

  // A multi-byte UTF-8 sequence of `length` bytes at p_ whose second byte is in [low, high].
  bool sequence(std::ptrdiff_t length, unsigned char low, unsigned char high) {
    if (end_ - p_ < length) return refuse("invalid UTF-8");
    auto second = static_cast<unsigned char>(p_[1]);
    if (second < low || second > high) return refuse("invalid UTF-8");
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if ((static_cast<unsigned char>(p_[i]) & 0xC0) != 0x80) return refuse("invalid UTF-8");
    }
    p_ += length;
    return true;
  }

  // An escape at the backslash at p_. UTF-16 surrogates must come in pairs.
  bool escape() {
    if (end_ - p_ < 2) return refuse("unterminated string");
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return refuse("invalid escape");
    }
    long unit = end_ - p_ >= 6 ? hex4(p_ + 2) : -1;
    if (unit < 0) return refuse("expected four hexadecimal digits");
    if (unit < 0xD800 || unit > 0xDFFF) {
      p_ += 6;
      return true;
    }
    if (unit > 0xDBFF) return refuse("unpaired UTF-16 surrogate");
    p_ += 6;
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return refuse("unpaired UTF-16 surrogate");
    long low = hex4(p_ + 2);
    if (low < 0) return refuse("expected four hexadecimal digits");
    if (low < 0xDC00 || low > 0xDFFF) return refuse("unpaired UTF-16 surrogate");
    p_ += 6;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const std::size_t maxDepth_;
  const char* why_ = "";
  std::size_t at_ = 0;
  std::vector<std::uint8_t> open_;  // per open container: 1 = object, 0 = array
  std::string nameScratch_;
};

}  // namespace

namespace detail {

Result<JsonSpan> scanJsonDocument(std::string_view text, const JsonLimits& limits, const JsonMemberSink* members) {
  if (text.size() > limits.maxBytes) return fail("invalid JSON: document too large");
  Scanner scanner(text, limits);
  return scanner.document(members);
}

}  // namespace detail

std::string_view jsonStringText(const JsonSpan& value, std::string& scratch) {
  if (value.kind != JsonKind::String || value.text.size() < 2) return {};
  std::string_view inner = value.text.substr(1, value.text.size() - 2);
  std::size_t escape = inner.find('\\');
  if (escape == std::string_view::npos) return inner;
  scratch.assign(inner.substr(0, escape));
  std::size_t i = escape;
  while (i < inner.size()) {
    char c = inner[i];
    if (c != '\\') {
      std::size_t next = inner.find('\\', i);
      if (next == std::string_view::npos) next = inner.size();
      scratch.append(inner.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= inner.size()) break;
    char kind = inner[i + 1];
    i += 2;
    switch (kind) {
      case 'b':
        scratch += '\b';
        continue;
      case 'f':
        scratch += '\f';
        continue;
      case 'n':
        scratch += '\n';
        continue;
      case 'r':
        scratch += '\r';
        continue;
      case 't':
        scratch += '\t';
        continue;
      case 'u':
        break;
      default:  // '"', '\\' and '/' stand for themselves
        scratch += kind;
        continue;
    }
    long unit = i + 4 <= inner.size() ? hex4(inner.data() + i) : -1;
    if (unit < 0) break;  // not from a successful scan
    i += 4;
    unsigned long cp = static_cast<unsigned long>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= inner.size() && inner[i] == '\\' && inner[i + 1] == 'u') {
      long low = hex4(inner.data() + i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
        i += 6;
      }
    }
    appendUtf8(scratch, cp);
  }
  return scratch;
}

bool repairJsonSurrogateEscapes(std::string& text) {
  bool changed = false;
  auto unitAt = [&](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return hex4(text.data() + at + 2);
  };
  std::size_t at = text.find('\\');
  while (at != std::string::npos && at + 1 < text.size()) {
    const long unit = unitAt(at);
    if (unit < 0xD800 || unit > 0xDFFF) {  // another escape, or not a surrogate
      at = text.find('\\', at + 2);
      continue;
    }
    if (unit <= 0xDBFF) {
      const long low = unitAt(at + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at = text.find('\\', at + 12);
        continue;
      }
    }
    text.replace(at + 2, 4, "fffd");
    changed = true;
    at = text.find('\\', at + 6);
  }
  return changed;
}

}  // namespace mervik
