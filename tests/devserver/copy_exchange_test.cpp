// Attachment copies between one user's devices: the flags in "state", a request forwarded to
// the user's other devices, the bytes relayed through "copies/", availability checks, and every
// refusal.

#include <gtest/gtest.h>

#include <future>

#include "devserver_fixture.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik::test {
namespace {

// What a client sends at the handshake to say that it can hand over copies and can answer checks
// that ask only whether it has a file.
HttpHeaders copyHeaders() {
  return HttpHeaders{{"X-Mervik-Attachment-Copies", "1"}, {"X-Mervik-Attachment-Checks", "1"}};
}

// Account a has two devices that exchange copies, and b is a friend with a plain client who
// uploads the file. In the tests the second device asks over HTTP while the first gets the request
// on its chat connection and answers it.
class CopyExchangeTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    befriend(a_, b_);
    first_ = ChatClient::connect(server().chatUrl(), a_.token, "", nullptr, copyHeaders());
    second_ = ChatClient::connect(server().chatUrl(), a_.token, "", nullptr, copyHeaders());
    other_ = chat(b_);
    ASSERT_TRUE(first_ && second_ && other_);
    firstState_ = first_->state();
    // Each connection gets its own file key. Sent as X-Mervik-Transfer, it tells the server which
    // device is calling, so the two keys of account a must not be mixed up.
    keyFirst_ = str(firstState_, "fileKey");
    keySecond_ = str(second_->state(), "fileKey");
    otherState_ = other_->state();
    keyOther_ = str(otherState_, "fileKey");
    other_->send({{"type", "openDirect"}, {"to", a_.memberId}});
    dm_ = str(other_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");

    // 3009 bytes; the tests compare the size, the hash and the relayed body with this string.
    content_ = "%PDF-1.4 " + std::string(3000, 'q');
    HttpRequest upload;
    upload.method = "POST";
    upload.url = server().origin() + "/ws/files/?room=" + dm_ + "&name=doc.pdf&kind=document";
    // Uploaded with b's key, so for both of a's devices the file comes from somebody else.
    upload.headers.set("X-Mervik-Transfer", keyOther_);
    upload.body = toBytes(content_);
    HttpClientOptions options;
    options.proxy = ProxyMode::None;
    auto sent = HttpClient(options).send(Context::background(), std::move(upload));
    ASSERT_TRUE(sent && sent->status == 200);
    fileId_ = str(devserver::parseObject(std::string(sent->text())).value_or(json::object{}), "id");
    ASSERT_EQ(fileId_.size(), 24u);
    // Opening the chat and uploading may have left events in the queues. They are dropped so that
    // the tests start from empty ones.
    first_->dropEvents();
    second_->dropEvents();
  }

  // Calls the copies endpoint as the device that owns the key. The connection is passed in because
  // requests may run on two threads at once.
  HttpResult copies(Http& via, const std::string& method, const std::string& key, const std::string& rest,
                    const std::string& body = {}) {
    return via.send(method, "/ws/files/copies/" + rest, body, HttpHeaders{{"X-Mervik-Transfer", key}});
  }
  // The second device asks for the file, on a thread of its own (the answer waits for the first).
  std::future<HttpResult> ask(const std::string& method, const std::string& room) {
    // Uses a connection of its own, since the test goes on using http() while this request is
    // waiting. The arguments are captured by value because the thread can outlive the call. The
    // future's destructor waits for the thread, so a test can't end before the request does.
    return std::async(std::launch::async, [this, method, room] {
      Http own(server().origin());
      return copies(own, method, keySecond_, fileId_ + "?room=" + room);
    });
  }
  json::object wanted(ChatClient& device) { return device.expect("attachmentCopyWanted"); }

  Account a_, b_;
  std::unique_ptr<ChatClient> first_, second_, other_;
  json::object firstState_, otherState_;
  std::string keyFirst_, keySecond_, keyOther_, dm_, content_, fileId_;
};

