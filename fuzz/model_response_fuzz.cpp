// A speech-model source's headers never crash the reader: a followed redirect is always an
// absolute "https" address that resolves to itself, and an accepted length is the digits given.

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <string>

#include "app/transcription_module/model_response.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view base : {"https://models.example/a/b/encoder.onnx?rev=1", "http://127.0.0.1:8080/x"}) {
    if (auto target = mervik::httpsRedirect(base, text)) {
      auto parsed = boost::urls::parse_absolute_uri(*target);
      check(parsed.has_value() && parsed->scheme_id() == boost::urls::scheme::https);
      check(mervik::httpsRedirect(base, *target) == target);
    }
  }
  if (auto length = mervik::declaredLength(text)) {
    std::string digits = std::to_string(*length);
    check(text.size() >= digits.size() && text.ends_with(digits));
  }
  return 0;
}
