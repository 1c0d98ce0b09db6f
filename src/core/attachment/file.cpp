/*
 * Converts the file, file-buffer and sticker-pack records to JSON objects and back. Writing builds
 * each object member by member in call order, and small helpers leave out empty texts, empty lists
 * and false flags. Reading goes through one shared decoder, which settles null and non-object
 * input, runs a per-record reader over the members and then checks once whether a member was bad.
 * Records that hold other records write them through those records' own toJson.
 */
#include "core/attachment/file.hpp"

#include <boost/json/array.hpp>

#include "core/fields/json_fields.hpp"

namespace mervik {
namespace {

using RecordFields = JsonFields;

// The object inside `value`, nullptr for a JSON null, or an error for any other type. `record`
// names the record in the error.
Result<const boost::json::object*> recordObject(const boost::json::value& value, std::string_view record) {
  // Null is a success that carries a null pointer, so the caller can tell it from a wrong type;
  // the cast gives the bare nullptr the result's pointer type.
  if (value.is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (const auto* object = value.if_object()) return object;
  return fail(std::string(record) + " is not a JSON object");
}

// Decodes `value` as the record called `name`: `read` fills the fields from the members.
template <typename T, typename Read>
Result<T> decodeRecord(const boost::json::value& value, std::string_view name, Read read) {
  auto object = recordObject(value, name);
  if (!object) return fail(object.error());
  T out{};
  // *object is the pointer and **object the JSON object, so null has to leave here, before the
  // dereference below. The caller gets a default record, for example a Buffer with Used 0 and
  // empty lists.
  if (*object == nullptr) return out;
  RecordFields fields(**object);
  read(fields, out);
  // The readers don't stop at a bad member; the problem is kept in `fields` and looked at only
  // after the last read. A half-filled `out` is then dropped, and the error carries the record's
  // name.
  if (fields.problem()) return fail(Error::wrap(name, *fields.problem()));
  return out;
}

// T is the element's static type, so a vector of Outgoing uses Outgoing::toJson. An empty vector
// gives [], and leaving the member out is up to the caller.
template <typename T>
boost::json::array recordList(const std::vector<T>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item.toJson());
  return out;
}

boost::json::array textList(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Leaving out an empty text loses nothing, since an absent member reads back as the empty string.
void putText(boost::json::object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void putFlag(boost::json::object& out, std::string_view key, bool value) {
  if (value) out[key] = true;
}

void putTexts(boost::json::object& out, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = textList(value);
}

// Adds to an object the caller owns, which lets Outgoing put these members beside its own instead
// of in a nested object. "id", "name" and "size" are written even when empty or 0.
void writeFile(const File& file, boost::json::object& out) {
  putText(out, "sha256", file.SHA256);
  putText(out, "kind", file.Kind);
  out["id"] = file.ID;
  out["name"] = file.Name;
  out["size"] = file.Size;
  putText(out, "packId", file.PackID);
}

// Takes a File reference so that it also fills the File part of an Outgoing.
void readFile(RecordFields& f, File& out) {
  out.SHA256 = f.text("sha256");
  out.Kind = f.text("kind");
  out.ID = f.text("id");
  out.Name = f.text("name");
  out.Size = f.integer("size");
  out.PackID = f.text("packId");
}

}  // namespace

boost::json::object File::toJson() const {
  boost::json::object out;
  writeFile(*this, out);
  return out;
}

Result<File> File::fromJson(const boost::json::value& value) {
  return decodeRecord<File>(value, "file", readFile);
}

// Hides File::toJson rather than overriding it: a call through a File reference would write the
// file members only. A default Outgoing gives "id" and "name" as "", and "size", "remaining" and
// "expires" as 0, with nothing else.
boost::json::object Outgoing::toJson() const {
  boost::json::object out;
  writeFile(*this, out);
  out["remaining"] = Remaining;
  out["expires"] = Expires;
  putText(out, "roomId", RoomID);
  putText(out, "channelName", ChannelName);
  putText(out, "roomName", RoomName);
  putFlag(out, "call", Call);
  putFlag(out, "direct", Direct);
  return out;
}

Result<Outgoing> Outgoing::fromJson(const boost::json::value& value) {
  return decodeRecord<Outgoing>(value, "outgoing file", [](RecordFields& f, Outgoing& out) {
    readFile(f, out);
    out.Remaining = f.integer("remaining");
    out.Expires = f.integer("expires");
    out.RoomID = f.text("roomId");
    out.ChannelName = f.text("channelName");
    out.RoomName = f.text("roomName");
    out.Call = f.flag("call");
    out.Direct = f.flag("direct");
  });
}

boost::json::object Buffer::toJson() const {
  boost::json::object out;
  out["used"] = Used;
  out["limit"] = Limit;
  out["incoming"] = recordList(Incoming);
  out["outgoing"] = recordList(Outgoing);
  if (!Stickers.empty()) out["stickers"] = recordList(Stickers);
  return out;
}

Result<Buffer> Buffer::fromJson(const boost::json::value& value) {
  return decodeRecord<Buffer>(value, "file buffer", [](RecordFields& f, Buffer& out) {
    out.Used = f.integer("used");
    out.Limit = f.integer("limit");
    out.Incoming = f.records<File>("incoming");
    // The qualification is needed because inside Buffer the plain name Outgoing finds the member
    // vector, not the type.
    out.Outgoing = f.records<mervik::Outgoing>("outgoing");
    out.Stickers = f.records<File>("stickers");
  });
}

boost::json::object StickerPackPreview::toJson() const {
  boost::json::object out;
  if (!Files.empty()) out["files"] = recordList(Files);
  putTexts(out, "urls", URLs);
  return out;
}

Result<StickerPackPreview> StickerPackPreview::fromJson(const boost::json::value& value) {
  return decodeRecord<StickerPackPreview>(value, "sticker pack preview", [](RecordFields& f, StickerPackPreview& out) {
    out.Files = f.records<File>("files");
    out.URLs = f.texts("urls");
  });
}

boost::json::object StickerPack::toJson() const {
  boost::json::object out;
  out["id"] = ID;
  out["title"] = Title;
  putTexts(out, "urls", URLs);
  // Tests presence, not content: a preview without files and links is still written, as {}, while
  // an absent one adds no member.
  if (Preview) out["preview"] = Preview->toJson();
  putFlag(out, "public", Public);
  putTexts(out, "sharedWith", SharedWith);
  putFlag(out, "imported", Imported);
  putFlag(out, "canUpdate", CanUpdate);
  putText(out, "author", Author);
  return out;
}

Result<StickerPack> StickerPack::fromJson(const boost::json::value& value) {
  return decodeRecord<StickerPack>(value, "sticker pack", [](RecordFields& f, StickerPack& out) {
    out.ID = f.text("id");
    out.Title = f.text("title");
    out.URLs = f.texts("urls");
    out.Preview = f.record<StickerPackPreview>("preview");
    out.Public = f.flag("public");
    out.SharedWith = f.texts("sharedWith");
    out.Imported = f.flag("imported");
    out.CanUpdate = f.flag("canUpdate");
    out.Author = f.text("author");
  });
}

boost::json::object StickerPacks::toJson() const {
  boost::json::object out;
  out["owned"] = recordList(Owned);
  out["friends"] = recordList(Friends);
  return out;
}

Result<StickerPacks> StickerPacks::fromJson(const boost::json::value& value) {
  return decodeRecord<StickerPacks>(value, "sticker packs", [](RecordFields& f, StickerPacks& out) {
    out.Owned = f.records<StickerPack>("owned");
    out.Friends = f.records<StickerPack>("friends");
  });
}

boost::json::object StickerPackEdit::toJson() const {
  boost::json::object out;
  // Written even when empty, unlike the four texts after it.
  out["action"] = Action;
  putText(out, "packId", PackID);
  putText(out, "value", Value);
  putText(out, "room", Room);
  putText(out, "messageId", MessageID);
  return out;
}

Result<StickerPackEdit> StickerPackEdit::fromJson(const boost::json::value& value) {
  return decodeRecord<StickerPackEdit>(value, "sticker pack edit", [](RecordFields& f, StickerPackEdit& out) {
    out.Action = f.text("action");
    out.PackID = f.text("packId");
    out.Value = f.text("value");
    out.Room = f.text("room");
    out.MessageID = f.text("messageId");
  });
}

}  // namespace mervik
