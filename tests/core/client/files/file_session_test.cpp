/*
 * Drives a file session from end to end: uploads, downloads, withdrawals and buffer listings go to
 * a fake server, and each test then compares the result with what the server recorded, what the
 * cache folder holds and which events were emitted. The fixture gives every test its own server,
 * temporary folder and session, so state carries over only between the steps or table rows of one
 * test. The tests that interrupt a transfer run the blocking call on a second thread, wait until
 * events or the server show it under way, stop it, and join before any fatal assertion. The URL
 * and error-text functions are tested from tables with no session at all.
 */
#include "core/client/files/file_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "core/client/files/attachment_cache.hpp"
#include "support/fake_file_server.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/bytes.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::FakeFileServer;

// Upper bound on waiting for another thread or the server to make progress. The waits end as soon
// as the condition holds, so a large value costs time only when a test is about to fail.
constexpr auto kPatience = 5s;

// Keeps the key as it is: enough to test the cache's use of it.
using test::plainProtect;

// Feeds a string to the uploader piece by piece: each call copies as much as fits, moves the
// offset on and returns the count, so "12345" read through a 3-byte buffer gives 3, 2 and then 0
// for the end. The string is held by reference and must outlive the reader; a literal passed
// inside the upload call qualifies, because its temporary lives until that full expression ends. A
// reader is used up by one pass, so every upload needs a new one.
AttachmentReader readerOf(const std::string& text) {
  return [&text, offset = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(out.size(), text.size() - offset);
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    offset += n;
    return n;
  };
}

// Describes a file about to be sent. The identifier is not set, since the upload returns the one
// the server assigned.
File outgoing(std::string kind, std::string name, std::int64_t size) {
  File f;
  f.Kind = std::move(kind);
  f.Name = std::move(name);
  f.Size = size;
  return f;
}

TEST(FileBufferBase, FollowsTheChatAddress) {
  struct Case {
    std::string url;
    std::string base;  // "" = refused
  };
  const std::vector<Case> cases = {
      {"wss://chat.example.org/ws", "https://chat.example.org/ws/files/"},
      {"wss://chat.example.org:8443/ws///", "https://chat.example.org:8443/ws/files/"},
      {"wss://chat.example.org", "https://chat.example.org/files/"},
      {"wss://chat.example.org/ws?tenant=a&x=1", "https://chat.example.org/ws/files/?tenant=a&x=1"},
      {"ws://127.0.0.1:9000/chat/", "http://127.0.0.1:9000/chat/files/"},
      {"ws://[::1]:9000/chat", "http://[::1]:9000/chat/files/"},
      {"ws://chat.example.org/ws", ""},  // plain WebSocket only to loopback
      {"https://chat.example.org/ws", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto base = fileBufferBase(Config{c.url, "", ""});
    if (c.base.empty()) {
      EXPECT_FALSE(base) << c.url;
    } else {
      // A fatal assertion is needed before the dereference below. The streamed message is
      // evaluated only on failure, so error() is never asked of a successful result.
      ASSERT_TRUE(base) << c.url << ": " << base.error().text();
      EXPECT_EQ(*base, c.base) << c.url;
    }
  }
}

// Request parameters are merged into the query the base already has. A name present in both is
// replaced where it stands, so "?room=old&b=2" with room=new gives "?room=new&b=2" and not a
// second room. Values are percent-encoded, with a space as %20, and an empty path or query adds
// nothing to the address.
TEST(FileRequestUrl, AddsTheRequestParametersToTheBaseQuery) {
  struct Case {
    std::string base;
    std::string path;
    FileQuery query;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://h/ws/files/", "", {{"includeManual", "1"}}, "https://h/ws/files/?includeManual=1"},
      {"https://h/ws/files/", "0123456789abcdef01234567", {}, "https://h/ws/files/0123456789abcdef01234567"},
      {"https://h/ws/files/?tenant=a", "", {{"room", "r 1"}}, "https://h/ws/files/?tenant=a&room=r%201"},
      {"https://h/ws/files/?room=old&b=2", "", {{"room", "new"}}, "https://h/ws/files/?room=new&b=2"},
      {"https://h/files/", "stickers/", {{"pack", "p"}}, "https://h/files/stickers/?pack=p"},
  };
  for (const auto& c : cases) {
    auto url = fileRequestUrl(c.base, c.path, c.query);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.url);
  }
}

