/*
 * Builds the computer's name from the host name and makes it fit for a request header by
 * percent-encoding. For a host "pc" the encoded form is "pc%20%28linux%29".
 */
#include "core/account/device_name.hpp"

#include <unistd.h>

#include <climits>

namespace mervik {

const std::string& deviceName() {
  static const std::string name = [] {
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if a
    // long name is cut without a terminator.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string("linux");
    return std::string(host) + " (linux)";
  }();
  return name;
}

std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned: with a signed char, a byte above 127 would give a negative
  // index into kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodedDeviceName() { return escapePathSegment(deviceName()); }

}  // namespace mervik
