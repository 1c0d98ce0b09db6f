// The client runs the copy exchange on a connection whose "state" enables it: another device's
// request is answered on that connection and never reaches the page; without the exchange the
// same event is an ordinary one.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Each wait returns as soon as its condition holds, so a passing run does not spend these five
// seconds; only a failing wait does.
constexpr auto kPatience = 5s;
// Given to Connect and later to ResumeAttachmentDownload, so both calls name the same session.
constexpr const char* kSession = "attempt-1";

using test::plainProtect;

// Active must be a key of Accounts, here "acc-1"; the "state" messages below repeat that
// identifier as their "subject".
std::string storedAccounts() {
  accountStore store;
  store.Active = "acc-1";
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  store.Accounts["acc-1"] = std::move(account);
  return accountStoreJson(store);
}

// The first message the client sent that contains `text`, waiting up to kPatience.
std::optional<std::string> sentContaining(const test::FakeWsConnection& conn, const std::string& text) {
  // The search starts at message 0, so an answer sent before the call is found too. The limit
  // applies to each message in turn, and the first index that stays empty ends the search.
  for (std::size_t i = 0;; ++i) {
    auto m = conn.waitForMessage(i, kPatience);
    if (!m) return std::nullopt;
    if (m->data.find(text) != std::string::npos) return m->data;
  }
}

TEST(AttachmentCopiesWiring, ARequestIsAnsweredOnTheConnectionOnlyWhenTheServerRunsCopies) {
  const std::string to = "aaaaaaaaaaaaaaaaaaaaaaaa", request = "bbbbbbbbbbbbbbbbbbbbbbbb";
  // The event is later compared with this whole string, so the case without copies also shows that
  // the message is passed on unchanged.
  const std::string wanted = R"({"type":"attachmentCopyWanted","To":")" + to + R"(","Request":")" + request +
                             R"(","Attachment":{"kind":"document","id":"cccccccccccccccccccccccc","name":"a.pdf","size":5},"CheckOnly":true})";
  for (const bool copies : {true, false}) {
    SCOPED_TRACE(copies ? "with copies" : "without copies");
    test::TempDir dir;
    test::FakeWebSocketServer chat;
    test::FakeHost host;
    host.setConfig(Config{chat.url("/ws"), "key-1", ""});
    chat.setScriptChooser([](const test::WsHandshakeRecord& request) {
      // The chat server's address is also the file buffer's; it is none.
      if (request.path.find("/files/") == std::string::npos) return test::WsScript::accept();
      return test::WsScript::refuse(503);
    });
    Platform platform = host.platform();
    platform.DataDir = dir.path().string();
    platform.ProtectCacheKey = plainProtect;
    ClientSettings settings;
    settings.inboxRetry = 1h;
    auto client = Client::New(Context::background(), storedAccounts(), std::move(platform), settings);
    ASSERT_TRUE(client->Connect(kSession, ""));
    auto conn = chat.waitForConnection(0, kPatience);
    ASSERT_NE(conn, nullptr);
    // The headers belong to the handshake, before any "state" has told the client whether the
    // server runs copies, so they are expected in both runs.
    EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Attachment-Copies").value_or(""), "1");
    EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Attachment-Checks").value_or(""), "1");

    conn->pushText(std::string(R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня",)") +
                   R"("self":"m-1","chatRoom":"room-1","attachmentCopies":)" + (copies ? "true" : "false") + "}");
    conn->pushText(wanted);
    // This marker goes last on the same connection. Once it has come out as an event, the request
    // before it has been handled, so the check that no event was emitted needs no fixed delay.
    conn->pushText(R"({"type":"ping-marker"})");
    ASSERT_TRUE(host.waitForEvent(
        [](const test::EmittedEvent& e) { return e.event.find("ping-marker") != std::string::npos; }, kPatience));
    bool emitted = false;
    for (const auto& e : host.events()) emitted = emitted || e.event == wanted;
    EXPECT_EQ(emitted, !copies);

    // The marker says nothing about outgoing messages, so the answer gets a wait of its own.
    if (copies) {
      // This device has no copy of the file.
      auto answer = sentContaining(*conn, "declineAttachmentCopy");
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, R"({"type":"declineAttachmentCopy","to":")" + to + R"(","request":")" + request + R"("})");
    }
    client->Close();
    if (!copies) {
      // Read after Close, over everything the connection received: the fragment would match
      // "declineAttachmentCopy", so no such answer may have been sent.
      for (const auto& m : conn->messages()) EXPECT_EQ(m.data.find("AttachmentCopy"), std::string::npos) << m.data;
    }
  }
}