TEST_F(CopyExchangeTest, TheStateAnnouncesCopiesToClientsThatSpeakThem) {
  EXPECT_TRUE(firstState_.at("attachmentCopies").as_bool());
  EXPECT_TRUE(firstState_.at("attachmentCopyChecks").as_bool());
  // A client that did not send the headers gets no flag at all, while one that speaks copies but
  // not checks gets the second flag set to false.
  EXPECT_FALSE(otherState_.contains("attachmentCopies"));
  auto noChecks =
      ChatClient::connect(server().chatUrl(), a_.token, "", nullptr, HttpHeaders{{"X-Mervik-Attachment-Copies", "1"}});
  ASSERT_TRUE(noChecks);
  auto s = noChecks->state();
  EXPECT_TRUE(s.at("attachmentCopies").as_bool());
  EXPECT_FALSE(s.at("attachmentCopyChecks").as_bool());
}

TEST_F(CopyExchangeTest, AnotherDevicesCopyIsRelayedToTheOneThatMissedIt) {
  // Returns at once; the request stays open until the right bytes are put below.
  auto answer = ask("GET", dm_);
  auto w = wanted(*first_);
  EXPECT_FALSE(w.at("CheckOnly").as_bool());
  // The two ids name the asking side and the request. An upload has to give both, and a wrong one
  // makes it 404.
  const std::string to = str(w, "To"), request = str(w, "Request");
  EXPECT_EQ(to.size(), 24u);
  EXPECT_EQ(request.size(), 24u);
  const auto& file = w.at("Attachment").as_object();
  EXPECT_EQ(str(file, "id"), fileId_);
  EXPECT_EQ(file.at("size").as_int64(), static_cast<std::int64_t>(content_.size()));
  EXPECT_EQ(str(file, "sha256"), hexEncode(sha256(asBytes(content_))));
  EXPECT_FALSE(second_->waitFor("attachmentCopyWanted", {}, kQuiet)) << "the asking device is not asked";

  // A copy that is not the file, or for another device, is refused.
  EXPECT_EQ(copies(http(), "PUT", keyFirst_, request + "?to=" + to, content_ + "x").status, 400);
  EXPECT_EQ(copies(http(), "PUT", keyFirst_, request + "?to=" + std::string(24, '0'), content_).status, 404);
  EXPECT_EQ(copies(http(), "PUT", keyOther_, request + "?to=" + to, content_).status, 404) << "another account";
  EXPECT_EQ(copies(http(), "PUT", keyFirst_, request + "?to=" + to, content_).status, 200);

  auto got = answer.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, content_);
  // Served once; the request is gone.
  EXPECT_EQ(copies(http(), "PUT", keyFirst_, request + "?to=" + to, content_).status, 404);
}

TEST_F(CopyExchangeTest, ADeviceWithoutTheFileDeclinesAndNoneIsAvailable) {
  struct Case {
    std::string method;
    std::string answer;
    int status;
  };
  // Only one other device can answer, so a single decline settles the request as 404. A check is
  // settled with 200 by a message alone, with no bytes sent.
  const std::vector<Case> cases = {
      {"GET", "declineAttachmentCopy", 404},
      {"HEAD", "declineAttachmentCopy", 404},
      {"HEAD", "attachmentCopyAvailable", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.answer);
    auto answer = ask(c.method, dm_);
    auto w = wanted(*first_);
    EXPECT_EQ(w.at("CheckOnly").as_bool(), c.method == "HEAD");
    first_->send({{"type", c.answer}, {"to", str(w, "To")}, {"request", str(w, "Request")}});
    EXPECT_EQ(answer.get().status, c.status);
  }
}

