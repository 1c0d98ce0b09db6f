#pragma once
// deviceName: how this computer is named to the servers.

#include <string>
#include <string_view>

namespace mervik {

// The host name followed by " (linux)", or just "linux" when the host name is unavailable.
// Computed once per process; thread-safe.
const std::string& deviceName();

// deviceName as sent in "X-Mervik-Device": percent-encoded as a URL path segment, so letters,
// digits, "-_.~$&+:=@" stay and every other byte becomes "%" and two upper-case hex digits.
std::string encodedDeviceName();
std::string escapePathSegment(std::string_view text);

}  // namespace mervik