// A file of the open chat that no device offers stays quiet until the user asks for it; then
// the copy is fetched on request and its failure is shown.
TEST(AttachmentCopiesWiring, ResumingADownloadAsksTheExchangeForTheFile) {
  const std::string id = "dddddddddddddddddddddddd";
  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  host.setConfig(Config{chat.url("/ws"), "key-1", ""});
  // Guards copyRequests, which the script chooser changes while the test waits for it.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t copyRequests = 0;
  chat.setScriptChooser([&](const test::WsHandshakeRecord& request) {
    if (request.path.find("/files/") == std::string::npos) return test::WsScript::accept();
    // A copy request is counted and then refused with 503 like every other file path, so each
    // attempt for this file fails.
    if (request.path.find("/files/copies/" + id) != std::string::npos) {
      std::lock_guard lock(mu);
      EXPECT_EQ(request.query, "room=room-1");
      ++copyRequests;
      cv.notify_all();
    }
    return test::WsScript::refuse(503);
  });
  // The count is cumulative and never reset: waiting for 2 means one request more than the first,
  // and a count already reached returns at once.
  auto waitCopyRequests = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return copyRequests >= n; });
  };
  Platform platform = host.platform();
  platform.DataDir = dir.path().string();
  platform.ProtectCacheKey = plainProtect;
  ClientSettings settings;
  // A second inbox pass during the test could report the same error again and raise the count
  // without the user's request.
  settings.inboxRetry = 1h;
  auto client = Client::New(Context::background(), storedAccounts(), std::move(platform), settings);
  ASSERT_TRUE(client->Connect(kSession, ""));
  auto conn = chat.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  conn->pushText(R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня","self":"m-1",)"
                 R"("chatRoom":"room-1","attachmentCopies":true,"attachmentCopyChecks":false})");
  // The file is listed in the open room, while the data folder is a new one that holds no copy of
  // it.
  conn->pushText(R"({"type":"history","room":"room-1","messages":[{"id":"msg-1","author":"m-2","attachment":)"
                 R"({"kind":"document","id":")" + id + R"(","name":"a.pdf","size":10}}]})");
  ASSERT_TRUE(waitCopyRequests(1)) << "a small missing file is asked for at once";
  // Only the exact error text is counted, so other events do not disturb the number.
  auto copyErrors = [&] {
    std::size_t n = 0;
    for (const auto& e : host.events()) n += e.event == R"js({"type":"attachmentError","value":"Ошибка файлового буфера (HTTP 503)"})js";
    return n;
  };
  // The inbox reports its failing pass once; the automatic copy attempt reports nothing.
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event.find("attachmentError") != std::string::npos; },
                                kPatience));

  ASSERT_TRUE(client->ResumeAttachmentDownload(kSession, id));
  ASSERT_TRUE(waitCopyRequests(2)) << "asked for again at once, not after the minute";
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Any new event ends the inner wait, whether or not it is the error, so the count is taken again
  // each time. The 100 ms limit also covers an event that arrives just before the size is read.
  while (copyErrors() < 2 && std::chrono::steady_clock::now() < until) {
    (void)host.waitForEvents(host.events().size() + 1, 100ms);
  }
  // One error comes from the inbox pass and one from the resumed download; a third would mean that
  // the automatic attempt had reported too.
  EXPECT_EQ(copyErrors(), 2u) << "the user's request shows its failure";
  client->Close();
}

}  // namespace
}  // namespace mervik