// One status can have several texts, depending on the method, the path, the query and the server's
// own body. The table pins which of them wins when more than one could apply.
TEST(FileRequestError, ChoosesTheTextInOrder) {
  struct Case {
    std::string method;
    std::string path;
    FileQuery query;
    int status;
    std::string contentType;
    std::string body;
    std::string text;
  };
  // A reply is recognised by its replyTo parameter: with it, a 409 says that the original message
  // is unavailable; the row after it has no replyTo and gets the general text with the status
  // number.
  const FileQuery reply{{"room", "r"}, {"kind", "document"}, {"replyTo", "m1"}};
  // Neighbouring rows often differ in one input, which shows what that input decides. A 409 for
  // "steam" shows the body when it is text/plain but not when it is JSON, and a 403 hides even
  // plain text. A PUT to "stickers/x" that answers 409 shows the server's text if a pack is given
  // and a fixed text if not.
  const std::vector<Case> cases = {
      {"GET", "0123456789abcdef01234567", {}, 404, "text/plain", "no", "Файл больше не находится в буфере"},
      {"POST", "", reply, 409, "", "", "Исходное сообщение недоступно"},
      {"POST", "", {{"kind", "document"}}, 409, "", "", "Ошибка файлового буфера (HTTP 409)"},
      {"POST", "", {{"kind", "image"}}, 413, "", "", "Максимальный размер изображения — 100 КБ"},
      {"POST", "", {{"kind", "document"}}, 413, "", "", "Максимальный размер файла — 100 МБ"},
      {"POST", "", {{"kind", "voice"}}, 413, "", "", "Максимальный размер файла — 30 МБ"},
      {"POST", "", {{"kind", "document"}}, 507, "", "", "Недостаточно места в буфере"},
      {"GET", "", {}, 500, "text/plain", "server text is not shown here", "Ошибка файлового буфера (HTTP 500)"},
      {"GET", "", {}, 302, "", "", "Ошибка файлового буфера (HTTP 302)"},
      // The server's own text, trimmed, where it is shown; a blank one falls through.
      {"POST", "sticker-packs/", {}, 400, "", "  Набор переполнен \n", "Набор переполнен"},
      {"POST", "sticker-packs/", {}, 404, "", "   ", "Файл больше не находится в буфере"},
      {"GET", "steam", {}, 409, "text/plain; charset=utf-8", "Игра уже отправлена", "Игра уже отправлена"},
      {"GET", "steam", {}, 409, "application/json", "{}", "Ошибка файлового буфера (HTTP 409)"},
      {"GET", "steam", {}, 403, "text/plain", "nope", "Ошибка файлового буфера (HTTP 403)"},
      {"DELETE", "stickers/x", {{"pack", "p"}}, 404, "", "Нет такого набора", "Нет такого набора"},
      {"PUT", "stickers/x", {{"pack", "p"}}, 404, "", "ignored", "Набор недоступен или сервер не поддерживает замену стикеров"},
      {"PUT", "stickers/x", {{"pack", "p"}}, 409, "", "Стикер занят", "Стикер занят"},
      {"PUT", "stickers/x", {}, 409, "", "ignored", "Стикер уже изменён или удалён. Обновите коллекцию"},
      {"POST", "stickers/", {}, 400, "", "", "Сервер отклонил изображение стикера"},
      {"POST", "stickers/", {}, 401, "", "", "Соединение прервалось. Попробуйте загрузить стикер ещё раз"},
      {"POST", "stickers/", {}, 404, "", "", "Сервер не поддерживает загрузку стикеров"},
      {"PUT", "stickers/x", {}, 413, "", "", "Максимальный размер стикера — 30 КБ"},
      {"POST", "stickers/", {}, 500, "", "", "Сервер не смог сохранить стикер"},
      {"DELETE", "stickers/x", {}, 404, "", "", "Файл больше не находится в буфере"},
  };
  // The status alone does not identify a row, so the method and path are printed with it when a
  // text differs.
  for (const auto& c : cases) {
    EXPECT_EQ(fileRequestError(c.method, c.path, c.query, c.status, c.contentType, c.body).text(), c.text)
        << c.method << " " << c.path << " " << c.status;
  }
  // At most 1024 bytes of the server's text are read.
  const std::string longText(3000, 'x');
  // Each 'x' is one byte and there is no blank to trim, so 3000 bytes in must give exactly 1024
  // out.
  EXPECT_EQ(fileRequestError("POST", "sticker-packs/", {}, 400, "", longText).text().size(), 1024u);
}

