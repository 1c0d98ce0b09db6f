#include "app/transcription_module/model_response.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

namespace mervik {

std::optional<std::string> httpsRedirect(std::string_view base, std::string_view location) {
  auto baseUrl = boost::urls::parse_absolute_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!baseUrl || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*baseUrl, *reference, resolved)) return std::nullopt;
  if (resolved.scheme_id() != boost::urls::scheme::https || !resolved.has_authority() || resolved.encoded_host().empty()) {
    return std::nullopt;
  }
  // A fragment is never sent: the address to request is the rest.
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

std::optional<std::uint64_t> declaredLength(std::string_view value) {
  if (value.empty() || value.size() > 20) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace mervik
