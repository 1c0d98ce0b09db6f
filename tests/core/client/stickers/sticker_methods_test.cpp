// The Client's sticker methods against the devserver's file buffer: uploads with their size
// rules and refusals, the media cache primed with what was sent, and packs made, shared,
// imported and removed between two accounts.

#include <gtest/gtest.h>

#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "devserver/devserver_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/gif_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/base64.hpp"

namespace mervik {

// Installs a file session as the Client's live one, as the read loop does on "state".
struct FileClientTestAccess {
  // Sets the session id and the files under one hold of the Client's mutex, so code that takes the
  // same mutex sees both changes or neither.
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
};

namespace test {
namespace {

// The id installed in both Clients and passed with their calls. A call with another id, such as
// "attempt-2" below, is refused.
constexpr const char* kSession = "attempt-1";

using test::plainProtect;

std::string base64Of(const Bytes& bytes) { return base64Encode(bytes); }

// A PNG-looking picture of exactly `size` bytes (the server sniffs only its head).
Bytes pngOf(std::size_t size) {
  // Eight bytes of PNG signature, then filler. A `size` below 8 would cut the signature itself;
  // the smallest used here is 100.
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  b.resize(size, 7);
  return b;
}

// One signed-in account: its chat connection (which keeps the file key valid) and a Client
// whose live file session uses that key.
struct Member {
  std::unique_ptr<ChatClient> chat;
  FakeHost host;
  std::unique_ptr<Client> client;
  // Shared with the Client and kept here as well, so that TearDown can end the session before the
  // Client goes away.
  std::shared_ptr<FileSession> files;
  // The state read right after connecting. connect() takes the file key from it, and tests look up
  // the announced features in it.
  json::object state;
};

class StickerMethodsTest : public DevServerFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the accounts and connections below need its server.
    DevServerFixture::SetUp();
    annaAccount_ = account("anna@example.org", "Анна");
    borisAccount_ = account("boris@example.org", "Борис");
    befriend(annaAccount_, borisAccount_);
    // A failed ASSERT in connect() leaves only connect(), so the second account is still tried.
    // gtest then skips the test body but runs TearDown.
    connect(anna_, annaAccount_, "anna");
    connect(boris_, borisAccount_, "boris");
  }
  void TearDown() override {
    for (Member* m : {&anna_, &boris_}) {
      // `files` is null when connect() stopped early. The file session ends first, then the Client
      // that uses it, and the chat connection goes last because it keeps the file key valid.
      if (m->files) m->files->end();
      m->client.reset();
      m->chat.reset();
    }
    DevServerFixture::TearDown();
  }

  // The order is fixed: the chat connection delivers the state, the state holds the file key, and
  // the file session must be open with that key before it can be installed in the Client.
  void connect(Member& m, const Account& a, const std::string& folder) {
    m.chat = chat(a);
    ASSERT_NE(m.chat, nullptr);
    m.state = m.chat->state();
    Platform platform = m.host.platform();
    // Each account has its own data folder, so the two Clients share no cache. What the friend
    // sees cannot come from a picture that the author's Client stored.
    platform.DataDir = (dir_.path() / folder).string();
    platform.ProtectCacheKey = plainProtect;
    m.client = Client::New(Context::background(), "", std::move(platform), ClientSettings{});
    auto files = FileSession::open(Context::background(), Config{server().chatUrl(), "", ""}, str(m.state, "fileKey"),
                                   dir_.path() / folder / "attachments", nullptr, plainProtect);
    ASSERT_TRUE(files) << files.error().text();
    m.files = *files;
    FileClientTestAccess::install(*m.client, kSession, m.files);
  }

  static std::vector<File> stickersOf(Member& m) {
    // A failure is recorded and gives an empty list, so tests check the size, or use at(), before
    // they read an element.
    auto buffer = m.client->AttachmentBuffer(kSession);
    EXPECT_TRUE(buffer) << buffer.error().text();
    return buffer ? buffer->Stickers : std::vector<File>{};
  }

  static WebResponse preview(Member& m, const std::string& id) {
    WebRequest r;
    // Calls the Client's request handler directly, without a socket. The query names only the
    // session, so the picture has to be reachable without the help of a chat message.
    r.method = "GET";
    r.path = "/sticker-preview/" + id;
    r.target = r.path;
    r.query = {{"session", kSession}};
    return m.client->ServeHTTP(r);
  }