TEST_F(CopyExchangeTest, OnlyDevicesThatAnswerChecksAreAskedToCheck) {
  auto noChecks =
      ChatClient::connect(server().chatUrl(), a_.token, "", nullptr, HttpHeaders{{"X-Mervik-Attachment-Copies", "1"}});
  ASSERT_TRUE(noChecks);
  // Takes the first state, so this device is fully connected before the requests start.
  noChecks->state();
  auto decline = [](ChatClient& device, const json::object& w) {
    device.send({{"type", "declineAttachmentCopy"}, {"to", str(w, "To")}, {"request", str(w, "Request")}});
  };
  // The check goes to the first device only, so one decline is enough for the 404 although another
  // device is connected.
  auto check = ask("HEAD", dm_);
  decline(*first_, wanted(*first_));
  EXPECT_EQ(check.get().status, 404);
  EXPECT_FALSE(noChecks->waitFor("attachmentCopyWanted", {}, kQuiet));

  // A request for the bytes reaches both; it fails only once both declined.
  auto full = ask("GET", dm_);
  decline(*first_, wanted(*first_));
  // Taken before the wait, which shows that this device was asked too and that its missing answer
  // is what keeps the request open.
  const auto w = wanted(*noChecks);
  EXPECT_EQ(full.wait_for(kQuiet), std::future_status::timeout) << "one device has not answered yet";
  decline(*noChecks, w);
  EXPECT_EQ(full.get().status, 404);
}

TEST_F(CopyExchangeTest, ACheckWithoutAnswersIsStillLooking) {
  auto answer = ask("HEAD", dm_);
  // The request is taken and left unanswered on purpose. The server then gives up waiting with
  // 202, which differs from the 404 of a file that nobody has.
  wanted(*first_);
  EXPECT_EQ(answer.get().status, 202);
}

TEST_F(CopyExchangeTest, ACopyThatComesLateServesTheNextRequest) {
  auto answer = ask("GET", dm_);
  auto w = wanted(*first_);
  // Waits until the server stops holding the request. The request itself lives on: the upload
  // below still finds it by the same ids.
  auto late = answer.get();
  EXPECT_EQ(late.status, 202);
  EXPECT_TRUE(late.body.empty()) << "the body of a success would be taken for the file";
  EXPECT_EQ(copies(http(), "PUT", keyFirst_, str(w, "Request") + "?to=" + str(w, "To"), content_).status, 200);
  // Served from the copy that came late, with nobody answering this time.
  auto again = ask("GET", dm_).get();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, content_);
  EXPECT_FALSE(first_->waitFor("attachmentCopyWanted", {}, kQuiet)) << "the open request was reused";
}

TEST_F(CopyExchangeTest, RequestsThatCannotBeServedAreRefused) {
  struct Case {
    std::string method;
    std::string key;
    std::string rest;
    int status;
  };
  // In most rows one thing is wrong and the rest is valid, so the status belongs to that fault.
  // The row with %2E%2E%2F puts an encoded "../" before the file id and is simply not found.
  const std::vector<Case> cases = {
      // The other account has no second device.
      {"GET", keyOther_, fileId_ + "?room=" + dm_, 404},
      // A room that does not show the file, or no room at all.
      {"GET", keySecond_, fileId_ + "?room=nowhere", 404},
      {"HEAD", keySecond_, fileId_, 404},
      {"GET", keySecond_, std::string(24, 'f') + "?room=" + dm_, 404},
      {"GET", keySecond_, "%2E%2E%2F" + fileId_ + "?room=" + dm_, 404},
      {"DELETE", keySecond_, fileId_ + "?room=" + dm_, 405},
      {"GET", "no-such-key", fileId_ + "?room=" + dm_, 401},
      {"PUT", keySecond_, std::string(24, 'a') + "?to=" + std::string(24, 'b'), 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copies(http(), c.method, c.key, c.rest, c.method == "PUT" ? "x" : "").status, c.status)
        << c.method << " " << c.rest;
  }
  // None of the refused requests may have been passed on to the other device.
  EXPECT_FALSE(first_->waitFor("attachmentCopyWanted", {}, kQuiet));
}

TEST_F(CopyExchangeTest, AnswersFromClientsWithoutCopiesAreRefused) {
  // This client connected without the copy headers, so its answer is met with an error that names
  // the command.
  other_->send({{"type", "declineAttachmentCopy"}, {"to", std::string(24, 'a')}, {"request", std::string(24, 'b')}});
  auto e = other_->expect("error");
  EXPECT_EQ(str(e, "command"), "declineAttachmentCopy");
}

}  // namespace
}  // namespace mervik::test
