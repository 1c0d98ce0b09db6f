/*
 * Checks how the attachment and sticker records are written to JSON and read back. Most tests go
 * through expectRoundTrip, which compares the exact text and then decodes it through decode() into
 * an equal record. Hand-written JSON covers what reading tolerates, such as nulls, other letter
 * case and unknown members, and which wrong types make the record fail. The last test checks the
 * size above which a file must be downloaded by hand.
 */
#include "core/attachment/file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace mervik {
namespace {

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId = "0123456789abcdef01234567";

// Uses EXPECT and not ASSERT because gtest's fatal checks can only be used in functions returning
// void. After a failure it returns a default record, so the caller carries on and its own
// comparisons fail as well. The early return keeps an unparsed value from being dereferenced.
template <typename T>
T decode(const std::string& text) {
  auto value = parseJson(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return T{};
  auto record = T::fromJson(*value);
  EXPECT_TRUE(record.has_value()) << text << ": " << (record ? "" : record.error().text());
  return record.value_or(T{});
}

// The record written as JSON text gives `text` exactly (member order and omissions), and that
// text reads back as the same record.
template <typename T>
void expectRoundTrip(const T& record, const std::string& text) {
  // Both directions are needed. Writing alone would miss a member that is lost on reading, and
  // reading alone would miss a changed order or an empty member that should have been left out.
  EXPECT_EQ(serializeJson(record.toJson()), text);
  EXPECT_EQ(decode<T>(text), record) << text;
}

// No field is empty, so every member shows up in the JSON.
File fullFile() { return File{kSha, "sticker", kId, "cat.png", 1234, "pack1"}; }

TEST(AttachmentRecords, FileMembersInOrderWithEmptyOnesOmitted) {
  expectRoundTrip(fullFile(), R"({"sha256":")" + kSha + R"(","kind":"sticker","id":")" + kId +
                                  R"(","name":"cat.png","size":1234,"packId":"pack1"})");
  // The id, name and size are written even when empty or zero. The hash, kind and pack id are left
  // out when empty.
  expectRoundTrip(File{}, R"({"id":"","name":"","size":0})");
  // This size is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. The
  // round trip therefore proves that sizes stay integers all the way.
  expectRoundTrip(File{"", "document", kId, "report.pdf", 9007199254740993, ""},
                  R"({"kind":"document","id":")" + kId + R"(","name":"report.pdf","size":9007199254740993})");
}

TEST(AttachmentRecords, OutgoingEmbedsFileMembersBeforeItsOwn) {
  Outgoing full;
  // Assigns only the File part of the record, leaving the members that Outgoing adds to be set
  // below.
  static_cast<File&>(full) = fullFile();
  full.Remaining = 3;
  full.Expires = 1735689600123;
  full.RoomID = "r1";
  full.ChannelName = "Канал";
  full.RoomName = "Общий";
  full.Call = true;
  full.Direct = true;
  expectRoundTrip(full, R"({"sha256":")" + kSha + R"(","kind":"sticker","id":")" + kId +
                            R"(","name":"cat.png","size":1234,"packId":"pack1","remaining":3,)"
                            R"("expires":1735689600123,"roomId":"r1","channelName":"Канал","roomName":"Общий",)"
                            R"("call":true,"direct":true})");
  Outgoing minimal;
  minimal.ID = kId;
  minimal.Name = "a";
  minimal.Size = 1;
  // The remaining count and the expiry are written even at zero, whereas empty room and channel
  // names and false flags are left out.
  expectRoundTrip(minimal, R"({"id":")" + kId + R"(","name":"a","size":1,"remaining":0,"expires":0})");
}

