// The file buffer: uploads delivered to the other account and acknowledged, listings,
// downloads, withdrawal, the size and buffer limits, and uploads cut off midway.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devserver_fixture.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/media_type.hpp"

namespace mervik::test {
namespace {

// Percent-encodes one query value byte by byte, so a UTF-8 letter becomes one escape for each of
// its bytes: "О" is D0 9E and comes out as "%D0%9E". The loop variable is unsigned because a
// negative char shifted right by 4 would index before the start of kHex. A slash is escaped too,
// so "a/b.txt" travels inside the name parameter as "a%2Fb.txt".
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Two befriended accounts, each with an open chat connection and its file key, and a direct room
// between them. In the tests the first account sends and the second receives.
class FilesTest : public DevServerFixture {
 protected:
  // The order matters: accounts need the running server, the friendship needs both ids, and the
  // file keys come out of the "state" events of the open chats.
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    befriend(a_, b_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    keyA_ = str(ca_->state(), "fileKey");
    keyB_ = str(cb_->state(), "fileKey");
    ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
    // Earlier snapshots may still name another room, so this waits for one whose room is a direct
    // one.
    dm_ = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
    // Takes the room's history off the queue, so the tests start after the switch to the room has
    // reached this client.
    ca_->expect("history");
  }

  // Posts the content as the raw request body and puts everything else in the query and the key
  // header. `kind` and `extra` go in unescaped, so `extra` has to start with "&" and be ready for
  // a URL. It uses its own client because the shared helper offers neither the longer time limit
  // nor the expect-continue handshake. A transport failure fails the test and returns status 0.
  HttpResult upload(const std::string& key, const std::string& room, const std::string& name, const std::string& kind,
                    const std::string& content, const std::string& extra = {}, bool expectContinue = false) {
    HttpClientOptions options;
    options.proxy = ProxyMode::None;
    options.timeLimit = 60s;
    HttpClient client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = server().origin() + "/ws/files/?room=" + escape(room) + "&name=" + escape(name) + "&kind=" + kind + extra;
    request.headers.set("X-Mervik-Transfer", key);
    request.body = toBytes(content);
    request.expectContinue = expectContinue;
    request.expectContinueWait = 5s;
    auto r = client.send(Context::background(), std::move(request));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return {};
    return {r->status, r->headers, std::string(r->text())};
  }
  // One helper for the whole file address: an empty `path` is the listing, "?includeManual=1" the
  // fuller listing, and an id a single file, where GET downloads, POST acknowledges and DELETE
  // withdraws. The key alone tells the server which account is asking.
  HttpResult files(const std::string& method, const std::string& key, const std::string& path = {}) {
    return http().send(method, "/ws/files/" + path, {}, HttpHeaders{{"X-Mervik-Transfer", key}});
  }

