// The Client's sticker methods: uploads and replacements through the file buffer's "stickers/"
// paths, the packs through "sticker-packs/". A new sticker goes into the media cache at once,
// so the page shows it without downloading it back.

#include <boost/json.hpp>

#include "core/attachment/names.hpp"
#include "core/client/client.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/stickers/sticker_gif.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {

namespace {

const Error errStickerName("Некорректное имя стикера");
const Error errStickerSourceSize("Максимальный размер исходного файла — 30 МБ");
const Error errStickerUnreadable("Не удалось прочитать файл стикера");
const Error errStickerTooLarge("Размер стикера должен быть не больше 30 КБ");
const Error errStickerPack("Некорректный стикерпак");
const Error errStickerUnconfirmed("Не удалось подтвердить загрузку стикера");
const Error errStickerId("Некорректный стикер");
const Error errPackEditUnconfirmed("Не удалось подтвердить изменение стикерпака");

// Checked again on the decoded bytes, after the Base64 text has passed its own limit.
constexpr std::size_t kMaxStickerSourceBytes = 31457280;  // 30 MiB
// The length of 30 MiB in Base64, four characters for every three bytes: 31457280 / 3 * 4 =
// 41943040.
constexpr std::size_t kMaxStickerSourceBase64 = 41943040;

constexpr std::string_view kStickersPath = "stickers/";
constexpr std::string_view kPacksPath = "sticker-packs/";

// Sends one pack edit; answers the pack identifier the server confirms.
Result<std::string> editStickerPack(FileSession& files, const StickerPackEdit& edit) {
  const std::string body = serializeJson(edit.toJson());
  // A view into `body`, not a copy, so `body` has to stay alive and unchanged until the request
  // returns.
  const auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto response = files.request(nullptr, "POST", std::string(kPacksPath), {}, bytes);
  if (!response) return fail(response.error());
  auto reply = parseJson(response->text());
  // Success is a bare JSON string holding the pack identifier; an object, null or malformed text
  // counts as unconfirmed, although the server may already have applied the edit.
  if (!reply || !reply->is_string()) return fail(errPackEditUnconfirmed);
  std::string id(reply->get_string());
  if (!isAttachmentId(id)) return fail(errPackEditUnconfirmed);
  return id;
}

}  // namespace

// Checks the name and size, brings a GIF under the stored limit, sends the bytes and accepts the
// upload only when the server's description matches them. An empty `pack` stores the sticker
// outside any pack, an empty `replace` makes a new sticker. AddSticker and AddStickerToPack are
// this method with those arguments left empty.
Result<void> Client::SaveSticker(const std::string& session, const std::string& pack, const std::string& name,
                                 const std::string& base64, const std::string& replace,
                                 const std::vector<std::int64_t>& crop) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  if (!ValidName(name)) return fail(errStickerName);
  // The text is measured before decoding, so an oversized source is refused without allocating its
  // decoded copy.
  if (base64.size() > kMaxStickerSourceBase64) return fail(errStickerSourceSize);
  auto decoded = base64Decode(base64);
  if (!decoded || decoded->empty()) return fail(errStickerUnreadable);
  if (decoded->size() > kMaxStickerSourceBytes) return fail(errStickerSourceSize);

  Bytes image;
  // The leading bytes decide, not the sticker's name. Only a GIF is recompressed, and only here
  // does `crop` have an effect.
  if (isStickerGif(*decoded)) {
    auto compressed = compressStickerGIF((*files)->context(), *decoded, crop);
    if (!compressed) return fail(compressed.error());
    image = std::move(*compressed);
  } else {
    // Other formats are sent as they came, so they must already fit: 30720 bytes pass, 30721 are
    // refused.
    if (decoded->size() > kStickerMaxBytes) return fail(errStickerTooLarge);
    image = std::move(*decoded);
  }

  FileQuery query{{"name", name}};
  if (!pack.empty()) {
    // Checked only when given, since an empty identifier is the valid way to say "no pack".
    if (!isAttachmentId(pack)) return fail(errStickerPack);
    query.emplace_back("pack", pack);
  }
  // The same condition picks the method below: PUT with a "replace" parameter for an existing
  // sticker, POST without one for a new sticker.
  if (!replace.empty()) query.emplace_back("replace", replace);
  auto response = (*files)->request(nullptr, replace.empty() ? "POST" : "PUT", std::string(kStickersPath), query,
                                    ByteView(image));
  if (!response) return fail(response.error());
  auto reply = parseJson(response->text());
  if (!reply) return fail(errStickerUnconfirmed);
  auto stored = File::fromJson(*reply);
  // The reply has to describe what was sent. The size is compared with `image`, not with the
  // source: a 2 MiB GIF compressed to 29000 bytes must come back as 29000. The pack must equal the
  // requested one, both being empty for a sticker outside a pack.
  if (!stored || stored->Kind != kKindSticker || !isAttachmentId(stored->ID) ||
      stored->Size != static_cast<std::int64_t>(image.size()) || stored->PackID != pack) {
    return fail(errStickerUnconfirmed);
  }
  // The upload stands even when the cache cannot keep the copy; the page then fetches it.
  (void)mediaCache_.store(mediaKey({kStickerImageKeyPart, (*files)->directory().string(), stored->ID}), image);
  return {};
}