TEST(AttachmentRecords, BufferListsStayPresentButStickersAreOmittedWhenEmpty) {
  expectRoundTrip(Buffer{}, R"({"used":0,"limit":0,"incoming":[],"outgoing":[]})");
  Buffer buffer;
  buffer.Used = 10;
  buffer.Limit = 104857600;
  buffer.Incoming = {File{"", "voice", kId, "v.ogg", 5, ""}};
  Outgoing sent;
  sent.ID = kId;
  sent.Name = "b";
  sent.Remaining = 1;
  buffer.Outgoing = {sent};
  buffer.Stickers = {File{"", "sticker", kId, "s.png", 7, "p"}};
  // Items inside the lists follow the same omission rules as on their own: the sent one keeps
  // "size":0 and "expires":0 but has no kind.
  expectRoundTrip(buffer, R"({"used":10,"limit":104857600,"incoming":[{"kind":"voice","id":")" + kId +
                              R"(","name":"v.ogg","size":5}],"outgoing":[{"id":")" + kId +
                              R"(","name":"b","size":0,"remaining":1,"expires":0}],"stickers":[{"kind":"sticker","id":")" +
                              kId + R"(","name":"s.png","size":7,"packId":"p"}]})");
}

TEST(AttachmentRecords, StickerPackRecords) {
  StickerPack full;
  full.ID = "p1";
  full.Title = "Коты";
  full.URLs = {"https://a/1", "https://a/2"};
  full.Preview = StickerPackPreview{{File{"", "sticker", kId, "s", 1, "p1"}}, {"https://a/1"}};
  full.Public = true;
  full.SharedWith = {"u1", "u2"};
  full.Imported = true;
  full.CanUpdate = true;
  full.Author = "Мурка";
  expectRoundTrip(full, R"({"id":"p1","title":"Коты","urls":["https://a/1","https://a/2"],"preview":{"files":[{"kind":"sticker","id":")" +
                            kId + R"(","name":"s","size":1,"packId":"p1"}],"urls":["https://a/1"]},)"
                            R"("public":true,"sharedWith":["u1","u2"],"imported":true,"canUpdate":true,"author":"Мурка"})");
  expectRoundTrip(StickerPack{}, R"({"id":"","title":""})");
  // An empty preview is still present; only an absent one is omitted.
  StickerPack emptyPreview;
  emptyPreview.Preview = StickerPackPreview{};
  expectRoundTrip(emptyPreview, R"({"id":"","title":"","preview":{}})");

  StickerPacks packs;
  packs.Owned = {full};
  packs.Friends = {StickerPack{}};
  // Both lists are written even when empty, unlike the urls and sharedWith lists of a single pack,
  // which disappear.
  EXPECT_EQ(serializeJson(StickerPacks{}.toJson()), R"({"owned":[],"friends":[]})");
  expectRoundTrip(packs, R"({"owned":[)" + serializeJson(full.toJson()) + R"(],"friends":[{"id":"","title":""}]})");

  expectRoundTrip(StickerPackEdit{"copySticker", "p1", "v", "room", "m1"},
                  R"({"action":"copySticker","packId":"p1","value":"v","room":"room","messageId":"m1"})");
  expectRoundTrip(StickerPackEdit{"rename", "", "Новое", "", ""}, R"({"action":"rename","value":"Новое"})");
  // The action is the one member an edit always writes. The others appear only when they have
  // text.
  expectRoundTrip(StickerPackEdit{}, R"({"action":""})");
}

TEST(AttachmentRecords, DecodingToleratesCaseNullsAndUnknownMembers) {
  // A null "packid" leaves the field at its default, and "extra" is skipped whatever it contains.
  const File file = decode<File>(R"({"SHA256":")" + kSha + R"(","Kind":"image","ID":")" + kId +
                                 R"(","NAME":"x.jpg","Size":42,"packid":null,"extra":{"a":[1]}})");
  EXPECT_EQ(file, (File{kSha, "image", kId, "x.jpg", 42, ""}));
  // An exact match wins over one that differs in case.
  EXPECT_EQ(decode<File>(R"({"Name":"folded","name":"exact"})").Name, "exact");
  // A bare null gives a default record, although any other non-object, such as [] or "x", is
  // refused in the test below.
  EXPECT_EQ(decode<File>("null"), File{});

  // A null list reads as empty and a null flag as false.
  const Buffer buffer = decode<Buffer>(R"({"used":1,"limit":2,"incoming":null,"outgoing":[{"id":"a","call":true,"Direct":null}]})");
  EXPECT_TRUE(buffer.Incoming.empty());
  ASSERT_EQ(buffer.Outgoing.size(), 1u);
  EXPECT_EQ(buffer.Outgoing[0].ID, "a");
  EXPECT_TRUE(buffer.Outgoing[0].Call);
  EXPECT_FALSE(buffer.Outgoing[0].Direct);

  const StickerPack pack = decode<StickerPack>(R"({"id":"p","preview":null,"urls":["u",null]})");
  EXPECT_FALSE(pack.Preview.has_value());
  // A null inside a list of strings keeps its place as an empty string, so ["u",null] has two
  // elements and not one.
  EXPECT_EQ(pack.URLs, (std::vector<std::string>{"u", ""}));
  // A whole-number double is accepted as an integer.
  EXPECT_EQ(decode<File>(R"({"size":2.0})").Size, 2);
}

