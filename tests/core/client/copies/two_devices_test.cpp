// Two devices of one account against the devserver, each with the client's file session and
// copy exchange fed by its own chat connection (as the read loop feeds them): a file the second
// device missed comes from the first, a large one waits for the user, a file neither has ends
// "unavailable", and clearing the copies makes every file count again.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/client/connection/server_event.hpp"
#include "core/client/files/attachment_copies.hpp"
#include "core/client/files/file_session.hpp"
#include "devserver/devserver_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik::test {
namespace {

using test::plainProtect;

// One device: a chat connection that announces copies, and on its first "state" the file
// session and copy exchange the client would make.
class Device {
 public:
  Device(const std::string& chatUrl, const std::string& token, std::filesystem::path directory)
      : chatUrl_(chatUrl), directory_(std::move(directory)) {
    WebSocketOptions options;
    options.headers.set("X-Mervik-Session", token);
    options.headers.set("X-Mervik-Device", "test%20device");
    options.headers.set("X-Mervik-Attachment-Copies", "1");
    options.headers.set("X-Mervik-Attachment-Checks", "1");
    auto ws = WebSocketClient::connect(Context::background(), chatUrl + "/account", options);
    if (!ws) throw std::runtime_error("no chat connection: " + ws.error().text());
    ws_ = std::move(*ws);
    reader_ = std::thread([this] { read(); });
  }
  ~Device() {
    if (auto files = session()) files->end();
    ws_->abort();
    reader_.join();
    if (worker_.joinable()) worker_.join();
  }

  void send(const json::object& command) { ASSERT_TRUE(ws_->writeText(serializeJson(command), 5s)); }

  // Waits until the exchange exists (the first "state" came).
  bool ready() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return copies_ != nullptr || ended_; }) && copies_;
  }
  // Waits for an event of `type` the exchange passed on (consumed ones never arrive here).
  bool waitEvent(const std::string& type) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const std::string& t) { return t == type; });
    });
  }
  // Waits until `count` statuses were reported for `fileId`; all of them, in order.
  std::vector<std::string> statuses(const std::string& fileId, std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return statusesLocked(fileId).size() >= count; });
    return statusesLocked(fileId);
  }
  bool sawEvent(const std::string& type) {
    std::lock_guard lock(mu_);
    return std::any_of(events_.begin(), events_.end(), [&](const std::string& t) { return t == type; });
  }

  std::shared_ptr<FileSession> session() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::shared_ptr<AttachmentCopies> copies() {
    std::lock_guard lock(mu_);
    return copies_;
  }

 private:
  void read() {
    for (;;) {
      auto text = ws_->read();
      if (!text) break;
      auto event = decodeServerEvent(*text);
      if (!event) continue;
      if (event->type == "state" && event->attachmentCopies && !event->fileKey.empty()) start(*event);
      auto copies = this->copies();
      if (copies && copies->handle(event->type, event->self, event->chatRoom, *text)) continue;
      std::lock_guard lock(mu_);
      events_.emplace_back(event->type);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  void start(const ServerEvent& event) {
    if (session()) return;
    FileSessionOptions options;
    options.progressInterval = 0ms;
    auto files = FileSession::open(Context::background(), Config{chatUrl_, "", ""}, std::string(event.fileKey),
                                   directory_, nullptr, plainProtect, options);
    ASSERT_TRUE(files) << files.error().text();
    (*files)->setOnEvent([this](const FileEvent& e) {
      std::lock_guard lock(mu_);
      fileEvents_.push_back(e);
      cv_.notify_all();
    });
    auto copies = std::make_shared<AttachmentCopies>(
        *files,
        [this](std::string_view type, const std::string& to, const std::string& request) {
          (void)ws_->writeText(serializeJson(json::object{{"type", type}, {"to", to}, {"request", request}}), 5s);
        },
        event.attachmentCopyChecks);
    worker_ = std::thread([copies] { copies->run(); });
    std::lock_guard lock(mu_);
    files_ = *files;
    copies_ = copies;
    cv_.notify_all();
  }

  std::vector<std::string> statusesLocked(const std::string& fileId) const {
    std::vector<std::string> out;
    for (const auto& e : fileEvents_) {
      if (e.type == "attachmentCopyStatus" && e.value == fileId) out.push_back(e.status);
    }
    return out;
  }

  const std::string chatUrl_;
  const std::filesystem::path directory_;
  std::unique_ptr<WebSocketClient> ws_;
  std::thread reader_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<FileSession> files_;
  std::shared_ptr<AttachmentCopies> copies_;
  std::vector<std::string> events_;
  std::vector<FileEvent> fileEvents_;
  bool ended_ = false;
};

class TwoDevicesTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    befriend(a_, b_);
    sender_ = chat(b_);
    keySender_ = str(sender_->state(), "fileKey");
    sender_->send({{"type", "openDirect"}, {"to", a_.memberId}});
    dm_ = str(sender_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  }

  // Sends a document from the other account into the direct chat; its File.
  File upload(const std::string& name, const std::string& content) {
    HttpRequest request;
    request.method = "POST";
    request.url = server().origin() + "/ws/files/?room=" + dm_ + "&name=" + name + "&kind=document";
    request.headers.set("X-Mervik-Transfer", keySender_);
    request.body = toBytes(content);
    HttpClientOptions options;
    options.proxy = ProxyMode::None;
    auto sent = HttpClient(options).send(Context::background(), std::move(request));
    EXPECT_TRUE(sent && sent->status == 200);
    if (!sent) return {};
    auto file = File::fromJson(parseJson(sent->text()).value());
    EXPECT_TRUE(file);
    return file.value_or(File{});
  }

  void openChat(Device& device) { device.send({{"type", "openDirect"}, {"to", b_.memberId}}); }

  static bool holds(FileSession& files, const File& file, const std::string& content) {
    auto plain = files.cache().open(file.ID);
    if (plain && *plain) return false;  // documents are kept encrypted
    auto back = files.cache().readEncryptedAttachment(file.ID);
    return back && asText(*back) == content;
  }

  TempDir dir_;
  Account a_, b_;
  std::unique_ptr<ChatClient> sender_;
  std::string keySender_, dm_;
};

