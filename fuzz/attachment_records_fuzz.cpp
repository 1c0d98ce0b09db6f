// Attachment records from the server and the page on any JSON: a file, an outgoing message, the
// file buffer, a sticker pack and its preview. Decoding never crashes; what decodes writes back
// to JSON that decodes to the same record (and writes the same JSON again); the name and voice
// reply rules take any text.

#include <cstdlib>
#include <string>

#include "core/attachment/file.hpp"
#include "core/attachment/names.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Record>
void roundTrip(const boost::json::value& value) {
  auto decoded = Record::fromJson(value);
  if (!decoded) {
    check(!decoded.error().text().empty());
    return;
  }
  const boost::json::value written(decoded->toJson());
  auto again = Record::fromJson(written);
  check(again.has_value() && *again == *decoded);
  check(boost::json::value(again->toJson()) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mervik::ValidName(text);
  (void)mervik::ValidVoiceReply(text);
  auto parsed = mervik::parseJson(text);
  if (!parsed) return 0;
  roundTrip<mervik::File>(*parsed);
  roundTrip<mervik::Outgoing>(*parsed);
  roundTrip<mervik::Buffer>(*parsed);
  roundTrip<mervik::StickerPackPreview>(*parsed);
  roundTrip<mervik::StickerPack>(*parsed);
  return 0;
}
