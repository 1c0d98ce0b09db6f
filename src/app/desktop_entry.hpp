#pragma once
// The Desktop Entry format as far as an autostart entry needs it: the command of an "Exec" line
// quoted and unquoted by the format's rules, and the keys of the "[Desktop Entry]" group.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace mervik {

// The "Exec" value (as written in the file, string escapes included) that runs `arguments`:
// each argument holding a reserved character is double-quoted with '"', '`', '$' and '\'
// escaped, '%' is doubled, then backslashes and line breaks get the string escapes. Fails for
// text that is not UTF-8 or holds control characters other than tab and line breaks.
[[nodiscard]] Result<std::string> execLine(const std::vector<std::string>& arguments);

// The arguments of the "Exec" value `value` as written in the file (the inverse of execLine);
// field codes other than "%%" expand to nothing, as they do without files or URLs. Fails for an
// unclosed quote, a reserved character outside quotes or text glued to a quoted argument.
[[nodiscard]] Result<std::vector<std::string>> execArguments(std::string_view value);

// The keys of the "[Desktop Entry]" group of `text` with their raw values (localised keys
// such as "Name[ru]" kept under their full name); the first of a repeated key wins. Empty when
// the group is missing.
std::map<std::string, std::string> desktopEntryKeys(std::string_view text);

}  // namespace mervik
