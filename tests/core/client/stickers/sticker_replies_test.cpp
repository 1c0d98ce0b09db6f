// The Client's checks of what the file buffer answers to sticker requests, against a scripted
// HTTP server: a reply that does not confirm the upload or the pack edit is an error, statuses
// have their texts, and nothing is cached when an upload is not confirmed.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "support/fake_host.hpp"
#include "support/fake_http_server.hpp"
#include "net/web_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {

// Drives a real Client against a scripted server, with no chat connection: the fixture opens a
// FileSession itself and puts it into the client under the client's own mutex. A test sets the
// reply with answer(), calls a Client method, then checks the returned error or value and, through
// the server's recorded requests, what was sent. One reply serves any path and stays in force
// until the next answer(), so the order of the two calls decides what a request meets. The reply
// is shared with the server's handler and guarded by mu_.
struct FileClientTestAccess {
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    // Both fields change under one hold of the mutex, so a thread that takes it cannot see the new
    // session name with the old files.
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
};

namespace test {
namespace {

namespace json = boost::json;

// The calls in the tests must name the session that install() was given.
constexpr const char* kSession = "attempt-1";
constexpr const char* kPack = "0123456789abcdef01234567";
constexpr const char* kSticker = "aaaaaaaaaaaaaaaaaaaaaaaa";

using test::plainProtect;

std::string picture() {
  // The length is given explicitly: byte 89, "PNG", CR LF, 1A, LF make 8 bytes.
  std::string b("\x89PNG\r\n\x1a\n", 8);
  // Padded to 100 bytes, the default size in stored(). A reply that says 99 is therefore a
  // mismatch.
  b.resize(100, 'p');
  return b;
}

class StickerRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler copies reply_ when a request comes, not when it is registered, so a later
    // answer() takes effect without registering again.
    server_.setFallback([this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    Platform platform = host_.platform();
    platform.DataDir = dir_.path().string();
    platform.ProtectCacheKey = plainProtect;
    client_ = Client::New(Context::background(), "", std::move(platform), ClientSettings{});
    // The server's port is known only at run time. The "/chat" path of this address is the prefix
    // of the request paths checked below.
    auto files = FileSession::open(Context::background(),
                                   Config{"ws://127.0.0.1:" + std::to_string(server_.port()) + "/chat", "", ""},
                                   "key-1", dir_.path() / "attachments", nullptr, plainProtect);
    ASSERT_TRUE(files) << files.error().text();
    files_ = *files;
    FileClientTestAccess::install(*client_, kSession, files_);
  }
  void TearDown() override {
    // The fixture shares ownership of the session, so resetting the client alone would not drop
    // the last reference; the session is ended explicitly first.
    files_->end();
    client_.reset();
  }

  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    reply_ = FakeHttpReply::text(status, std::move(body), std::move(type));
  }
  // Builds the confirmation of an upload; by default it fits picture(). An empty pack leaves
  // "packId" out altogether instead of writing an empty string.
  static std::string stored(const std::string& pack, std::int64_t size = 100, const std::string& kind = "sticker",
                            const std::string& id = kSticker) {
    json::object o{{"kind", kind}, {"id", id}, {"name", "a.png"}, {"size", size}};
    if (!pack.empty()) o["packId"] = pack;
    return serializeJson(o);
  }
  // Calls the client's handler directly, without a listener. It asks for kSticker, the identifier
  // stored() gives by default, so an upload confirmed that way is the one looked up.
  int previewStatus() {
    WebRequest r;
    r.method = "GET";
    r.path = std::string("/sticker-preview/") + kSticker;
    r.target = r.path;
    r.query = {{"session", kSession}};
    return client_->ServeHTTP(r).status;
  }

