#pragma once
// Reading the sign-in page address as the website's page would: the values in its fragment.

#include <map>
#include <string>
#include <string_view>

namespace mervik::test {

inline std::map<std::string, std::string> fragmentValues(const std::string& address) {
  std::map<std::string, std::string> out;
  auto hash = address.find('#');
  if (hash == std::string::npos) return out;
  std::string_view rest = std::string_view(address).substr(hash + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace mervik::test