  Account a_;
  Account b_;
  // Unless a test resets them, these outlive the server: TearDown stops it before the fixture's
  // members are destroyed, and each client then aborts its socket and joins its reader thread.
  std::unique_ptr<ChatClient> ca_;
  std::unique_ptr<ChatClient> cb_;
  // Each key belongs to one chat connection and stops working when that connection ends.
  std::string keyA_;
  std::string keyB_;
  std::string dm_;
};

TEST_F(FilesTest, AnUploadReachesTheOtherAccountAndLeavesOnceAcknowledged) {
  // Cyrillic letters take two bytes each, so the first line is 25 bytes for 14 characters and the
  // whole content 5025 bytes. The sizes below are compared in bytes.
  const std::string content = "Отчёт за март\n" + std::string(5000, 'x');
  const std::string tag = "aaaaaaaaaaaaaaaaaaaaaaaa";
  auto sent = upload(keyA_, dm_, "отчёт.txt", "document", content, "&clientTag=" + tag, true);
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto file = sent.object();
  const std::string id = str(file, "id");
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(str(file, "kind"), "document");
  EXPECT_EQ(str(file, "name"), "отчёт.txt");
  EXPECT_EQ(file.at("size").as_int64(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(str(file, "sha256"), hexEncode(sha256(asBytes(content))));

  // Picks the chat message that carries this very file. Ordinary messages have no "attachment",
  // and at() would throw on them without the contains() check.
  auto isAttachment = [&](const json::object& e) {
    const auto& m = e.at("message").as_object();
    return m.contains("attachment") && str(m.at("attachment").as_object(), "id") == id;
  };
  // The sender gets its own message back as well, with the tag it chose, and can match it to the
  // upload by that.
  auto echo = ca_->expect("message", isAttachment);
  EXPECT_EQ(str(echo.at("message").as_object(), "clientTag"), tag);
  auto arrived = cb_->expect("message", isAttachment);
  EXPECT_TRUE(arrived.at("confirmDelivery").as_bool());
  cb_->expect("filesChanged");

  auto incoming = objects(files("GET", keyB_, "?includeManual=1").object(), "incoming");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(str(incoming[0], "id"), id);
  auto mine = files("GET", keyA_).object();
  auto outgoing = objects(mine, "outgoing");
  ASSERT_EQ(outgoing.size(), 1u);
  // The direct room has one other account, so one acknowledgement is outstanding.
  EXPECT_EQ(outgoing[0].at("remaining").as_int64(), 1);
  EXPECT_EQ(str(outgoing[0], "roomId"), dm_);
  EXPECT_TRUE(outgoing[0].at("direct").as_bool());
  // Compared with the server's own clock, not the test machine's, since the server sets the
  // expiry.
  EXPECT_GT(outgoing[0].at("expires").as_int64(), server().clock().unixMillis());
  EXPECT_EQ(mine.at("used").as_int64(), static_cast<std::int64_t>(content.size()));
  EXPECT_GT(mine.at("limit").as_int64(), 0);
  EXPECT_TRUE(objects(mine, "incoming").empty());

  EXPECT_EQ(files("GET", keyA_, id).status, 404);  // the sender is no recipient
  auto downloaded = files("GET", keyB_, id);
  ASSERT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body, content);

  // Drops notices left from the upload, so that one of them cannot satisfy the wait for the notice
  // of the acknowledgement.
  ca_->dropEvents();
  // The acknowledgement of the only recipient removes the file: both listings become empty, the
  // sender's used bytes return to 0, and a second download or acknowledgement finds nothing.
  EXPECT_EQ(files("POST", keyB_, id).status, 200);
  ca_->expect("filesChanged");
  EXPECT_TRUE(objects(files("GET", keyA_).object(), "outgoing").empty());
  EXPECT_EQ(files("GET", keyA_).object().at("used").as_int64(), 0);
  EXPECT_TRUE(objects(files("GET", keyB_).object(), "incoming").empty());
  EXPECT_EQ(files("GET", keyB_, id).status, 404);
  EXPECT_EQ(files("POST", keyB_, id).status, 404);
}

TEST_F(FilesTest, RefusesUploadsThatBreakTheRules) {
  // A PNG signature and 100 zero bytes, 108 bytes in all. The zeros need the count constructor, as
  // a C string would end at the first one.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  struct Case {
    std::string key, room, name, kind, content, extra;
    int status;
  };
  // Each row spoils one thing in an otherwise acceptable upload, so the status can be traced to
  // that rule. The large picture keeps its valid signature and is 108 + 102400 = 102508 bytes,
  // which leaves its size as the reason for 413.
  const std::vector<Case> cases = {
      {"", dm_, "a.txt", "document", "x", "", 401},
      {"wrong-key", dm_, "a.txt", "document", "x", "", 401},
      {keyA_, dm_, "a.txt", "sticker", "x", "", 400},
      {keyA_, dm_, "a/b.txt", "document", "x", "", 400},
      {keyA_, dm_, "..", "document", "x", "", 400},
      {keyA_, dm_, "a.txt", "document", "x", "&clientTag=NOTHEX", 400},
      {keyA_, dm_, "a.jpg", "image", "not an image", "", 400},
      {keyA_, dm_, "big.png", "image", png + std::string(102400, 'x'), "", 413},
      {keyA_, dm_, "voice.ogg", "voice", "OggS but nothing more", "", 400},
      {keyA_, "dm-nowhere", "a.txt", "document", "x", "", 404},
      {keyA_, dm_, "a.txt", "document", "x", "&replyTo=nosuchmessage", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload(c.key, c.room, c.name, c.kind, c.content, c.extra).status, c.status) << c.name << " " << c.kind;
  }
  // The same signature in a small file is accepted, which shows that the 413 above was about size
  // and not content.
  EXPECT_EQ(upload(keyA_, dm_, "small.png", "image", png).status, 200);

  // Declared sizes over the limits are refused before any body byte is read.
  for (const auto& [kind, size] : std::vector<std::pair<std::string, long long>>{{"document", 104857601LL}, {"voice", 31457281LL}}) {
    // A plain socket can declare a length and then send no body at all, which the HTTP client
    // would not do.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server().port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The declared sizes are one byte over 100 MiB and one byte over 30 MiB. Nothing follows the
    // blank line, so the answer has to rest on the head alone.
    const std::string head = "POST /ws/files/?room=" + dm_ + "&name=x&kind=" + kind + " HTTP/1.1\r\nHost: x\r\nX-Mervik-Transfer: " +
                             keyA_ + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // could end the whole test process.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char answer[64] = {};
    // "HTTP/1.1 413" is 12 characters, with the status at offsets 9 to 11, so more than 12
    // received bytes make the substr below valid. The last byte of the buffer stays zero to end
    // the string.
    ASSERT_GT(::recv(fd, answer, sizeof answer - 1, 0), 12);
    EXPECT_EQ(std::string(answer).substr(9, 3), "413") << kind;
    ::close(fd);
  }
}

// With a limit of 1000 bytes, 1001 is refused by itself and takes up no room. The first 600 fit,
// the next 600 would make 1200 and are refused, and they fit once the first file is acknowledged.
TEST_F(FilesTest, TheBufferLimitRefusesWithInsufficientStorage) {
  ASSERT_EQ(http().post("/control/limits", {{"account", a_.id}, {"bufferLimit", 1000}}).status, 200);
  EXPECT_EQ(upload(keyA_, dm_, "big.bin", "document", std::string(1001, 'b')).status, 507);
  EXPECT_EQ(upload(keyA_, dm_, "one.bin", "document", std::string(600, 'b')).status, 200);
  EXPECT_EQ(upload(keyA_, dm_, "two.bin", "document", std::string(600, 'b')).status, 507);
  EXPECT_EQ(files("GET", keyA_).object().at("limit").as_int64(), 1000);
  // Fetched files free the room again.
  auto incoming = objects(files("GET", keyB_).object(), "incoming");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(files("POST", keyB_, str(incoming[0], "id")).status, 200);
  EXPECT_EQ(upload(keyA_, dm_, "two.bin", "document", std::string(600, 'b')).status, 200);
}

TEST_F(FilesTest, TheSenderWithdrawsAFile) {
  auto sent = upload(keyA_, dm_, "oops.txt", "document", "не тот файл");
  ASSERT_EQ(sent.status, 200);
  const std::string id = str(sent.object(), "id");
  // Takes the notice of the upload; left in the queue, it would satisfy the wait after the
  // withdrawal.
  cb_->expect("filesChanged");
  EXPECT_EQ(files("DELETE", keyB_, id).status, 404);  // only the sender withdraws
  EXPECT_EQ(files("DELETE", keyA_, id).status, 200);
  cb_->expect("filesChanged");
  EXPECT_TRUE(objects(files("GET", keyB_).object(), "incoming").empty());
  EXPECT_EQ(files("GET", keyB_, id).status, 404);
  EXPECT_EQ(files("DELETE", keyA_, id).status, 404);
}

// At 31457281 bytes, one over 30 MiB, a document is still accepted, but the plain listing leaves
// it out and only includeManual shows it. Downloading by id works regardless.
TEST_F(FilesTest, LargeFilesWaitForManualDownload) {
  const std::string big(31457281, 'z');
  auto sent = upload(keyA_, dm_, "big.bin", "document", big);
  ASSERT_EQ(sent.status, 200);
  const std::string id = str(sent.object(), "id");
  EXPECT_TRUE(objects(files("GET", keyB_).object(), "incoming").empty());
  auto manual = objects(files("GET", keyB_, "?includeManual=1").object(), "incoming");
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0].at("size").as_int64(), 31457281);
  EXPECT_EQ(files("GET", keyB_, id).body.size(), big.size());
}