class FileSessionTest : public ::testing::Test {
 protected:
  // Runs before each test and opens the session against the fake server's address and key. With a
  // zero progress interval no read is held back by throttling, so tests can rely on seeing byte
  // counts as they pass.
  void SetUp() override {
    FileSessionOptions options;
    options.progressInterval = 0ms;
    auto opened = FileSession::open(Context::background(), server.config(), server.key(), dir.path() / "attachments",
                                    nullptr, plainProtect, options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // session.
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    // Transfers run on threads other than the test's own in several tests, and the handler is
    // called while they run. The list is therefore touched only under the mutex.
    files->setOnEvent([this](const FileEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }

  // Returns copies in order of arrival, so callers can inspect them without the lock while a
  // transfer keeps adding events.
  std::vector<FileEvent> eventsOfType(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<FileEvent> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Names in the attachment folder, the cache key left out.
  std::vector<std::string> leftInCache() {
    std::vector<std::string> left;
    // With an error code, a folder that does not exist yet gives an empty listing instead of an
    // exception, which is the right answer for a cache nothing was written to.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "attachments", ec)) {
      if (entry.path().filename() != ".attachment-key") left.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the result comparable with a sorted list of
    // expected names.
    std::sort(left.begin(), left.end());
    return left;
  }

  // True if the cache has the attachment in either form. Tests for refused or interrupted
  // transfers need both checks, because the form depends on the content and a stray copy could be
  // in either.
  bool cached(const std::string& id) {
    return files->cache().hasPlainAttachment(id) || files->cache().hasEncryptedAttachment(id);
  }

  // Members are destroyed in reverse order, so declaring the folder first keeps it on disk until
  // the server and the fixture's hold on the session are gone.
  test::TempDir dir;
  FakeFileServer server;
  std::shared_ptr<FileSession> files;
  std::mutex mu;
  std::vector<FileEvent> events;
};

// Follows one upload through all its effects: the request the server saw, the sender's copy in the
// cache and the events. The file name has Cyrillic letters and a space, so it reaches the server
// intact only if the query is encoded correctly.
TEST_F(FileSessionTest, UploadStoresTheFileAndKeepsTheSendersCopy) {
  const std::string body = "%PDF-1.4 a small document";
  auto id = files->uploadAttachment("room-1", readerOf(body), "tag-9", outgoing("document", "отчёт 1.pdf", body.size()),
                                    "msg-3");
  ASSERT_TRUE(id) << id.error().text();
  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(*id, uploads[0].id);
  EXPECT_EQ(uploads[0].body, body);
  // Compares the whole map, so an extra parameter fails the test just as a missing one does.
  EXPECT_EQ(uploads[0].query, (std::map<std::string, std::string>{
                                  {"room", "room-1"}, {"name", "отчёт 1.pdf"}, {"kind", "document"},
                                  {"clientTag", "tag-9"}, {"replyTo", "msg-3"}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("X-Mervik-Transfer").value_or(""), server.key());
  EXPECT_FALSE(requests[0].headers.has("Expect")) << "only a PUT asks for 100-continue";
  EXPECT_EQ(requests[0].headers.get("Content-Length").value_or(""), std::to_string(body.size()));

  // A document is kept encrypted; reading it back gives the bytes sent.
  EXPECT_TRUE(files->cache().hasEncryptedAttachment(*id));
  EXPECT_FALSE(files->cache().hasPlainAttachment(*id));
  auto back = files->cache().readEncryptedAttachment(*id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(asText(*back), body);

  auto transfer = eventsOfType("attachmentTransfer");
  // Three events are the minimum: the start, the full count and the end. The check also keeps the
  // index size() - 2 below from wrapping around.
  ASSERT_GE(transfer.size(), 3u);
  EXPECT_EQ(transfer.front().transfer->state, "progress");
  EXPECT_EQ(transfer.front().transfer->bytes, 0);
  EXPECT_EQ(transfer.front().transfer->clientTag, "tag-9");
  // The last progress event must carry the full size, 25 bytes here, right before the final event.
  // How many come between the first and this one depends on how the body is read, so that is left
  // open.
  EXPECT_EQ(transfer[transfer.size() - 2].transfer->bytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(transfer.back().transfer->state, "finished");
  // An upload runs under the empty identifier even after the server has assigned one; its events
  // are matched by the client tag instead.
  EXPECT_EQ(transfer.back().transfer->id, "");
}

// Empty optional arguments must be absent from the query, not sent as empty values. A body of zero
// bytes is still a complete upload and gets an identifier.
TEST_F(FileSessionTest, UploadWithoutOptionalParametersAndEmptyBody) {
  auto id = files->uploadAttachment("room-1", readerOf(""), "", outgoing("document", "empty.txt", 0), "");
  ASSERT_TRUE(id) << id.error().text();
  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].query.contains("clientTag"));
  EXPECT_FALSE(uploads[0].query.contains("replyTo"));
  EXPECT_TRUE(uploads[0].body.empty());
}

// A refused upload normally ends in an error whose text depends on the kind and on whether it was
// a reply. Status 507 is the exception: it comes back as a successful result holding the word
// "full", so callers must compare the value before using it as an identifier.
TEST_F(FileSessionTest, UploadRefusalsByKindAndReply) {
  struct Case {
    int status;
    std::string kind;
    std::string replyTo;
    std::string result;  // the answered word, or
    std::string error;   // the error text
  };
  const std::vector<Case> cases = {
      {413, "image", "", "", "Максимальный размер изображения — 100 КБ"},
      {413, "document", "", "", "Максимальный размер файла — 100 МБ"},
      {413, "voice", "", "", "Максимальный размер файла — 30 МБ"},
      {409, "document", "msg-1", "", "Исходное сообщение недоступно"},
      {409, "document", "", "", "Ошибка файлового буфера (HTTP 409)"},
      {507, "document", "", "full", ""},
      {500, "document", "msg-1", "", "Ошибка файлового буфера (HTTP 500)"},
  };
  const std::string body = "0123456789";
  for (const auto& c : cases) {
    server.setUploadStatus(c.status);
    auto sent = files->uploadAttachment("room", readerOf(body), "", outgoing(c.kind, "a.bin", body.size()), c.replyTo);
    // An empty error text marks a row that expects a result instead of an error.
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << c.status << ": " << sent.error().text();
      EXPECT_EQ(*sent, c.result);
    } else {
      ASSERT_FALSE(sent) << c.status << " " << c.kind;
      EXPECT_EQ(sent.error().text(), c.error);
    }
  }
  // All uploads share the empty identifier, so one that stayed registered would block every later
  // upload.
  EXPECT_FALSE(files->transfers().running("")) << "every refused upload finished";
}

// The server accepts the upload but its answer is altered so that one field contradicts what was
// sent. The client must reject the answer as a whole and keep no sender's copy.
TEST_F(FileSessionTest, AWrongReplyCachesNothing) {
  struct Case {
    std::string what;
    std::function<void(File&)> edit;
  };
  // The size row also clears the digest, so the mismatch has to be found from the size alone. The
  // other rows change a single field.
  const std::vector<Case> cases = {
      {"kind", [](File& f) { f.Kind = "image"; }},
      {"sha256", [](File& f) { f.SHA256 = std::string(64, 'a'); }},
      {"size", [](File& f) { f.Size += 1; f.SHA256.clear(); }},
      {"id", [](File& f) { f.ID = "not-an-identifier"; }},
  };
  const std::string body = "plain text content";
  for (const auto& c : cases) {
    std::string id;
    // Records the identifier after the edit, because a wrongly kept copy would be filed under the
    // one the client received. The hook refers to locals of this iteration and is replaced by the
    // next one before another upload starts.
    server.setUploadReplyEdit([&](File& f) {
      c.edit(f);
      id = f.ID;
    });
    auto sent = files->uploadAttachment("room", readerOf(body), "", outgoing("document", "a.txt", body.size()), "");
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().text(), "Некорректный ответ файлового буфера") << c.what;
    EXPECT_FALSE(cached(id)) << c.what;
  }
  std::error_code ec;
  // Accepts three outcomes: no folder, an empty folder, or a single entry. The key file may or may
  // not have been created by then.
  EXPECT_TRUE(!std::filesystem::exists(dir.path() / "attachments", ec) ||
              std::filesystem::is_empty(dir.path() / "attachments", ec) ||
              std::distance(std::filesystem::directory_iterator(dir.path() / "attachments"), {}) <= 1)
      << "at most the key file";
}

TEST_F(FileSessionTest, ABodyOfAnotherSizeIsRefused) {
  const std::string body = "12345";
  // The body has 5 bytes. A declared size of 4 means that data is left over and 6 means that it
  // runs out early; both count as a file that changed during the transfer, and the server must not
  // record either as an upload.
  for (std::int64_t size : {4, 6}) {
    auto sent = files->uploadAttachment("room", readerOf(body), "", outgoing("document", "a.txt", size), "");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Размер файла изменился во время передачи");
  }
  EXPECT_TRUE(server.uploads().empty());
}

// A download is complete only when the copy is cached and the server has been told so. The second
// half repeats the call to show that a cached file is not fetched again, while the acknowledgement
// is.
TEST_F(FileSessionTest, ReceiveCachesAcknowledgesAndReportsProgress) {
  const std::string pdf = "%PDF-1.7 incoming document";
  File doc;
  doc.ID = "0123456789abcdef01234567";
  doc.Name = "in.pdf";
  doc.Kind = "document";
  server.addIncoming(doc, pdf);
  // The size is filled in for the client's request only; the fake works out its own from the
  // content.
  doc.Size = static_cast<std::int64_t>(pdf.size());

  auto received = files->receiveFile(false, doc);
  ASSERT_TRUE(received) << received.error().text();
  EXPECT_EQ(server.acknowledged(), std::vector<std::string>{doc.ID});
  auto back = files->cache().readEncryptedAttachment(doc.ID);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(asText(*back), pdf);
  auto transfer = eventsOfType("attachmentTransfer");
  ASSERT_GE(transfer.size(), 2u);
  EXPECT_EQ(transfer.front().transfer->id, doc.ID);
  EXPECT_EQ(transfer.back().transfer->state, "finished");

  // Cached already: only the acknowledgement goes out again (and a vanished file is fine).
  const auto gets = server.countRequests("GET", FakeFileServer::filePath(doc.ID));
  // The GET count must stay as it was and the POST count must reach 2: one acknowledgement from
  // the first call and one from this.
  ASSERT_TRUE(files->receiveFile(false, doc));
  EXPECT_EQ(server.countRequests("GET", FakeFileServer::filePath(doc.ID)), gets);
  EXPECT_EQ(server.countRequests("POST", FakeFileServer::filePath(doc.ID)), 2u);
}

// Large bodies arrive in many pieces; each form must land whole and exactly once.
TEST_F(FileSessionTest, LargeDownloadsLandWholeInTheirForm) {
  // The stored name shows the form: an encrypted copy has the suffix ".mrvenc", a plain one is
  // named by the bare identifier. The video row is listed as a "document" yet must be stored
  // plain, so the content decides and not the kind.
  struct Case {
    const char* name;
    std::string id;
    std::string kind;
    std::string content;
    bool digest;
    std::string stored;  // the one name left in the folder
  };
  std::string pdf = "%PDF-1.7\n";
  // Fills up to exactly 3 MiB + 5 bytes, a length that is no round multiple of a buffer size, so
  // the last piece is a partial one. The bytes vary: i = 1 gives 7919 >> 5 = 247.
  for (std::size_t i = 0; pdf.size() < 3 * 1024 * 1024 + 5; ++i) pdf.push_back(static_cast<char>((i * 7919) >> 5));
  // The explicit length 16 is needed because the data starts with a zero byte, where a C string
  // would end. The literal is split after \x18 because the 'f' that follows is a hex digit and
  // would be read as part of the escape.
  std::string mp4("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00", 16);
  mp4.resize(2 * 1024 * 1024 + 1, 'v');
  const std::vector<Case> cases = {
      {"document with digest", "0123456789abcdef01234567", "document", pdf, true, "0123456789abcdef01234567.mrvenc"},
      {"document without digest", "1123456789abcdef01234567", "document", pdf, false,
       "1123456789abcdef01234567.mrvenc"},
      {"video", "2123456789abcdef01234567", "document", mp4, true, "2123456789abcdef01234567"},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    File f;
    f.ID = c.id;
    f.Name = "big";
    f.Kind = c.kind;
    // Without a digest the download has only its size and content rules to be checked against, and
    // it must still be stored.
    if (c.digest) f.SHA256 = hexEncode(sha256(asBytes(c.content)));
    server.addIncoming(f, c.content);
    f.Size = static_cast<std::int64_t>(c.content.size());
    auto received = files->receiveFile(true, f);
    ASSERT_TRUE(received) << c.name << ": " << received.error().text();
    if (c.stored.ends_with(".mrvenc")) {
      auto back = files->cache().readEncryptedAttachment(c.id);
      ASSERT_TRUE(back) << c.name << ": " << back.error().text();
      EXPECT_TRUE(asText(*back) == c.content) << c.name;
    } else {
      auto opened = files->cache().open(c.id);
      ASSERT_TRUE(opened && *opened) << c.name;
      EXPECT_EQ((*opened)->size(), f.Size) << c.name;
      Bytes back(c.content.size());
      std::size_t filled = 0;
      // A read may return fewer bytes than asked for, so it is repeated until the buffer is full.
      // A result of 0 fails the assertion, which keeps a copy that is too short from looping
      // forever.
      while (filled < back.size()) {
        auto n = (*opened)->read(std::span<std::uint8_t>(back).subspan(filled));
        ASSERT_TRUE(n && *n > 0) << c.name;
        filled += *n;
      }
      EXPECT_TRUE(asText(back) == c.content) << c.name;
    }
    stored.push_back(c.stored);
  }
  std::sort(stored.begin(), stored.end());
  // An exact match of the folder shows that each file exists in one form only and that no
  // temporary was left behind.
  EXPECT_EQ(leftInCache(), stored);
  EXPECT_EQ(server.acknowledged().size(), cases.size());
}

// These checks come before any network traffic, as the empty request list at the end proves. A bad
// identifier or size is refused even with consent; a large but allowed file is refused only when
// the user did not ask for it.
TEST_F(FileSessionTest, ReceiveRefusesBadFilesAndWaitsForConsent) {
  struct Case {
    std::string id;
    std::int64_t size;
    bool manual;
    std::string error;
  };
  // The second identifier has the right length of 24 but ends in 'z', which is not a hex digit.
  // The sizes sit one byte above a limit: 104857601 is 100 MiB + 1 and fails even when manual,
  // while 31457281 is 30 MiB + 1 and only needs the user's request.
  const std::vector<Case> cases = {
      {"short", 10, false, "Некорректный файл"},
      {"0123456789abcdef0123456z", 10, true, "Некорректный файл"},
      {"0123456789abcdef01234567", 104857601, true, "Некорректный файл"},
      {"0123456789abcdef01234567", -1, true, "Некорректный файл"},
      {"0123456789abcdef01234567", 31457281, false, "Для скачивания файла нажмите «Скачать»"},
  };
  for (const auto& c : cases) {
    File f;
    f.ID = c.id;
    f.Size = c.size;
    f.Kind = "document";
    auto r = files->receiveFile(c.manual, f);
    ASSERT_FALSE(r) << c.id << " " << c.size;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileSessionTest, ACorruptDownloadIsNotCached) {
  struct Case {
    std::string what;
    std::string served;
    File listed;
  };
  File shaMismatch;
  shaMismatch.ID = "aaaaaaaaaaaaaaaaaaaaaaaa";
  shaMismatch.Kind = "document";
  shaMismatch.SHA256 = std::string(64, '0');
  File notAnImage;
  notAnImage.ID = "bbbbbbbbbbbbbbbbbbbbbbbb";
  notAnImage.Kind = "image";
  File longer;
  longer.ID = "cccccccccccccccccccccccc";
  longer.Kind = "document";
  File shorter;
  shorter.ID = "dddddddddddddddddddddddd";
  shorter.Kind = "document";
  // Several MiB, so most of the digest runs beside the download: a single changed byte at the end.
  std::string largePdf = "%PDF-1.7\n";
  for (std::size_t i = 0; largePdf.size() < 7 * 1024 * 1024 + 11; ++i) {
    largePdf.push_back(static_cast<char>((i * 7919) >> 5));
  }
  File largeMismatch;
  largeMismatch.ID = "abababababababababababab";
  largeMismatch.Kind = "document";
  // The digest must be taken before the last byte is flipped below. Taken afterwards it would
  // match the served content and the row would test nothing.
  largeMismatch.SHA256 = hexEncode(sha256(asBytes(largePdf)));
  largePdf.back() = static_cast<char>(largePdf.back() ^ 1);
  const std::vector<Case> cases = {
      {"sha256", "some bytes", shaMismatch},
      {"sha256 of a large file", largePdf, largeMismatch},
      {"image rule", "not a picture", notAnImage},
      {"more bytes than listed", "0123456789", longer},
      // The body ends early, as when the connection drops.
      {"fewer bytes than listed", "01234", shorter},
  };
  for (const auto& c : cases) {
    // The listed size equals the served length except in two rows: 10 bytes served but 5 listed,
    // and 5 bytes served but 10 listed.
    std::int64_t listedSize = static_cast<std::int64_t>(c.served.size());
    if (c.what == "more bytes than listed") listedSize = 5;
    if (c.what == "fewer bytes than listed") listedSize = 10;
    // The server and the client are given the same listed size, so the mismatch shows only in the
    // body that arrives.
    server.addIncoming(c.listed, c.served, listedSize);
    File f = c.listed;
    f.Size = listedSize;
    auto r = files->receiveFile(false, f);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "Получена повреждённая копия вложения") << c.what;
    EXPECT_FALSE(cached(f.ID)) << c.what;
  }
  // A damaged copy must not be acknowledged, since an acknowledgement tells the server that the
  // file has arrived.
  EXPECT_TRUE(server.acknowledged().empty());
  // Nothing is left behind: no copy and no temporary, only the cache key.
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "attachments", ec)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{".attachment-key"}) << left.size();
}

// An image that passes the picture check is kept plain, unlike a document. The size is compared
// too, so a truncated copy would not pass.
TEST_F(FileSessionTest, AValidPictureIsCachedPlain) {
  auto made = test::makePng();
  ASSERT_TRUE(made) << made.error().text();
  const Bytes& png = *made;
  File image;
  image.ID = "dddddddddddddddddddddddd";
  image.Kind = "image";
  server.addIncoming(image, std::string(asText(png)));
  image.Size = static_cast<std::int64_t>(png.size());
  ASSERT_TRUE(files->receiveFile(false, image));
  EXPECT_TRUE(files->cache().hasPlainAttachmentSize(image.ID, image.Size));
  EXPECT_FALSE(files->cache().hasEncryptedAttachment(image.ID));
}

// The server was never given this file, so it answers as for one already removed. That counts as
// success with nothing cached, so callers cannot take a successful receive as proof that a copy
// exists.
TEST_F(FileSessionTest, AFileGoneFromTheBufferIsDone) {
  File gone;
  gone.ID = "eeeeeeeeeeeeeeeeeeeeeeee";
  gone.Kind = "document";
  gone.Size = 10;
  ASSERT_TRUE(files->receiveFile(false, gone));
  EXPECT_TRUE(server.acknowledged().empty()) << "nothing to acknowledge";
  EXPECT_FALSE(cached(gone.ID));
  // Withdrawing: a file already gone counts as done, a malformed identifier does not.
  EXPECT_TRUE(files->withdraw(gone.ID));
  auto bad = files->withdraw("xyz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Некорректный файл");
}

// Cancelling a download also pauses its identifier: later attempts are refused until it is
// resumed. The test goes through the whole cycle of stall, cancel, refusal, resume and success.
TEST_F(FileSessionTest, CancellingADownloadPausesIt) {
  const std::string content(64 * 1024, 'q');
  File doc;
  doc.ID = "ffffffffffffffffffffffff";
  doc.Kind = "document";
  server.addIncoming(doc, content);
  doc.Size = static_cast<std::int64_t>(content.size());
  // The server sends 1000 of the 65536 bytes and then holds back the rest, so the transfer is
  // certain to be still running when it is cancelled.
  server.stallDownload(doc.ID, 1000);

  // Written by the download thread and read only after join(), which is why it needs no lock.
  Result<void> received;
  std::thread downloading([&] { received = files->receiveFile(true, doc); });
  // Wait until some bytes have passed, then stop it.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < until) {
    for (const auto& e : eventsOfType("attachmentTransfer")) {
      if (e.transfer && e.transfer->bytes > 0) stopped = true;
    }
    if (!stopped) std::this_thread::sleep_for(5ms);
  }
  // No fatal assertion may come before the join: it would return from the test and destroy a
  // joinable thread, which terminates the program. A missed deadline is therefore only remembered
  // here and reported afterwards.
  if (!stopped) files->end();  // ends the stalled request so the thread can be joined
  EXPECT_TRUE(files->transfers().cancel(doc.ID) || !stopped);
  downloading.join();
  ASSERT_TRUE(stopped) << "the download never reported progress";
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "Скачивание отменено");
  EXPECT_FALSE(cached(doc.ID));
  EXPECT_TRUE(leftInCache().empty()) << "a cancelled download leaves no temporary";
  EXPECT_TRUE(server.acknowledged().empty());
  EXPECT_EQ(eventsOfType("attachmentTransfer").back().transfer->state, "canceled");

