// The bound methods of stickers: uploads, deletion and the packs, through the file buffer.

#include "app/sticker_methods.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace mervik {

namespace {

using Text = std::string;
using Answer = Result<boost::json::value>;

const Error errBadCrop("Некорректная область обрезки GIF");

// The crop rectangle as the page sends it: null, an empty list or a list of integers.
Result<std::vector<std::int64_t>> cropOf(const boost::json::value& value) {
  std::vector<std::int64_t> crop;
  if (value.is_null()) return crop;
  if (!value.is_array()) return fail(errBadCrop);
  for (const auto& item : value.get_array()) {
    if (item.is_int64()) {
      crop.push_back(item.get_int64());
    } else if (item.is_uint64() && item.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      crop.push_back(static_cast<std::int64_t>(item.get_uint64()));
    } else if (item.is_double() && item.get_double() == static_cast<double>(static_cast<std::int64_t>(item.get_double()))) {
      crop.push_back(static_cast<std::int64_t>(item.get_double()));
    } else {
      return fail(errBadCrop);
    }
  }
  return crop;
}

BoundMethods::Handler saveSticker(ClientLookup client) {
  return bound::typed<Text, Text, Text, Text, Text, boost::json::value>(
      [client = std::move(client)](Text& session, Text& pack, Text& name, Text& data, Text& replace,
                                   boost::json::value& cropValue) -> Answer {
        auto crop = cropOf(cropValue);
        if (!crop) return fail(crop.error());
        auto core = client();
        if (!core) return fail(core.error());
        return bound::answer((*core)->SaveSticker(session, pack, name, data, replace, *crop));
      });
}

// The pack of a sticker message, or null.
Answer stickerMessagePack(Client& core, const Text& session, const Text& room, const Text& message) {
  auto pack = core.StickerMessagePack(session, room, message);
  if (!pack) return fail(pack.error());
  if (!*pack) return boost::json::value(nullptr);
  return boost::json::value((*pack)->toJson());
}

}  // namespace

void bindStickerMethods(BoundMethods& methods, const ClientLookup& client) {
  methods.add("SaveSticker", saveSticker(client));
  methods.add("AddSticker", clientMethod<Text, Text, Text>(client, &Client::AddSticker));
  methods.add("AddStickerToPack", clientMethod<Text, Text, Text, Text>(client, &Client::AddStickerToPack));
  methods.add("DeleteSticker", clientMethod<Text, Text>(client, &Client::DeleteSticker));
  methods.add("StickerPacks", clientMethod<Text>(client, &Client::StickerPacks));
  methods.add("EditStickerPack", clientMethod<Text, Text, Text, Text>(client, &Client::EditStickerPack));
  methods.add("CopyMessageSticker", clientMethod<Text, Text, Text, Text>(client, &Client::CopyMessageSticker));
  methods.add("StickerMessagePack", clientMethod<Text, Text, Text>(client, stickerMessagePack));
  methods.add("StickerCatalogHost", clientMethod<>(client, &Client::StickerCatalogHost));
}

}  // namespace mervik