TEST_F(TwoDevicesTest, TheSecondDeviceGetsWhatItMissedFromTheFirst) {
  Device first(server().chatUrl(), a_.token, dir_.path() / "first");
  ASSERT_TRUE(first.ready());
  const std::string smallContent = "%PDF-1.4 " + std::string(kAutomaticCopyBytes - 9, 's');
  const std::string largeContent = "%PDF-1.4 " + std::string(kAutomaticCopyBytes - 8, 'l');
  const File small = upload("small.pdf", smallContent);
  const File large = upload("large.pdf", largeContent);
  const File neither = upload("neither.pdf", "%PDF-1.4 never fetched");
  const File neitherLarge = upload("neither-large.pdf", "%PDF-1.4 " + std::string(kAutomaticCopyBytes, 'n'));

  // The first device fetches two of them from the buffer, as its inbox does; with that the
  // account has them, so the buffer drops them for the second device too.
  ASSERT_TRUE(first.session()->receiveFile(false, small));
  ASSERT_TRUE(first.session()->receiveFile(false, large));
  openChat(first);
  ASSERT_TRUE(first.waitEvent("history"));
  EXPECT_EQ(first.statuses(small.ID, 1), std::vector<std::string>{"local"});
  EXPECT_EQ(first.statuses(large.ID, 1), std::vector<std::string>{"local"});
  EXPECT_EQ(first.statuses(neither.ID, 1), std::vector<std::string>{"unavailable"}) << "no other device yet";

  Device second(server().chatUrl(), a_.token, dir_.path() / "second");
  ASSERT_TRUE(second.ready());
  openChat(second);
  ASSERT_TRUE(second.waitEvent("history"));
  // Small: fetched from the first device at once. Large: only known to be there.
  EXPECT_EQ(second.statuses(small.ID, 1), std::vector<std::string>{"local"});
  EXPECT_TRUE(holds(*second.session(), small, smallContent));
  EXPECT_EQ(second.statuses(large.ID, 1), std::vector<std::string>{"available"});
  EXPECT_FALSE(second.session()->cache().hasEncryptedAttachment(large.ID));
  // Files the first device does not have: it declines the copy and the check.
  EXPECT_EQ(second.statuses(neither.ID, 1), std::vector<std::string>{"unavailable"});
  EXPECT_EQ(second.statuses(neitherLarge.ID, 1), std::vector<std::string>{"unavailable"});
  EXPECT_FALSE(second.sawEvent("attachmentCopyWanted")) << "requests are consumed by the exchange";

  // The user asks for the large one.
  second.copies()->resume(large.ID);
  EXPECT_EQ(second.statuses(large.ID, 2), (std::vector<std::string>{"available", "local"}));
  EXPECT_TRUE(holds(*second.session(), large, largeContent));

  // Clearing the second device's copies: every file is evaluated and reported again.
  std::filesystem::remove(second.session()->cache().encryptedPath(small.ID));
  std::filesystem::remove(second.session()->cache().encryptedPath(large.ID));
  second.copies()->resetLocalCopies();
  EXPECT_EQ(second.statuses(small.ID, 2), (std::vector<std::string>{"local", "local"}));
  EXPECT_TRUE(holds(*second.session(), small, smallContent));
  EXPECT_EQ(second.statuses(large.ID, 3), (std::vector<std::string>{"available", "local", "available"}));
  EXPECT_EQ(second.statuses(neither.ID, 2), (std::vector<std::string>{"unavailable", "unavailable"}));
}

}  // namespace
}  // namespace mervik::test