  // Refused because of the pause, before the stall on the server is lifted. Resuming and lifting
  // the stall are both needed for the next attempt to finish.
  auto again = files->receiveFile(true, doc);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Скачивание отменено");

  EXPECT_TRUE(files->transfers().resume(doc.ID));
  server.stallDownload(doc.ID, std::nullopt);
  ASSERT_TRUE(files->receiveFile(true, doc));
  EXPECT_TRUE(cached(doc.ID));
}

// A download stopped halfway through a large file, while the digest worker still has bytes to
// hash: the download fails at once and leaves neither the copy nor its temporary.
TEST_F(FileSessionTest, ALargeDownloadStoppedMidFileLeavesNothing) {
  struct Case {
    const char* name;
    std::string id;
    bool endSession;  // the session ends (else the user cancels the transfer)
  };
  // Ending the session affects the one shared by all rows, so that row has to be the last.
  const std::vector<Case> cases = {
      {"transfer cancelled", "a0a0a0a0a0a0a0a0a0a0a0a0", false},
      {"session ended", "b0b0b0b0b0b0b0b0b0b0b0b0", true},
  };
  std::string pdf = "%PDF-1.7\n";
  for (std::size_t i = 0; pdf.size() < 8 * 1024 * 1024; ++i) pdf.push_back(static_cast<char>((i * 104729) >> 7));
  // The server stops at 6 MiB of 8 MiB, which leaves a large part received and 2 MiB outstanding.
  constexpr std::int64_t kStallAt = 6 * 1024 * 1024;
  for (const Case& c : cases) {
    File doc;
    doc.ID = c.id;
    doc.Kind = "document";
    doc.SHA256 = hexEncode(sha256(asBytes(pdf)));
    server.addIncoming(doc, pdf);
    doc.Size = static_cast<std::int64_t>(pdf.size());
    server.stallDownload(doc.ID, kStallAt);

    Result<void> received;
    std::thread downloading([&] { received = files->receiveFile(true, doc); });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < until) {
      for (const auto& e : eventsOfType("attachmentTransfer")) {
        // Events pile up over both rows, so the identifier must match; otherwise the first
        // download's progress would satisfy the wait for the second.
        if (e.transfer && e.transfer->id == doc.ID && e.transfer->bytes >= kStallAt) reached = true;
      }
      if (!reached) std::this_thread::sleep_for(2ms);
    }
    // Ending the session is also the way out when the stall was never reached, because the thread
    // must finish before the join in either case.
    if (c.endSession || !reached) {
      files->end();
    } else {
      EXPECT_TRUE(files->transfers().cancel(doc.ID)) << c.name;
    }
    downloading.join();
    ASSERT_TRUE(reached) << c.name << ": the download never reached the stall";
    ASSERT_FALSE(received) << c.name;
    // Only the user's own cancel is a cancelled download; a connection that ends cuts it off.
    EXPECT_EQ(received.error().text(), c.endSession ? "Не удалось связаться с файловым буфером" : "Скачивание отменено")
        << c.name;
    EXPECT_FALSE(cached(doc.ID)) << c.name;
    EXPECT_TRUE(leftInCache().empty()) << c.name << ": " << (leftInCache().empty() ? "" : leftInCache().front());
    EXPECT_TRUE(server.acknowledged().empty()) << c.name;
    server.stallDownload(doc.ID, std::nullopt);
  }
}