  static std::string create(Member& m, const std::string& title) {
    // The pack id is empty because the pack does not exist yet, and the title travels as the
    // value. A failure is recorded and returns an empty id.
    auto id = m.client->EditStickerPack(kSession, "create", "", title);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  TempDir dir_;
  Account annaAccount_, borisAccount_;
  Member anna_, boris_;
};

TEST_F(StickerMethodsTest, StateAnnouncesTheStickerFeatures) {
  EXPECT_TRUE(anna_.state.contains("uploadedStickers"));
  EXPECT_TRUE(anna_.state.contains("stickerPacks"));
}

TEST_F(StickerMethodsTest, AStickerOfThirtyKilobytesIsStoredAsSentAndServedFromTheCache) {
  // 30720 = 30 x 1024 is the largest size accepted for a picture that is not re-encoded;
  // RefusalsHaveTheirTexts sends one byte more.
  const Bytes exact = pngOf(30720);
  ASSERT_TRUE(anna_.client->AddSticker(kSession, "кот.png", base64Of(exact)));
  const auto stickers = stickersOf(anna_);
  ASSERT_EQ(stickers.size(), 1U);
  EXPECT_EQ(stickers[0].Kind, "sticker");
  EXPECT_EQ(stickers[0].Name, "кот.png");
  EXPECT_EQ(stickers[0].Size, 30720);
  // AddSticker names no pack, so the sticker is listed outside of one.
  EXPECT_TRUE(stickers[0].PackID.empty());

  // Gone from the server, the picture still shows: it was cached when it was sent.
  ASSERT_TRUE(anna_.client->DeleteSticker(kSession, stickers[0].ID));
  EXPECT_TRUE(stickersOf(anna_).empty());
  const WebResponse shown = preview(anna_, stickers[0].ID);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, std::string(exact.begin(), exact.end()));
  // Deleting it again is no error.
  EXPECT_TRUE(anna_.client->DeleteSticker(kSession, stickers[0].ID));
}

TEST_F(StickerMethodsTest, RefusalsHaveTheirTexts) {
  // Frames of 1 x 1 keep the file small, so that the refusal comes from the number of frames.
  auto tooManyFrames = makeGif(GifOptions{.frames = std::vector<GifFrame>(1001, GifFrame{.width = 1, .height = 1})});
  ASSERT_TRUE(tooManyFrames);
  const std::string png = base64Of(pngOf(100));
  // Has the form of an id but belongs to nothing, so it passes the form check that "xyz" fails and
  // is refused as not found. It also serves as the id of a sticker to replace that is no longer
  // there.
  const std::string unknownPack = "0123456789abcdef01234567";
  struct Case {
    const char* name;
    // These follow the argument order of SaveSticker. `replace` is the id of the sticker that
    // gives way, and is empty for a plain upload.
    std::string session, pack, fileName, data, replace;
    std::vector<std::int64_t> crop;
    std::string error;
  };
  // The 41943044 letters A are valid Base64 for 41943044 / 4 x 3 = 31457283 bytes, three more than
  // 30 MiB (31457280), so it is the size and not the encoding that is refused. Many cases reuse
  // the acceptable 100-byte `png`, which leaves the changed argument as the reason for the
  // refusal.
  const Case cases[] = {
      {"other session", "attempt-2", "", "a.png", png, "", {}, "Нет соединения с файловым буфером"},
      {"name with a slash", kSession, "", "a/b.png", png, "", {}, "Некорректное имя стикера"},
      {"blank name", kSession, "", "  ", png, "", {}, "Некорректное имя стикера"},
      {"not Base64", kSession, "", "a.png", "!!!", "", {}, "Не удалось прочитать файл стикера"},
      {"empty data", kSession, "", "a.png", "", "", {}, "Не удалось прочитать файл стикера"},
      {"one byte too many", kSession, "", "a.png", base64Of(pngOf(30721)), "", {},
       "Размер стикера должен быть не больше 30 КБ"},
      {"source over 30 MiB", kSession, "", "a.png", std::string(41943044, 'A'), "", {},
       "Максимальный размер исходного файла — 30 МБ"},
      {"too many frames", kSession, "", "a.gif", base64Of(*tooManyFrames), "", {},
       "GIF слишком большой для обработки. Попробуйте уменьшить его разрешение или длительность"},
      {"bad crop", kSession, "", "a.gif", base64Of(*makeGif()), "", {10, 10, 10, 50}, "Некорректная область обрезки GIF"},
      {"malformed pack", kSession, "xyz", "a.png", png, "", {}, "Некорректный стикерпак"},
      {"unknown pack", kSession, unknownPack, "a.png", png, "", {}, "Стикерпак не найден"},
      {"not a picture", kSession, "", "a.txt", base64Of(toBytes("plain words")), "", {},
       "Сервер отклонил изображение стикера"},
      {"replacing a vanished sticker", kSession, "", "a.png", png, unknownPack, {},
       "Стикер уже изменён или удалён. Обновите коллекцию"},
  };
  for (const Case& c : cases) {
    auto saved = anna_.client->SaveSticker(c.session, c.pack, c.fileName, c.data, c.replace, c.crop);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), c.error) << c.name;
  }
  // None of the refused uploads may leave a sticker behind.
  EXPECT_TRUE(stickersOf(anna_).empty());
  auto deleted = anna_.client->DeleteSticker(kSession, "not-an-id");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "Некорректный стикер");
}