  FakeHttpServer server_;
  std::mutex mu_;
  FakeHttpReply reply_ = FakeHttpReply::text(500, "");
  // Declared before client_ and files_, so it is destroyed after them, while they may still use
  // the directory.
  TempDir dir_;
  FakeHost host_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<FileSession> files_;
};

TEST_F(StickerRepliesTest, AnUploadCountsOnlyWhenTheReplyConfirmsIt) {
  const std::string data = base64Encode(toBytes(picture()));
  struct Case {
    const char* name;
    std::string pack;
    int status;
    std::string body;
    std::string error;  // "" = accepted
  };
  const std::string unconfirmed = "Не удалось подтвердить загрузку стикера";
  const Case cases[] = {
      {"another pack", kPack, 200, stored("bbbbbbbbbbbbbbbbbbbbbbbb"), unconfirmed},
      {"no pack where one was asked", kPack, 200, stored(""), unconfirmed},
      {"a pack where none was asked", "", 200, stored(kPack), unconfirmed},
      {"another size", "", 200, stored("", 99), unconfirmed},
      {"another kind", "", 200, stored("", 100, "image"), unconfirmed},
      {"an identifier that is not one", "", 200, stored("", 100, "sticker", "xyz"), unconfirmed},
      {"not JSON", "", 200, "ok", unconfirmed},
      {"400", "", 400, "no", "Сервер отклонил изображение стикера"},
      {"401", "", 401, "", "Соединение прервалось. Попробуйте загрузить стикер ещё раз"},
      {"404 without a pack", "", 404, "gone", "Сервер не поддерживает загрузку стикеров"},
      {"404 with a pack shows the server's text", kPack, 404, " Набор удалён \n", "Набор удалён"},
      {"413", "", 413, "", "Максимальный размер стикера — 30 КБ"},
      {"500", "", 500, "", "Сервер не смог сохранить стикер"},
      {"507", "", 507, "", "Недостаточно места в буфере"},
  };
  for (const Case& c : cases) {
    // The reply must be in place before the call, because SaveSticker gets its answer within it.
    answer(c.status, c.body);
    auto saved = client_->SaveSticker(kSession, c.pack, "a.png", data, "", {});
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), c.error) << c.name;
  }
  // Nothing unconfirmed reached the cache: the preview asks the server, which refuses.
  answer(404, "");
  // Several of the unconfirmed replies named kSticker, so a picture cached by mistake would give
  // 200 here.
  EXPECT_EQ(previewStatus(), 404);

  answer(200, stored(kPack));
  ASSERT_TRUE(client_->SaveSticker(kSession, kPack, "a.png", data, "", {}));
  // The list also holds the requests of the refused cases and of the preview, so only the last one
  // belongs to the confirmed upload.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().path, "/chat/files/stickers/");
  EXPECT_EQ(requests.back().query, std::string("name=a.png&pack=") + kPack);
  EXPECT_EQ(requests.back().body, picture());
  // The same key that SetUp passed to FileSession::open.
  EXPECT_EQ(requests.back().headers.get("X-Mervik-Transfer").value_or(""), "key-1");
  // Confirmed: served from the cache although the server would refuse it now.
  answer(404, "");
  EXPECT_EQ(previewStatus(), 200);
}

TEST_F(StickerRepliesTest, AReplacementIsAPutNamingTheStickerReplaced) {
  answer(409, "");
  // A non-empty fifth argument names the sticker to replace, which turns the POST of a plain
  // upload into a PUT.
  auto conflict = client_->SaveSticker(kSession, "", "a.png", base64Encode(toBytes(picture())), kSticker, {});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "Стикер уже изменён или удалён. Обновите коллекцию");
  answer(404, "");
  // The body is empty here, so the client's own text appears; the plain upload to a pack above
  // showed the server's trimmed text.
  auto missing = client_->SaveSticker(kSession, kPack, "a.png", base64Encode(toBytes(picture())), kSticker, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Набор недоступен или сервер не поддерживает замену стикеров");
  const auto requests = server_.requests();
  // Exactly two requests for two calls: neither refusal is retried.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "PUT");
  // The first call gave no pack, so the query has no "pack" member.
  EXPECT_EQ(requests[0].query, std::string("name=a.png&replace=") + kSticker);
}

TEST_F(StickerRepliesTest, APackEditCountsOnlyWithAPackIdentifier) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const std::string unconfirmed = "Не удалось подтвердить изменение стикерпака";
  const Case cases[] = {
      {"an object", 200, "{}", unconfirmed},
      {"a short identifier", 200, "\"abc\"", unconfirmed},
      {"not JSON", 200, "done", unconfirmed},
      {"the server's text", 409, "  Стикерпак уже есть  ", "Стикерпак уже есть"},
      {"a blank refusal", 409, "   ", "Ошибка файлового буфера (HTTP 409)"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    auto edited = client_->EditStickerPack(kSession, "create", "", "Коты");
    ASSERT_FALSE(edited) << c.name;
    EXPECT_EQ(edited.error().text(), c.error) << c.name;
  }
  // The reply is a JSON string, quotes included; the result is the bare identifier.
  answer(200, std::string("\"") + kPack + "\"");
  auto created = client_->EditStickerPack(kSession, "create", "", "Коты");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, kPack);
  // The previous reply is still in force, so this edit is confirmed by the same identifier.
  ASSERT_TRUE(client_->CopyMessageSticker(kSession, "room-1", "m-1", kPack));
  const auto requests = server_.requests();
  auto sent = parseJson(requests.back().body);
  ASSERT_TRUE(sent && sent->is_object());
  // Both sides are compared as parsed values, so member order and spacing do not matter.
  EXPECT_EQ(*sent, parseJson(std::string(R"({"action":"copySticker","packId":")") + kPack +
                             R"(","room":"room-1","messageId":"m-1"})")
                       .value());
  EXPECT_EQ(requests.back().path, "/chat/files/sticker-packs/");

  // A deleted sticker that is already gone counts as deleted; other refusals do not.
  answer(404, "");
  EXPECT_TRUE(client_->DeleteSticker(kSession, kSticker));
  answer(500, "");
  auto failed = client_->DeleteSticker(kSession, kSticker);
  ASSERT_FALSE(failed);
  // An empty body falls back to the general text with the status, as the blank 409 did above.
  EXPECT_EQ(failed.error().text(), "Ошибка файлового буфера (HTTP 500)");
}

}  // namespace
}  // namespace test
}  // namespace mervik
