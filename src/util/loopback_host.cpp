/*
 * Parses the host as IPv4, then as IPv6, and compares the raw bytes, so different spellings of one
 * address get the same answer.
 */
#include "util/loopback_host.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace mervik {

bool isLoopbackLiteral(const std::string& hostname) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, hostname.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, hostname.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

}  // namespace mervik
