/*
 * Converts between an argument list and the text of an Exec line, and picks the keys out of an
 * entry file. Two layers of escaping are involved: execLine quotes each argument and then escapes
 * the whole line as a string value, while execArguments undoes the string escapes first and splits
 * and unquotes afterwards. Swapping either order would break the round trip. desktopEntryKeys
 * leaves values raw, so its Exec value can go straight into execArguments.
 */
#include "app/desktop_entry.hpp"

#include "util/utf8.hpp"

namespace mervik {

namespace {

// Serves both directions: execLine quotes an argument that holds one of these, and execArguments
// refuses one outside quotes. A character removed here would be written bare and accepted bare.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument is quoted too, since otherwise nothing would mark it between the separating
// spaces.
bool needsQuotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
}

// The general escapes of string values: applied after the Exec quoting when writing, undone
// before it when reading.
std::string escapeString(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Not a string escape: left for the Exec quoting ("\"", "\$", "\`").
      default: out += '\\'; out += next;
    }
  }
  return out;
}

// `argument` with its field codes expanded: "%%" is a percent sign, the others stand for files,
// URLs or the entry's own details, of which an autostart launch has none.
std::string expandFieldCodes(std::string_view argument) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] == '%' && i + 1 < argument.size()) {
      // The code letter is consumed either way: `50%%` becomes `50%` and `a%fb` becomes `ab`. A
      // single percent sign at the very end is kept.
      if (argument[++i] == '%') out += '%';
      continue;
    }
    out += argument[i];
  }
  return out;
}

}  // namespace

Result<std::string> execLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!validUtf8(argument)) return fail("the command is not UTF-8 text");
    for (char c : argument) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
        return fail("the command holds a control character");
      }
    }
    if (!line.empty()) line += ' ';
    std::string quoted;
    const bool quote = needsQuotes(argument);
    if (quote) quoted += '"';
    for (char c : argument) {
      // For the argument `a$b` this yields `"a\$b"`, and escapeString then doubles the backslash,
      // so the file holds `"a\\$b"`.
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
      quoted += c;
      if (c == '%') quoted += '%';
    }
    if (quote) quoted += '"';
    line += quoted;
  }
  return escapeString(line);
}

Result<std::vector<std::string>> execArguments(std::string_view value) {
  const std::string text = unescapeString(value);
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string argument;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash before any other character is literal inside the quotes and falls through to
        // be appended.
        if (c == '\\' && i < text.size() &&
            (text[i] == '"' || text[i] == '`' || text[i] == '$' || text[i] == '\\')) {
          argument += text[i++];
          continue;
        }
        argument += c;
      }
      if (!closed) return fail("a quoted argument is not closed");
      // Arguments must be separated by a space or tab, so `"a"b` fails instead of being joined or
      // split.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') return fail("text right after a quoted argument");
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        if (kReserved.find(text[i]) != std::string_view::npos) {
          return fail(std::string("an unquoted '") + text[i] + "' in the command");
        }
        argument += text[i++];
      }
      // A lone field code stands for an empty list.
      if (argument.size() == 2 && argument[0] == '%' && argument[1] != '%') continue;
    }
    // Expansion comes after splitting, so its result is never split again. A quoted `""` or `"%f"`
    // therefore remains as an empty argument, unlike a bare `%f`, which is dropped above.
    arguments.push_back(expandFieldCodes(argument));
  }
  return arguments;
}

std::map<std::string, std::string> desktopEntryKeys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool inGroup = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line break; npos + 1 would wrap to 0 and take the same text again
    // without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches collection off, so keys of groups such as desktop actions
      // do not mix in.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // emplace leaves an existing key untouched, which is what makes the first of a repeated key
    // win.
    keys.emplace(std::string(key), std::string(value));
  }
  return keys;
}

}  // namespace mervik