// The listing asks for files that need a manual download as well. The fake derives the size 3 from
// the content "abc", as no size was set.
TEST_F(FileSessionTest, BufferListsIncomingFiles) {
  File doc;
  doc.ID = "0123456789abcdef01234567";
  doc.Name = "a.pdf";
  doc.Kind = "document";
  server.addIncoming(doc, "abc");
  auto buffer = files->buffer();
  ASSERT_TRUE(buffer) << buffer.error().text();
  ASSERT_EQ(buffer->Incoming.size(), 1u);
  EXPECT_EQ(buffer->Incoming[0].ID, doc.ID);
  EXPECT_EQ(buffer->Incoming[0].Size, 3);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "includeManual=1");

  server.setBufferStatus(500);
  auto failed = files->buffer();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Ошибка файлового буфера (HTTP 500)");
}

// A stopped server and an ended session give the same error text. After the end, reports are
// dropped and a wait on the inbox fails even though its deadline is still ahead.
TEST_F(FileSessionTest, TransportFailuresAndTheEndOfTheSession) {
  server.stop();
  auto unreachable = files->buffer();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "Не удалось связаться с файловым буфером");

  // Counted before the end so that the comparison is not affected by errors already reported.
  const auto before = eventsOfType("attachmentError").size();
  files->end();
  EXPECT_TRUE(files->context().done());
  files->report(FileEvent{"attachmentError", "late", "", "", std::nullopt});
  EXPECT_EQ(eventsOfType("attachmentError").size(), before) << "events stop with the session";
  EXPECT_FALSE(files->waitInbox(std::chrono::steady_clock::now() + 1s)) << "no waiting after the end";
  auto ended = files->buffer();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Не удалось связаться с файловым буфером");
}