TEST_F(StickerMethodsTest, ALargeGifIsShrunkIntoAPackAndReplacedUnderANewIdentifier) {
  GifOptions noise;
  noise.width = 800;
  noise.height = 600;
  noise.globalPalette = gifPalette(256);
  noise.frames = {GifFrame{.pattern = GifPattern::Noise}, GifFrame{.pattern = GifPattern::Noise, .seed = 2}};
  auto big = makeGif(noise);
  ASSERT_TRUE(big);
  // Guards the premise: a GIF within the limit could be stored without shrinking, and the size
  // check below would prove nothing.
  ASSERT_GT(big->size(), 30720U);
  const std::string pack = create(anna_, "Коты");
  ASSERT_TRUE(anna_.client->AddStickerToPack(kSession, pack, "шум.gif", base64Of(*big)));
  auto stickers = stickersOf(anna_);
  ASSERT_EQ(stickers.size(), 1U);
  EXPECT_EQ(stickers[0].PackID, pack);
  EXPECT_LE(stickers[0].Size, 30720);
  const WebResponse shown = preview(anna_, stickers[0].ID);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.headers.get("Content-Type").value_or(""), "image/gif");
  // The body served is as long as the listed size, so the preview shows the shrunk GIF and not the
  // source.
  EXPECT_EQ(static_cast<std::int64_t>(shown.body.size()), stickers[0].Size);

  // Re-cropped: the old sticker gives way to one of the crop's size.
  ASSERT_TRUE(anna_.client->SaveSticker(kSession, pack, "шум.gif", base64Of(*big), stickers[0].ID, {0, 0, 100, 100}));
  const auto replaced = stickersOf(anna_);
  // Still one sticker, in the same pack but under a new id. Previews are asked for by id, so the
  // new id cannot bring up the old picture.
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_NE(replaced[0].ID, stickers[0].ID);
  EXPECT_EQ(replaced[0].PackID, pack);

  auto packs = anna_.client->StickerPacks(kSession);
  ASSERT_TRUE(packs) << packs.error().text();
  ASSERT_EQ(packs->Owned.size(), 1U);
  ASSERT_TRUE(packs->Owned[0].Preview);
  ASSERT_EQ(packs->Owned[0].Preview->Files.size(), 1U);
  // The pack's preview has to follow the replacement too, not just the list of stickers.
  EXPECT_EQ(packs->Owned[0].Preview->Files[0].ID, replaced[0].ID);
}