// The head promises 4000000 bytes and the connection closes after 1000000. The partial upload must
// appear neither in the listing, nor in the used bytes, nor as a chat message.
TEST_F(FilesTest, AnUploadCutOffMidwayLeavesNothingBehind) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server().port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST /ws/files/?room=" + dm_ + "&name=half.bin&kind=document HTTP/1.1\r\nHost: x\r\n"
                           "X-Mervik-Transfer: " + keyA_ + "\r\nContent-Length: 4000000\r\n\r\n";
  const std::string part(1000000, 'h');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  ::close(fd);

  // The next request on another connection sees no trace of it.
  EXPECT_EQ(upload(keyA_, dm_, "whole.txt", "document", "целиком").status, 200);
  auto mine = files("GET", keyA_).object();
  auto outgoing = objects(mine, "outgoing");
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(str(outgoing[0], "name"), "whole.txt");
  // Only the complete upload counts: seven Cyrillic letters, 14 bytes.
  EXPECT_EQ(mine.at("used").as_int64(), static_cast<std::int64_t>(std::string("целиком").size()));
  // The message for "whole.txt" may arrive meanwhile; it does not match and stays queued. The wait
  // is short because it runs to its end whenever the test passes.
  EXPECT_FALSE(cb_->waitFor("message", [](const json::object& e) {
                     const auto& m = e.at("message").as_object();
                     return m.contains("attachment") && str(m.at("attachment").as_object(), "name") == "half.bin";
                   }, kQuiet)
                   .has_value());
}