TEST_F(FileSessionTest, AnUploadCutOffByTheEndOfTheSessionIsUnreachable) {
  // The delay is far longer than the test waits, so the upload cannot complete by itself before
  // the session is ended.
  server.setUploadDelay(60s);
  const std::string body = "%PDF-1.4 cut off";
  Result<std::string> sent;
  std::thread uploading(
      [&] { sent = files->uploadAttachment("room-1", readerOf(body), "", outgoing("document", "a.pdf", body.size()), ""); });
  // Waits until the request has reached the server, so that the end of the session cuts off a
  // transfer under way and not one yet to start.
  const bool arrived = server.waitForRequests("POST", FakeFileServer::kBufferPath, 1, kPatience);
  files->end();
  uploading.join();
  ASSERT_TRUE(arrived) << "the upload never reached the server";
  // The message dereferences the result only when the assertion fails, which is when it holds a
  // value.
  ASSERT_FALSE(sent) << "ended session answered " << *sent;
  EXPECT_EQ(sent.error().text(), "Не удалось связаться с файловым буфером");
  EXPECT_TRUE(leftInCache().empty());
}

// The request asks for 100-continue only if it is a PUT and has a body; each of the other two rows
// breaks one of these conditions.
TEST_F(FileSessionTest, OnlyAPutWithABodyAsksToContinue) {
  struct Case {
    std::string method;
    bool body;
    bool expect;
  };
  const std::vector<Case> cases = {{"PUT", true, true}, {"POST", true, false}, {"PUT", false, false}};
  const Bytes body = toBytes("sticker bytes");
  for (const auto& c : cases) {
    const auto index = server.requests().size();
    // An unset optional means no body at all. The view refers to the bytes declared outside the
    // loop, which outlive each request.
    std::optional<ByteView> sent;
    if (c.body) sent = ByteView(body);
    auto answered = files->request(nullptr, c.method, "stickers/x", {{"pack", "p"}}, sent);
    ASSERT_FALSE(answered) << "the fake has no stickers";
    auto requests = server.requests();
    // Exactly one new request per call: a refusal must not lead to a second attempt.
    ASSERT_EQ(requests.size(), index + 1);
    EXPECT_EQ(requests.back().headers.get("Expect").value_or(""), c.expect ? "100-continue" : "") << c.method;
    EXPECT_EQ(requests.back().headers.get("X-Mervik-Transfer").value_or(""), server.key());
    EXPECT_EQ(requests.back().body, c.body ? "sticker bytes" : "") << c.method;
  }
}

// The signal works as a flag, not a counter: two signals before a wait release one wait, and the
// next one runs into its deadline. A woken reader must therefore handle everything that is
// pending.
TEST_F(FileSessionTest, TheInboxSignalHoldsOnePendingWakeUp) {
  EXPECT_FALSE(files->waitInbox(std::chrono::steady_clock::now() + 20ms));
  files->signalInbox();
  files->signalInbox();
  EXPECT_TRUE(files->waitInbox(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(files->waitInbox(std::chrono::steady_clock::now() + 20ms)) << "extra signals are dropped";
}

// A local session has the cache but no server: calls that need one fail with their own text,
// different from that of a failed connection, and the cache uses the given folder directly.
TEST(LocalFileSession, MakesNoRequests) {
  test::TempDir dir;
  auto local = FileSession::local(Context::background(), dir.path(), nullptr, plainProtect);
  auto buffer = local->buffer();
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().text(), "Нет соединения с файловым буфером");
  EXPECT_EQ(local->cache().directory(), dir.path());
}

}  // namespace
}  // namespace mervik