TEST_F(StickerMethodsTest, APackIsSharedImportedAndRemovedBetweenFriends) {
  // The spaces round the title are there to be trimmed: the friend sees "Коты" further down.
  const std::string pack = create(anna_, "  Коты  ");
  ASSERT_TRUE(anna_.client->AddStickerToPack(kSession, pack, "кот.png", base64Of(pngOf(500))));
  ASSERT_TRUE(anna_.client->EditStickerPack(kSession, "addURL", pack, "https://example.org/cat.webp"));

  auto before = boris_.client->StickerPacks(kSession);
  ASSERT_TRUE(before);
  // Friendship alone shows no packs; the pack appears only after the share below.
  EXPECT_TRUE(before->Friends.empty());

  // Drops the events received so far, so that the one awaited after the share is not an earlier
  // one.
  boris_.chat->dropEvents();
  // The share action takes its value as the text of a JSON array of member ids.
  const std::string friends = serializeJson(json::array{json::value(borisAccount_.memberId)});
  auto shared = anna_.client->EditStickerPack(kSession, "share", pack, friends);
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(*shared, pack);
  boris_.chat->expect("stickerPacksChanged");

  auto seen = boris_.client->StickerPacks(kSession);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->Friends.size(), 1U);
  EXPECT_EQ(seen->Friends[0].Title, "Коты");
  EXPECT_EQ(seen->Friends[0].Author, "Анна");
  EXPECT_EQ(seen->Friends[0].URLs, std::vector<std::string>{"https://example.org/cat.webp"});
  // Both flags are still false for a pack that is merely shared; they turn true after the import
  // below.
  EXPECT_FALSE(seen->Friends[0].Imported);
  EXPECT_FALSE(seen->Friends[0].CanUpdate);
  // The friend sees the pack's sticker too.
  ASSERT_TRUE(seen->Friends[0].Preview);
  ASSERT_EQ(seen->Friends[0].Preview->Files.size(), 1U);
  EXPECT_EQ(preview(boris_, seen->Friends[0].Preview->Files[0].ID).status, 200);

  auto imported = boris_.client->EditStickerPack(kSession, "import", pack, "");
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(*imported, pack);
  // Imported, it is one of Борис's own collections, with its author and refreshable while shared.
  auto after = boris_.client->StickerPacks(kSession);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Friends.empty());
  // `Owned` lists imported packs beside a member's own, so being listed there does not give the
  // right to edit. The refused publish below shows this.
  ASSERT_EQ(after->Owned.size(), 1U);
  EXPECT_TRUE(after->Owned[0].Imported);
  EXPECT_TRUE(after->Owned[0].CanUpdate);
  EXPECT_EQ(after->Owned[0].Author, "Анна");

  // Only the author changes the pack; the server's text explains why.
  auto foreign = boris_.client->EditStickerPack(kSession, "publish", pack, "");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Изменять стикерпак может только его автор");

  ASSERT_TRUE(anna_.client->EditStickerPack(kSession, "remove", pack, ""));
  auto gone = boris_.client->StickerPacks(kSession);
  ASSERT_TRUE(gone);
  // Removal by the author also takes the imported pack away from the friend, and the sticker
  // inside it from the author's own list.
  EXPECT_TRUE(gone->Friends.empty());
  EXPECT_TRUE(gone->Owned.empty());
  EXPECT_TRUE(stickersOf(anna_).empty());
}

TEST_F(StickerMethodsTest, PackEditRefusalsAreTheServersTexts) {
  const std::string pack = create(anna_, "Коты");
  // A real member who is nobody's friend, so the refusal to share is about friendship and not
  // about an unknown id.
  const Account stranger = account("carl@example.org", "Карл");
  struct Case {
    const char* name;
    std::string action, pack, value, error;
  };
  // The meaning of `value` changes with the action: a title for create, a JSON array of member ids
  // for share, a link for addURL, and nothing for publish and import. The blank title is three
  // characters long, yet counts as empty.
  const Case cases[] = {
      {"unknown action", "shuffle", pack, "", "Неизвестное действие со стикерпаком"},
      {"unknown pack", "publish", "0123456789abcdef01234567", "", "Стикерпак не найден"},
      {"blank title", "create", "", "   ", "Название стикерпака должно содержать от 1 до 64 символов"},
      {"share with a stranger", "share", pack, serializeJson(json::array{json::value(stranger.memberId)}),
       "Поделиться стикерпаком можно только с друзьями"},
      {"link that is not https", "addURL", pack, "http://example.org/a.webp", "Некорректная ссылка на стикер"},
      {"importing one's own pack", "import", pack, "", "Это ваш собственный стикерпак"},
  };
  for (const Case& c : cases) {
    auto edited = anna_.client->EditStickerPack(kSession, c.action, c.pack, c.value);
    ASSERT_FALSE(edited) << c.name;
    EXPECT_EQ(edited.error().text(), c.error) << c.name;
  }
  // A chat message without an uploaded sticker has no pack and nothing to copy.
  auto none = anna_.client->StickerMessagePack(kSession, "room-1", "message-1");
  // There are two levels here: the Result says that the request worked, and the value inside says
  // whether there is a pack. This is a success that holds none.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto copied = anna_.client->CopyMessageSticker(kSession, "room-1", "message-1", pack);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "В сообщении нет стикера, который можно скопировать");
}

