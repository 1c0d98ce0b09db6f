#pragma once
// Names of the files in the outside sticker catalogue.

#include <string_view>

namespace mervik {

// True when `name` is a catalogue file name with the given suffix (".webp", ".apng"): it ends
// with `suffix`, is at most kCatalogFileMaxBytes bytes long, and the part before the suffix is
// "sticker-", then one or more of a-z, 0-9 and "-", then "-v" and a version of one or more
// digits (the pattern ^sticker-[a-z0-9-]+-v[0-9]+$).
[[nodiscard]] bool ValidCatalogFile(std::string_view name, std::string_view suffix);

}  // namespace mervik
