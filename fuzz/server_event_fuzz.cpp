// A server event as the read loop takes it: the bytes of any frame are repaired to well-formed
// UTF-8 and escapes of lone surrogates to \ufffd (unchanged when there is nothing to repair,
// and a second repair changes nothing), and the envelope of the result is read without
// crashing. An accepted envelope is always an object that parses whole within the same depth
// bound, and its "type" is the one the parse keeps.

#include <cstdlib>
#include <string>

#include "core/client/connection/server_event.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string text = original;
  const bool wellFormed = mervik::validUtf8(original);
  check(mervik::repairUtf8(text) == !wellFormed);
  check(wellFormed == (text == original));
  check(mervik::validUtf8(text));
  std::string again = text;
  check(!mervik::repairUtf8(again) && again == text);
  const std::size_t length = text.size();
  mervik::repairJsonSurrogateEscapes(text);
  check(text.size() == length && mervik::validUtf8(text));
  again = text;
  check(!mervik::repairJsonSurrogateEscapes(again) && again == text);

  auto event = mervik::decodeServerEvent(text);
  auto parsed = mervik::parseJson(text, mervik::kServerEventLimits);
  if (!event) return 0;
  check(parsed.has_value() && parsed->is_object());
  const auto* type = parsed->get_object().if_contains("type");
  if (type == nullptr || type->is_null()) {
    check(event->type.empty());
  } else {
    check(type->is_string() && event->type == std::string_view(type->get_string()));
  }
  return 0;
}