TEST_F(StickerMethodsTest, AStickerSentInAChatIsSeenAndCopiedByTheFriend) {
  EXPECT_TRUE(boris_.state.contains("stickerMessageActions"));
  const std::string pack = create(anna_, "Коты");
  const Bytes picture = pngOf(700);
  ASSERT_TRUE(anna_.client->AddStickerToPack(kSession, pack, "кот.png", base64Of(picture)));
  // at() throws on an empty list, which gtest reports as a failure, where operator[] would be
  // undefined behaviour.
  const std::string sticker = stickersOf(anna_).at(0).ID;

  anna_.chat->send({{"type", "openDirect"}, {"to", borisAccount_.memberId}});
  // Opening the direct room shows up in a state whose chatRoom starts with "dm-". The predicate
  // accepts only such a state, so one that names another room is not mistaken for it.
  const std::string dm =
      str(anna_.chat->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  ASSERT_FALSE(dm.empty());
  // The message carries the ids of the sticker and its pack, not the picture itself.
  anna_.chat->send({{"type", "message"}, {"room", dm}, {"sticker", true}, {"stickerId", sticker}, {"stickerPackId", pack}});
  // Matches by sticker id, so that another "message" event is not taken for this one. The key and
  // its type are checked first, because get_object() requires the value to be an object.
  const auto isSticker = [&](const json::object& e) {
    auto it = e.find("message");
    return it != e.end() && it->value().is_object() && str(it->value().get_object(), "stickerId") == sticker;
  };
  const json::object seen = boris_.chat->expect("message", isSticker);
  ASSERT_TRUE(seen.contains("message"));
  const std::string message = str(seen.at("message").get_object(), "id");
  EXPECT_TRUE(seen.at("message").get_object().at("sticker").as_bool());

  // The pack is neither shared nor public: the friend sees the picture through the message only.
  WebRequest shown;
  // Written out instead of using preview(), which sends only the session. The room and message ids
  // name the message through which the friend may see the picture.
  shown.method = "GET";
  shown.path = "/sticker-preview/" + sticker;
  shown.target = shown.path;
  shown.query = {{"session", kSession}, {"room", dm}, {"message", message}};
  const WebResponse r = boris_.client->ServeHTTP(shown);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(picture.begin(), picture.end()));
  auto hidden = boris_.client->StickerMessagePack(kSession, dm, message);
  ASSERT_TRUE(hidden) << hidden.error().text();
  // A success without a pack: the friend can see the picture, but where it comes from stays hidden
  // until the pack is published.
  EXPECT_FALSE(*hidden);

  ASSERT_TRUE(anna_.client->EditStickerPack(kSession, "publish", pack, ""));
  auto origin = boris_.client->StickerMessagePack(kSession, dm, message);
  ASSERT_TRUE(origin) << origin.error().text();
  ASSERT_TRUE(*origin);
  EXPECT_EQ((*origin)->ID, pack);
  EXPECT_TRUE((*origin)->Public);
  EXPECT_EQ((*origin)->Author, "Анна");

  const std::string own = create(boris_, "Мои");
  ASSERT_TRUE(boris_.client->CopyMessageSticker(kSession, dm, message, own));
  const auto copied = stickersOf(boris_);
  ASSERT_EQ(copied.size(), 1U);
  EXPECT_EQ(copied[0].PackID, own);
  EXPECT_EQ(copied[0].Size, 700);
  // The copy has the same 700 bytes but an id of its own, in the friend's pack.
  EXPECT_NE(copied[0].ID, sticker);

  // A stranger's sticker cannot be sent by someone who does not see it.
  const Account carl = account("carl@example.org", "Карл");
  // This third account is a friend of the receiver only, not of the sticker's author, so
  // friendship gives it no way to the pack.
  befriend(carl, borisAccount_);
  auto carlChat = chat(carl);
  carlChat->state();
  carlChat->send({{"type", "openDirect"}, {"to", borisAccount_.memberId}});
  const std::string carlDm =
      str(carlChat->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  // The pack has been public since the publish step above. It must be withdrawn first, or the
  // third account could see the sticker and the refusal below would not be put to the test.
  ASSERT_TRUE(anna_.client->EditStickerPack(kSession, "unpublish", pack, ""));
  carlChat->send({{"type", "message"}, {"room", carlDm}, {"sticker", true}, {"stickerId", sticker}});
  const json::object refused = carlChat->expect("error");
  EXPECT_EQ(str(refused, "text"), "Стикер недоступен");
}

}  // namespace
}  // namespace test
}  // namespace mervik
