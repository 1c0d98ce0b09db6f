// The avatar cache as the chat session uses it: "avatar" events fill it once the connection has
// a file session, and "getAvatar" commands are answered from it without reaching the server.

#include <gtest/gtest.h>

#include <string>

#include "core/client/client.hpp"
#include "core/client/client_session_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/base64.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 5s;
constexpr const char* kSession = "attempt-1";
constexpr const char* kJpegKey = "0123456789abcdef01234567";
constexpr const char* kPngKey = "89abcdef0123456789abcdef";

using test::plainProtect;

std::string avatarEvent(const std::string& key, const Bytes& picture) {
  return R"({"type":"avatar","key":")" + key + R"(","image":")" + base64Encode(picture) + R"("})";
}

std::string getAvatar(const std::string& key) { return R"({"type":"getAvatar","to":")" + key + R"("})"; }

class ClientAvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setConfig(Config{chat.url("/ws"), "key-1", ""});
    // The chat server's address is also the file buffer's; its file requests are refused.
    chat.setScriptChooser([](const test::WsHandshakeRecord& request) {
      if (request.path.find("/files/") != std::string::npos) return test::WsScript::refuse(503);
      return test::WsScript::accept();
    });
    Platform platform = host.platform();
    platform.DataDir = dir.path().string();
    platform.ProtectCacheKey = plainProtect;
    ClientSettings settings;
    settings.inboxRetry = 1h;
    client = Client::New(Context::background(), test::storedAccount("token-1"), std::move(platform), settings);
    ASSERT_TRUE(client->Connect(kSession, ""));
    conn = chat.waitForConnection(0, kPatience);
    ASSERT_NE(conn, nullptr);
    auto jpegBytes = test::makeJpeg();
    auto pngBytes = test::makePng();
    ASSERT_TRUE(jpegBytes && pngBytes);
    jpeg = *jpegBytes;
    png = *pngBytes;
  }
  void TearDown() override { client->Close(); }

  // Pushes `text` and waits until the client has handed it on, so it has been handled.
  void deliver(const std::string& text) {
    conn->pushText(text);
    ASSERT_TRUE(host.waitForEvent([&](const test::EmittedEvent& e) { return e.event == text; }, kPatience))
        << text;
  }

  // Sends `command` and tells whether it reached the server (the marker command after it
  // always does, so its arrival shows that nothing else came in between).
  bool reachesServer(const std::string& command) {
    const std::size_t before = conn->messages().size();
    EXPECT_TRUE(client->Send(kSession, command));
    EXPECT_TRUE(client->Send(kSession, R"({"type":"marker"})"));
    auto first = conn->waitForMessage(before, kPatience);
    EXPECT_TRUE(first.has_value());
    if (!first || first->data != command) return false;
    // Wait for the marker too, so the next call counts from after it.
    EXPECT_TRUE(conn->waitForMessage(before + 1, kPatience).has_value());
    return true;
  }

  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  std::unique_ptr<Client> client;
  std::shared_ptr<test::FakeWsConnection> conn;
  Bytes jpeg;
  Bytes png;
};

TEST_F(ClientAvatarTest, CachedJpegsAnswerGetAvatarLocally) {
  deliver(R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня"})");
  deliver(avatarEvent(kJpegKey, jpeg));
  deliver(avatarEvent(kPngKey, png));

  EXPECT_FALSE(reachesServer(getAvatar(kJpegKey)));
  const std::string answer = R"({"type":"avatar","key":")" + std::string(kJpegKey) + R"(","image":")" +
                             base64Encode(jpeg) + R"("})";
  auto local = host.waitForEvent(
      [&](const test::EmittedEvent& e) { return e.session == kSession && e.event == answer; }, kPatience);
  EXPECT_TRUE(local.has_value());

  // A PNG is not kept, and an unknown key goes to the server.
  EXPECT_TRUE(reachesServer(getAvatar(kPngKey)));
  EXPECT_TRUE(reachesServer(getAvatar("fedcba9876543210fedcba98")));
}

TEST_F(ClientAvatarTest, WithoutAFileSessionNothingIsCached) {
  deliver(R"({"type":"state","friendId":"me"})");
  deliver(avatarEvent(kJpegKey, jpeg));
  EXPECT_TRUE(reachesServer(getAvatar(kJpegKey)));
}

}  // namespace
}  // namespace mervik