Result<void> Client::AddSticker(const std::string& session, const std::string& name, const std::string& base64) {
  return SaveSticker(session, "", name, base64, "", {});
}

Result<void> Client::AddStickerToPack(const std::string& session, const std::string& pack, const std::string& name,
                                      const std::string& base64) {
  return SaveSticker(session, pack, name, base64, "", {});
}

// A sticker the server no longer has counts as deleted, so repeating the call succeeds.
Result<void> Client::DeleteSticker(const std::string& session, const std::string& sticker) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  // The identifier becomes part of the request path below, so it is checked before the path is
  // built.
  if (!isAttachmentId(sticker)) return fail(errStickerId);
  auto response = (*files)->request(nullptr, "DELETE", std::string(kStickersPath) + sticker, {});
  if (!response && !is(response.error(), errFileGone)) return fail(response.error());
  return {};
}

// Inside Client this method's name hides the type of the same name, hence the `mervik::` in the
// signature and at the parse.
Result<mervik::StickerPacks> Client::StickerPacks(const std::string& session) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  auto response = (*files)->request(nullptr, "GET", std::string(kPacksPath), {});
  if (!response) return fail(response.error());
  auto reply = parseJson(response->text());
  if (!reply) return fail(errBadFileReply);
  auto packs = mervik::StickerPacks::fromJson(*reply);
  if (!packs) return fail(errBadFileReply);
  return std::move(*packs);
}

// The action, pack and value go to the server as given, with no check here; only the identifier in
// the answer is verified, by editStickerPack.
Result<std::string> Client::EditStickerPack(const std::string& session, const std::string& action,
                                            const std::string& pack, const std::string& value) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  StickerPackEdit edit;
  edit.Action = action;
  edit.PackID = pack;
  edit.Value = value;
  return editStickerPack(**files, edit);
}

// Sends a pack edit with a fixed action that names the source by room and message instead of a
// value. The confirmed pack identifier is dropped, but a reply without a valid one still fails the
// call.
Result<void> Client::CopyMessageSticker(const std::string& session, const std::string& room,
                                        const std::string& message, const std::string& pack) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  StickerPackEdit edit;
  edit.Action = "copySticker";
  edit.PackID = pack;
  edit.Room = room;
  edit.MessageID = message;
  auto id = editStickerPack(**files, edit);
  if (!id) return fail(id.error());
  return {};
}

// Uses the same path as StickerPacks; the "room" and "message" parameters make it a question about
// one message.
Result<std::optional<StickerPack>> Client::StickerMessagePack(const std::string& session, const std::string& room,
                                                              const std::string& message) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  auto response = (*files)->request(nullptr, "GET", std::string(kPacksPath), {{"room", room}, {"message", message}});
  if (!response) return fail(response.error());
  auto reply = parseJson(response->text());
  if (!reply) return fail(errBadFileReply);
  // A JSON null is a successful answer meaning no pack, so it has to be told apart before
  // StickerPack::fromJson, whose failure is reported as a bad reply.
  if (reply->is_null()) return std::optional<StickerPack>();
  auto pack = StickerPack::fromJson(*reply);
  if (!pack) return fail(errBadFileReply);
  return std::optional<StickerPack>(std::move(*pack));
}

}  // namespace mervik