TEST_F(FilesTest, TheFileKeyEndsWithItsConnection) {
  EXPECT_EQ(files("GET", keyA_).status, 200);
  // Destroying the client aborts its socket and joins the reader, so the connection is gone on
  // this side before the polling starts.
  ca_.reset();
  // The server notices the closed connection a moment later.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Starting at 200 lets the loop run at least once. It stops at the first other status, which
  // must then be 401; if the deadline passes first, the status is still 200 and the check fails.
  int status = 200;
  while (status == 200 && std::chrono::steady_clock::now() < deadline) {
    status = files("GET", keyA_).status;
    if (status == 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 401);
}

}  // namespace
}  // namespace mervik::test

namespace mervik::test {
namespace {

// The samples need no accounts or chats, so this uses the bare server fixture.
class SamplesTest : public DevServerFixture {};

TEST_F(SamplesTest, TheControlApiGivesMediaOfTheirTypesAndNothingElse) {
  struct Case {
    std::string name;
    std::string type;
  };
  for (const Case& c : {Case{"video.mp4", "video/mp4"}, Case{"picture.png", "image/png"}, Case{"document.pdf", "application/pdf"}}) {
    auto r = http().get("/control/samples/" + c.name);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type) << c.name;
    // What the client itself would take the bytes for.
    EXPECT_EQ(attachmentMediaType(toBytes(r.body)), c.type == "application/pdf" ? "" : c.type) << c.name;
    // attachmentMediaType gives an empty type for the PDF, so its content is checked by its
    // leading bytes instead.
    if (c.type == "application/pdf") {
      EXPECT_TRUE(r.body.starts_with("%PDF-")) << c.name;
    }
  }
  // An empty name, an unknown name and a known name with a further path segment are all not found.
  for (const char* other : {"/control/samples/", "/control/samples/video.webm", "/control/samples/picture.png/x"}) {
    EXPECT_EQ(http().get(other).status, 404) << other;
  }
}

}  // namespace
}  // namespace mervik::test