TEST(AttachmentRecords, WrongTypesFailTheRecord) {
  struct Case {
    const char* what;
    std::string text;
    std::string inError;  // part of the error text
  };
  // The size 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit maximum of
  // 9223372036854775807, so it is refused and not wrapped. 1.5 fails where 2.0 passed above,
  // because it has a fraction. For nested records the error names the innermost member: a bad size
  // in a pack's preview is reported as "size". A list element of the wrong type is reported with
  // its index, as in "stickers" at 0.
  const Case cases[] = {
      {"file", R"({"size":"12"})", "\"size\""},
      {"file", R"({"size":1.5})", "\"size\""},
      {"file", R"({"size":18446744073709551615})", "\"size\""},
      {"file", R"({"name":5})", "\"name\""},
      {"file", R"([])", "not a JSON object"},
      {"file", R"("x")", "not a JSON object"},
      {"outgoing", R"({"call":"true"})", "\"call\""},
      {"outgoing", R"({"remaining":true})", "\"remaining\""},
      {"buffer", R"({"incoming":{}})", "\"incoming\""},
      {"buffer", R"({"outgoing":[{"id":"a"},{"expires":"soon"}]})", "\"expires\""},
      {"buffer", R"({"stickers":[1]})", "\"stickers\" at 0"},
      {"pack", R"({"preview":[]})", "\"preview\""},
      {"pack", R"({"sharedWith":"u1"})", "\"sharedWith\""},
      {"pack", R"({"urls":[1]})", "\"urls\""},
      {"pack", R"({"preview":{"files":[{"size":"1"}]}})", "\"size\""},
      {"packs", R"({"owned":[{"public":1}]})", "\"public\""},
      {"edit", R"({"action":["a"]})", "\"action\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.text);
    auto value = parseJson(c.text);
    ASSERT_TRUE(value.has_value());
    std::optional<Error> error;
    const std::string what = c.what;
    // Generic because each fromJson returns a result of a different type. Only the error, which
    // has the same type for all of them, is kept for the check below.
    auto check = [&](auto result) {
      EXPECT_FALSE(result.has_value());
      if (!result) error = result.error();
    };
    if (what == "file") check(File::fromJson(*value));
    if (what == "outgoing") check(Outgoing::fromJson(*value));
    if (what == "buffer") check(Buffer::fromJson(*value));
    if (what == "pack") check(StickerPack::fromJson(*value));
    if (what == "packs") check(StickerPacks::fromJson(*value));
    if (what == "edit") check(StickerPackEdit::fromJson(*value));
    // Also catches a misspelt "what" in the table: no branch would run, and the error would still
    // be empty.
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->text().find(c.inError), std::string::npos) << error->text();
  }
}

TEST(AttachmentRecords, ManualDownloadAboveThirtyMebibytes) {
  struct Case {
    std::int64_t size;
    bool manual;
  };
  // Thirty mebibytes are 30 * 1024 * 1024 = 31457280 bytes. That exact size still needs no manual
  // step, and one byte more does. A negative size counts as small.
  const Case cases[] = {{0, false}, {1, false}, {31457280, false}, {31457281, true}, {104857600, true}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    File file;
    file.Size = c.size;
    EXPECT_EQ(file.RequiresManualDownload(), c.manual);
    // The same rule must hold for a sent file, which carries its size in the File part.
    Outgoing sent;
    sent.Size = c.size;
    EXPECT_EQ(sent.RequiresManualDownload(), c.manual);
  }
}

}  // namespace
}  // namespace mervik
