// The file buffer's sticker paths as a client meets them: the statuses and texts of refused
// uploads and edits, who may fetch a sticker's picture, and the buffer listing of stickers.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"

namespace mervik::test {
namespace {

// Exercises sticker uploads, pack edits and picture access over HTTP with three accounts: A and B
// are friends, C is a stranger to both. Requests go through send(), where the file key decides who
// is asking; createPack and uploadTo build on it and return the identifiers that later steps use.
// The chat clients are there to deliver those keys, and results are read back through the listings
// and picture paths. png() makes a body of exactly `size` bytes that starts with the eight-byte
// PNG signature and is filled up with "x", which is enough to be accepted as a picture; a size
// under 8 would cut the signature.
std::string png(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

class StickersTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    c_ = account("c@example.org", "Карл");
    // The only friendship in the fixture; C is left out of it on purpose, as the one who must not
    // see published packs.
    befriend(a_, b_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    cc_ = chat(c_);
    keyA_ = str(ca_->state(), "fileKey");
    keyB_ = str(cb_->state(), "fileKey");
    keyC_ = str(cc_->state(), "fileKey");
  }

  HttpResult send(const std::string& method, const std::string& key, const std::string& path,
                  const std::string& body = {}) {
    HttpHeaders headers;
    // An empty key leaves the header out entirely, which is how the "no file key" case is made.
    if (!key.empty()) headers.set("X-Mervik-Transfer", key);
    headers.set("Content-Type", "application/octet-stream");
    return http().send(method, "/ws/files/" + path, body, headers);
  }
  // A pack of `key`'s owner; its identifier.
  std::string createPack(const std::string& key, const std::string& title) {
    auto r = send("POST", key, "sticker-packs/", serializeJson(json::object{{"action", "create"}, {"value", title}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // The answer to "create" is a bare JSON string, not an object, so it is parsed here instead of
    // being read with object(). Anything else yields "".
    auto id = parseJson(r.body);
    return id && id->is_string() ? std::string(id->get_string()) : std::string();
  }
  std::string uploadTo(const std::string& key, const std::string& pack, const std::string& content) {
    // An empty `pack` leaves the parameter out and the sticker belongs to no pack. The pack
    // identifier goes into the query unescaped.
    auto r = send("POST", key, "stickers/?name=s.png" + (pack.empty() ? "" : "&pack=" + pack), content);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(r.object(), "id");
  }

  Account a_, b_, c_;
  std::unique_ptr<ChatClient> ca_, cb_, cc_;
  std::string keyA_, keyB_, keyC_;
};

TEST_F(StickersTest, UploadsAreCheckedBeforeTheyAreKept) {
  const std::string pack = createPack(keyA_, "Коты");
  // A pack that does exist but belongs to B, so the 404 below is about ownership and not about a
  // wrong identifier.
  const std::string foreignPack = createPack(keyB_, "Чужой");
  struct Case {
    const char* name;
    std::string method, key, path, body;
    int status;
    std::string text;  // "" = not checked
  };
  // 30721 is one byte over the largest accepted size, and "a%2Fb" decodes to a name with a slash.
  // The replace and delete rows pass a pack's identifier where a sticker's is expected, so there
  // is nothing to replace or delete: POST with "replace" is refused as 400 for its method, PUT
  // gets as far as 409.
  const Case cases[] = {
      {"no file key", "POST", "", "stickers/?name=a.png", png(10), 401, ""},
      {"30721 bytes", "POST", keyA_, "stickers/?name=a.png", png(30721), 413, ""},
      {"not a picture", "POST", keyA_, "stickers/?name=a.png", "words", 400, ""},
      {"bad name", "POST", keyA_, "stickers/?name=a%2Fb", png(10), 400, ""},
      {"someone else's pack", "POST", keyA_, "stickers/?name=a.png&pack=" + foreignPack, png(10), 404,
       "Стикерпак не найден"},
      {"replace without PUT", "POST", keyA_, "stickers/?name=a.png&replace=" + pack, png(10), 400, ""},
      {"replacing what is not there", "PUT", keyA_, "stickers/?name=a.png&replace=" + pack, png(10), 409, ""},
      {"deleting what is not there", "DELETE", keyA_, "stickers/" + pack, "", 404, ""},
      {"unknown path", "GET", keyA_, "stickers/nope", "", 404, ""},
  };
  for (const Case& c : cases) {
    auto r = send(c.method, c.key, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.text.empty()) {
      // Refusal texts are sent with a closing newline, which the table leaves out.
      EXPECT_EQ(r.body, c.text + "\n") << c.name;
    }
  }
  // After all the refusals the listing must have no "stickers" field at all; an empty list would
  // fail here too.
  EXPECT_FALSE(send("GET", keyA_, "").object().contains("stickers"));

  // The limit is inclusive: 30720 bytes pass, 30721 were refused above.
  const std::string exact = png(30720);
  auto stored = send("POST", keyA_, "stickers/?name=a.png&pack=" + pack, exact);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const json::object file = stored.object();
  EXPECT_EQ(str(file, "kind"), "sticker");
  EXPECT_EQ(str(file, "packId"), pack);
  EXPECT_EQ(file.at("size").to_number<std::int64_t>(), 30720);
  const auto listed = objects(send("GET", keyA_, "").object(), "stickers");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(str(listed[0], "id"), str(file, "id"));
  auto picture = send("GET", keyA_, "stickers/" + str(file, "id"));
  EXPECT_EQ(picture.status, 200);
  // The picture has to come back byte for byte, without any re-encoding.
  EXPECT_EQ(picture.body, exact);
}

TEST_F(StickersTest, APictureIsShownOnlyToThoseWhoSeeItsPack) {
  const std::string pack = createPack(keyA_, "Коты");
  const std::string sticker = uploadTo(keyA_, pack, png(64));
  // One byte longer than the other picture and in no pack, so publishing the pack must not open
  // it.
  const std::string loose = uploadTo(keyA_, "", png(65));
  const auto status = [&](const std::string& key, const std::string& id) {
    return send("GET", key, "stickers/" + id).status;
  };
  // Friendship alone is not enough before the pack is published, and the refusal is 404, the same
  // as for an unknown path.
  EXPECT_EQ(status(keyB_, sticker), 404);
  EXPECT_EQ(status(keyB_, loose), 404);

  // Published: every friend sees it, a stranger does not.
  ASSERT_EQ(send("POST", keyA_, "sticker-packs/", R"({"action":"publish","packId":")" + pack + R"("})").status, 200);
  EXPECT_EQ(status(keyB_, sticker), 200);
  EXPECT_EQ(status(keyC_, sticker), 404);
  // Still hidden after the publication, because this sticker is in no pack.
  EXPECT_EQ(status(keyB_, loose), 404);
  const auto friendPacks = objects(send("GET", keyB_, "sticker-packs/").object(), "friends");
  ASSERT_EQ(friendPacks.size(), 1U);
  EXPECT_EQ(str(friendPacks[0], "author"), "Анна");
  EXPECT_TRUE(objects(send("GET", keyC_, "sticker-packs/").object(), "friends").empty());

  // Removing the pack takes its stickers with it.
  ASSERT_EQ(send("POST", keyA_, "sticker-packs/", R"({"action":"remove","packId":")" + pack + R"("})").status, 200);
  // Even the owner can no longer fetch it, while the sticker outside the pack is untouched.
  EXPECT_EQ(status(keyA_, sticker), 404);
  EXPECT_EQ(status(keyA_, loose), 200);
}

TEST_F(StickersTest, AnImportedPackIsListedAmongTheImportersOwn) {
  const std::string pack = createPack(keyA_, "Коты");
  const std::string sticker = uploadTo(keyA_, pack, png(64));
  // One pack identifier serves both users, so the key alone decides whether an edit acts as the
  // owner or as the importer. The body is glued together without escaping; only plain words may be
  // passed as `action`.
  const auto edit = [&](const std::string& key, const std::string& action) {
    return send("POST", key, "sticker-packs/", R"({"action":")" + action + R"(","packId":")" + pack + R"("})").status;
  };
  const auto ownedBy = [&](const std::string& key) { return objects(send("GET", key, "sticker-packs/").object(), "owned"); };
  // Publishing comes first, since it is what gives the friend access to the pack being imported.
  ASSERT_EQ(edit(keyA_, "publish"), 200);
  ASSERT_EQ(edit(keyB_, "import"), 200);

  auto owned = ownedBy(keyB_);
  ASSERT_EQ(owned.size(), 1U);
  // The copy is listed under the original identifier and still names the original author;
  // "imported" is what marks it as taken over.
  EXPECT_EQ(str(owned[0], "id"), pack);
  EXPECT_EQ(str(owned[0], "author"), "Анна");
  EXPECT_TRUE(owned[0].at("imported").as_bool());
  EXPECT_TRUE(owned[0].at("canUpdate").as_bool());
  // Once imported, the pack leaves the friends' list, so it is not offered twice.
  EXPECT_TRUE(objects(send("GET", keyB_, "sticker-packs/").object(), "friends").empty());

  // Without access the copy stays listed and shown but can no longer be refreshed, and may still
  // be dropped; then its pictures are gone for the importer and for a friend who never took it.
  ASSERT_EQ(edit(keyA_, "unpublish"), 200);
  owned = ownedBy(keyB_);
  ASSERT_EQ(owned.size(), 1U);
  // The field disappears instead of turning false, so a reader must test for its presence; at()
  // would throw here.
  EXPECT_FALSE(owned[0].contains("canUpdate"));
  EXPECT_EQ(send("GET", keyB_, "stickers/" + sticker).status, 200);
  EXPECT_EQ(edit(keyB_, "remove"), 200);
  EXPECT_TRUE(ownedBy(keyB_).empty());
  EXPECT_EQ(send("GET", keyB_, "stickers/" + sticker).status, 404);
  // "remove" from the importer drops only the importer's copy; the owner's pack remains.
  EXPECT_EQ(ownedBy(keyA_).size(), 1U);
}

TEST_F(StickersTest, PackEditsAnswerWithTheirOwnTexts) {
  const std::string pack = createPack(keyA_, "Коты");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  // The title is one letter over the limit of 64. In the share rows "value" is itself JSON packed
  // into a string: the first holds a proper list with a stranger in it, the second a bare word
  // that is no list, and each has its own text.
  const Case cases[] = {
      {"not JSON", "{", 400, "Некорректный запрос"},
      {"title too long", serializeJson(json::object{{"action", "create"}, {"value", std::string(65, 'a')}}), 400,
       "Название стикерпака должно содержать от 1 до 64 символов"},
      {"share with a stranger",
       serializeJson(json::object{{"action", "share"}, {"packId", pack},
                                  {"value", serializeJson(json::array{json::value(c_.memberId)})}}),
       400, "Поделиться стикерпаком можно только с друзьями"},
      {"share list that is not a list",
       serializeJson(json::object{{"action", "share"}, {"packId", pack}, {"value", "anna"}}), 400,
       "Некорректный список друзей"},
      {"copy from no message",
       serializeJson(json::object{{"action", "copySticker"}, {"packId", pack}, {"room", "r"}, {"messageId", "m"}}), 404,
       "В сообщении нет стикера, который можно скопировать"},
  };
  for (const Case& c : cases) {
    auto r = send("POST", keyA_, "sticker-packs/", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.name;
  }
  // Fifty packs at most.
  for (int i = 1; i < 50; ++i) createPack(keyA_, "Пак " + std::to_string(i));
  auto over = send("POST", keyA_, "sticker-packs/", R"({"action":"create","value":"Ещё"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, "Можно создать не больше 50 стикерпаков\n");
}

}  // namespace
}  // namespace mervik::test
