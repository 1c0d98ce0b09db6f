#pragma once
// What a model source's answer says in its headers, read strictly: where a redirect leads (only
// an "https" address is followed) and the declared length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervik {

// The absolute address `location` (a Location header, possibly relative) points to from
// `base`, without a fragment, or nullopt when it does not parse or is not an "https" address.
std::optional<std::string> httpsRedirect(std::string_view base, std::string_view location);

// A Content-Length value: decimal digits only, no sign or spaces; nullopt otherwise or on overflow.
std::optional<std::uint64_t> declaredLength(std::string_view value);

}  // namespace mervik
