#pragma once
// Whether a host names this machine's loopback interface by a literal address.

#include <string>

namespace mervik {

// True for an IPv4 literal in 127.0.0.0/8, "::1", or an IPv4-mapped IPv6 literal of 127.0.0.0/8
// (without brackets). Host names, "localhost" included, are never loopback literals: a name can
// resolve anywhere.
bool isLoopbackLiteral(const std::string& hostname);

}  // namespace mervik
