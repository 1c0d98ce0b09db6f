/*
 * Runs a real Client against fake servers and a fake host page, and checks how attachments are
 * sent, cancelled, fetched, cached and reported. Most tests use a fixture that opens a FileSession
 * directly, installs it as the live one and starts the inbox loop, so no chat connection is
 * needed; results are read from the fake server's records, the page's events and the cache folder.
 * The last two tests instead let a scripted chat socket create and end the session. Transfers and
 * the inbox run beside the test body, so checks first wait for a request or event that proves the
 * step was reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "core/client/accounts/accounts.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "support/fake_file_server.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/ogg_opus_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {

// Reaches the client's file session internals with the client lock held, as their callers do.
struct FileClientTestAccess {
  // Makes `files` the live file session of `session` (events go to the page under `session`)
  // and starts its inbox loop.
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    // Set before the inbox starts, so that events of the very first pass already have a receiver.
    // The handler keeps a reference to the client, which therefore has to outlive the last event
    // of this file session.
    files->setOnEvent([&client, session](const FileEvent& e) { client.emit(session, e.json()); });
    // The session token, the file session and the inbox start change under one lock, so no other
    // holder of it can see the new token without its files.
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
    client.startInboxLocked();
  }
  // Hands out a shared owner, so a test can still inspect the session after the client has let it
  // go; null means that no session is live.
  static std::shared_ptr<FileSession> live(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.files_.live();
  }
  static Result<std::shared_ptr<FileSession>> readable(Client& client, const std::string& token) {
    std::lock_guard lock(client.mu_);
    return client.readableFilesLocked(token);
  }
  static Result<LocalHistory> history(Client& client, bool create) {
    std::lock_guard lock(client.mu_);
    return client.historyLocked(create);
  }
};

namespace {

using namespace std::chrono_literals;
using test::FakeFileServer;

constexpr auto kPatience = 5s;
constexpr const char* kSession = "attempt-1";

using test::plainProtect;

// A fixed clock for ClientSettings::now, which makes the time stamp in the generated voice file
// name predictable.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1741356309));  // 2025-03-07 14:05:09 UTC
}

// The same id is the active account and its key in the map; the history folder and the attachment
// directory tests count on this "acc-1".
std::string storedAccounts(savedAccount account) {
  accountStore store;
  store.Active = "acc-1";
  store.Accounts["acc-1"] = std::move(account);
  return accountStoreJson(store);
}

savedAccount signedIn() {
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  return account;
}

// A body reader that hands out its bytes only once released.
struct HeldReader {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> waiting{false};
  std::string content;

  AttachmentReader reader() {
    // The offset belongs to the returned callable, so each call of reader() starts again at the
    // first byte.
    return [this, offset = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
      std::unique_lock lock(mu);
      waiting = true;
      // The wait gives up the mutex, which release() needs in order to set the flag. The limit
      // turns a forgotten release into a failed read instead of a hanging test.
      if (!cv.wait_for(lock, 5s, [&] { return released; })) return fail("reader never released");
      // With the 13 bytes of "document body" and a larger buffer, the first read gives 13 and the
      // next gives 0, which marks the end.
      const std::size_t n = std::min(out.size(), content.size() - offset);
      std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
      offset += n;
      return n;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { host.setConfig(server.config()); }

  struct Start {
    std::string accounts = storedAccounts(signedIn());
    std::function<void(Platform&)> platform;
    bool install = true;
  };

  // Builds a client on the temporary folder and, unless told otherwise, installs a file session
  // under kSession. A failed ASSERT in here only returns from this function, so the calling test
  // goes on with `files` not set by this call.
  void start(Start options) {
    Platform platform = host.platform();
    platform.HistoryDir = (dir.path() / "history").string();
    platform.DataDir = dir.path().string();
    platform.ProtectCacheKey = plainProtect;
    // Runs after the defaults are filled in, so a test can replace any of them, and before the
    // platform is moved into the client.
    if (options.platform) options.platform(platform);
    ClientSettings settings;
    settings.historyPinIterations = 1000;
    // With no interval between progress reports, a test can wait for the event of one exact byte
    // count.
    settings.transferProgressInterval = 0ms;
    settings.inboxRetry = 40ms;
    settings.now = fixedNow;
    client = Client::New(Context::background(), options.accounts, std::move(platform), settings);
    if (!options.install) return;
    auto opened = FileSession::open(Context::background(), server.config(), server.key(), dir.path() / "attachments",
                                    nullptr, plainProtect, FileSessionOptions{.progressInterval = 0ms});
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    FileClientTestAccess::install(*client, kSession, files);
  }
  void start() { start(Start{}); }

  // The page events of the session with `type`, decoded.
  std::vector<boost::json::object> eventsOf(const std::string& type) const {
    // Events of other sessions and events that are not JSON objects are passed over; the rest keep
    // the order in which the page got them.
    std::vector<boost::json::object> out;
    for (const auto& e : host.events()) {
      if (e.session != kSession) continue;
      auto parsed = parseJson(e.event);
      if (parsed && parsed->is_object() && memberString(parsed->get_object(), "type") == type) {
        out.push_back(parsed->get_object());
      }
    }
    return out;
  }
  // An empty `value` accepts any event of the type. Unlike eventsOf, this does not look at the
  // session an event was sent under.
  bool waitForEventOf(const std::string& type, const std::string& value) const {
    return host
        .waitForEvent(
            [&](const test::EmittedEvent& e) {
              auto parsed = parseJson(e.event);
              if (!parsed || !parsed->is_object()) return false;
              const auto& o = parsed->get_object();
              return memberString(o, "type") == type && (value.empty() || memberString(o, "value") == value);
            },
            kPatience)
        .has_value();
  }
  // Looks for both stored forms, since the tests find images kept plain and documents kept
  // encrypted.
  bool cached(const std::string& id) {
    return files->cache().hasPlainAttachment(id) || files->cache().hasEncryptedAttachment(id);
  }

  test::TempDir dir;
  FakeFileServer server;
  test::FakeHost host;
  std::shared_ptr<FileSession> files;
  std::unique_ptr<Client> client;  // last: it goes first
};

TEST_F(FilesTest, OnlyTheLiveSessionReachesTheBuffer) {
  start();
  auto wrong = client->AttachmentBuffer("attempt-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Нет соединения с файловым буфером");
  // An empty token is refused like a foreign one. That this call left the server alone shows
  // below, where the withdrawn list holds the id once, from the accepted call.
  EXPECT_FALSE(client->CancelAttachment("", "0123456789abcdef01234567"));
  ASSERT_TRUE(client->AttachmentBuffer(kSession));
  ASSERT_TRUE(client->CancelAttachment(kSession, "0123456789abcdef01234567"));
  EXPECT_EQ(server.withdrawn(), std::vector<std::string>{"0123456789abcdef01234567"});
}

TEST_F(FilesTest, ASecondUploadWaitsItsTurnAndCancellingGivesCanceled) {
  start();
  HeldReader held;
  held.content = "document body";
  Result<std::string> first = std::string();
  std::thread sending([&] {
    first = client->SendDocument(kSession, "room", "a.txt", static_cast<std::int64_t>(held.content.size()), held.reader());
  });
  // A failed ASSERT leaves the test early, and destroying a thread that is still joinable ends the
  // process. This object is declared after the thread and the reader, so it is destroyed first: it
  // frees the blocked read and then joins.
  struct Joiner {
    std::thread& thread;
    HeldReader& held;
    ~Joiner() {
      held.release();
      if (thread.joinable()) thread.join();
    }
  } joiner{sending, held};
  // Once the reader has been asked for bytes, the first upload is surely under way; a second send
  // before that point could win the slot itself.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!held.waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(held.waiting);

  HeldReader unused;
  // The refusal has to come without reading: this reader is never released, so a read would block
  // for five seconds and fail with another error.
  auto second = client->SendDocument(kSession, "room", "b.txt", 1, unused.reader());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Файл уже передаётся");

  // The empty identifier names the running upload; a download is cancelled by its file id. The
  // read is still blocked here, so the cancellation arrives before any byte has been handed over.
  auto cancelled = client->CancelAttachmentTransfer(kSession, "");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  held.release();
  sending.join();
  // `first` is written by the sending thread and may be read only after the join. A cancelled
  // upload is a successful result with the text "canceled", not an error.
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "canceled");
  EXPECT_TRUE(server.uploads().empty()) << "a stopped upload is not stored";
  auto transfers = eventsOf("attachmentTransfer");
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(memberString(*memberObject(transfers.back(), "transfer"), "state"), "canceled");
}

TEST_F(FilesTest, AnUploadWhoseBytesHavePassedCannotBeCancelled) {
  start();
  // Holding back the reply opens a window in which all bytes are sent but the upload has not
  // finished, which is where the cancellation below has to land.
  server.setUploadDelay(700ms);
  const std::string body(5000, 'z');
  Result<std::string> sent = std::string();
  std::size_t index = 0;
  std::thread sending([&] {
    AttachmentReader reader = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
      const std::size_t n = std::min(out.size(), body.size() - index);
      std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(index), n, out.begin());
      index += n;
      return n;
    };
    sent = client->SendTaggedDocument(kSession, "room", "z.txt", static_cast<std::int64_t>(body.size()), reader, "t1",
                                      "");
  });
  // The progress event of the last byte comes before the reply, which the server holds back.
  const bool allPassed = host
                             .waitForEvent(
                                 [&](const test::EmittedEvent& e) {
                                   return e.event.find("\"bytes\":5000") != std::string::npos;
                                 },
                                 kPatience)
                             .has_value();
  // The result is only stored here and judged after the join, so no ASSERT can leave the test
  // while the thread is still joinable.
  auto cancelled = client->CancelAttachmentTransfer(kSession, "");
  sending.join();
  ASSERT_TRUE(allPassed);
  ASSERT_TRUE(cancelled);
  // A successful call that answers false means there was nothing left to stop. The upload then
  // ends normally with the id the server gave it.
  EXPECT_FALSE(*cancelled);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(server.uploads().size(), 1u);
  EXPECT_EQ(*sent, server.uploads()[0].id);
  EXPECT_EQ(server.uploads()[0].query["clientTag"], "t1");
}

TEST_F(FilesTest, SendingRefusesBadInputBeforeAnyRequest) {
  start();
  auto png = test::makePng();
  ASSERT_TRUE(png);
  const std::string pngText = base64Encode(*png);
  struct Case {
    std::string what;
    // Each send is a deferred call, so it runs inside the loop and its failure is reported with
    // the name of its case.
    std::function<Result<std::string>()> send;
    std::string error;
  };
  // Reports the end of the data at once. The two document cases that use it must fail on name or
  // declared size, not on content.
  auto none = [](std::span<std::uint8_t>) -> Result<std::size_t> { return std::size_t{0}; };
  // The sizes sit just past a limit. 104857601 is 100 * 1024 * 1024 + 1. Base64 turns 3 bytes into
  // 4 characters, so 102400 bytes take 136536 characters and 136540 is one group more; 31457280
  // bytes take 41943040, and 41943044 is again one group more. For dropped text the length must
  // fit the declared size: 4 bytes need 8 characters but 7 are given, and 3 bytes need 4 but 5 are
  // given.
  const std::vector<Case> cases = {
      {"document name", [&] { return client->SendDocument(kSession, "r", "a/b.txt", 0, none); },
       "Выберите файл с допустимым именем"},
      {"document size", [&] { return client->SendDocument(kSession, "r", "a.txt", 104857601, none); },
       "Максимальный размер файла — 100 МБ"},
      {"dropped text one short", [&] { return client->SendDroppedDocument(kSession, "r", "a.txt", 4, "YWJjZA="); },
       "Некорректный размер вложения"},
      {"dropped text one long", [&] { return client->SendDroppedDocument(kSession, "r", "a.txt", 3, "YWJjZ"); },
       "Некорректный размер вложения"},
      {"dropped size", [&] { return client->SendDroppedDocument(kSession, "r", "a.txt", 104857601, ""); },
       "Некорректный размер вложения"},
      {"image name", [&] { return client->SendImageAttachment(kSession, "r", "..", pngText); },
       "Некорректное имя или размер изображения"},
      {"image text length",
       [&] { return client->SendImageAttachment(kSession, "r", "p.png", std::string(136540, 'A')); },
       "Некорректное имя или размер изображения"},
      {"not an image",
       [&] { return client->SendImageAttachment(kSession, "r", "p.png", base64Encode(toBytes("GIF89a...."))); },
       "Изображение должно быть PNG или JPEG размером до 100 КБ"},
      {"voice length", [&] { return client->SendVoiceAttachment(kSession, "r", std::string(41943044, 'A')); },
       "Максимальный размер файла — 30 МБ"},
      {"not a voice message", [&] { return client->SendVoiceAttachment(kSession, "r", pngText); },
       "Не удалось прочитать голосовое сообщение Ogg Opus"},
      {"no dialog", [&] { return client->SendAttachment(kSession, "r"); }, "Выбор файла недоступен на этой платформе"},
  };
  for (const auto& c : cases) {
    auto sent = c.send();
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().text(), c.error) << c.what;
  }
  // Without this check a refusal that came from the server's reply would pass the loop above just
  // as well.
  EXPECT_EQ(server.countRequests("POST", FakeFileServer::kBufferPath), 0u) << "nothing was uploaded";
}

TEST_F(FilesTest, SendingByKind) {
  start();
  auto png = test::makePng();
  ASSERT_TRUE(png);
  auto ogg = test::makeOggOpus();
  ASSERT_TRUE(ogg) << ogg.error().text();

  // The three sends run one after another on this thread, so the server's records can be read by
  // index in the same order.
  auto image = client->SendTaggedImage(kSession, "r", "p.png", base64Encode(*png), "tag-i", "msg-1");
  ASSERT_TRUE(image) << image.error().text();
  auto dropped = client->SendDroppedDocumentReply(kSession, "r", "d.txt", 4, "YWJjZA==", "msg-2");
  ASSERT_TRUE(dropped) << dropped.error().text();
  auto voice = client->SendVoiceAttachment(kSession, "r", base64Encode(*ogg));
  ASSERT_TRUE(voice) << voice.error().text();

  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].query["kind"], "image");
  EXPECT_EQ(uploads[0].query["clientTag"], "tag-i");
  EXPECT_EQ(uploads[0].query["replyTo"], "msg-1");
  EXPECT_EQ(uploads[0].body, std::string(asText(*png)));
  // A sent image is put in the cache at once under the id from the server, in plain form and with
  // its full size.
  EXPECT_TRUE(files->cache().hasPlainAttachmentSize(*image, static_cast<std::int64_t>(png->size())));

  EXPECT_EQ(uploads[1].query["kind"], "document");
  EXPECT_EQ(uploads[1].query["name"], "d.txt");
  EXPECT_EQ(uploads[1].query["replyTo"], "msg-2");
  EXPECT_EQ(uploads[1].body, "abcd");

  EXPECT_EQ(uploads[2].query["kind"], "voice");
  EXPECT_EQ(uploads[2].body, std::string(asText(*ogg)));
  // The voice name uses local time, so the expected text goes through localtime_r too and the test
  // holds in any time zone. Under UTC the stamp is "2025-03-07 14-05-09".
  const std::time_t t = std::chrono::system_clock::to_time_t(fixedNow());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  EXPECT_EQ(uploads[2].query["name"], std::string("Голосовое ") + stamp + ".ogg");
  // Checks the shape on its own, because the comparison above would also hold if both sides
  // formatted the time wrongly in the same way.
  EXPECT_TRUE(std::regex_match(uploads[2].query["name"],
                               std::regex("Голосовое [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}\\.ogg")));
  EXPECT_TRUE(std::filesystem::exists(files->cache().voicePath(*voice)));
}

TEST_F(FilesTest, TheFullBufferIsAnAnswer) {
  start();
  server.setUploadStatus(507);
  // Status 507 comes back as the successful answer "full", so a caller has to look at the text
  // before taking it for an identifier.
  auto sent = client->SendDroppedDocument(kSession, "r", "d.txt", 4, "YWJjZA==");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, "full");
}

TEST_F(FilesTest, PickedFiles) {
  auto picked = dir.write("picked/отчёт.txt", toBytes("picked content"));
  ASSERT_TRUE(picked);
  // `dialog` is what the file dialog returns. An empty path stands for a dialog closed without a
  // choice and gives an empty answer, not an error; a folder or a missing path is refused.
  struct Case {
    std::string what;
    Result<std::string> dialog;
    std::string error;   // or
    std::string result;  // "" = empty answer, "id" = the stored identifier
  };
  const std::vector<Case> cases = {
      {"cancelled", std::string(), "", ""},
      {"a folder", (dir.path() / "picked").string(), "Выберите файл с допустимым именем", ""},
      {"missing", (dir.path() / "nothing.txt").string(), "Выберите файл с допустимым именем", ""},
      {"a file", picked->string(), "", "id"},
  };
  for (const auto& c : cases) {
    // The old client must be gone before start() builds the next one on the same folders; plain
    // assignment would destroy it only after the new one exists. On the first round there is no
    // client and this does nothing.
    client.reset();
    start(Start{.accounts = storedAccounts(signedIn()),
                .platform = [&](Platform& p) { p.OpenFile = [&] { return c.dialog; }; },
                .install = true});
    auto sent = client->SendPickedAttachment(kSession, "room", "msg-5");
    if (!c.error.empty()) {
      ASSERT_FALSE(sent) << c.what;
      EXPECT_EQ(sent.error().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(sent) << c.what << ": " << sent.error().text();
    if (c.result.empty()) {
      EXPECT_EQ(*sent, "") << c.what;
    } else {
      // The server keeps its records over all rounds, so the upload of this round is the last one.
      auto uploads = server.uploads();
      ASSERT_FALSE(uploads.empty());
      EXPECT_EQ(*sent, uploads.back().id);
      EXPECT_EQ(uploads.back().query["name"], "отчёт.txt");
      EXPECT_EQ(uploads.back().query["replyTo"], "msg-5");
      EXPECT_EQ(uploads.back().body, "picked content");
    }
  }
}

TEST_F(FilesTest, TheInboxFetchesIncomingFilesButLeavesLargeOnesForTheUser) {
  File small;
  small.ID = "0123456789abcdef01234567";
  small.Kind = "document";
  small.Name = "s.pdf";
  server.addIncoming(small, "%PDF small");
  File large;
  large.ID = "abcdefabcdefabcdefabcdef";
  large.Kind = "document";
  large.Name = "big.bin";
  // 31457281 bytes is 30 * 1024 * 1024 + 1, a size the inbox leaves alone but an explicit request
  // may still fetch.
  const std::string big(31457281, 'b');
  server.addIncoming(large, big);
  // Both files are on the server before the inbox starts, so its first pass already lists them.
  start();

  ASSERT_TRUE(waitForEventOf("attachmentUpdated", small.ID));
  EXPECT_TRUE(cached(small.ID));
  // Checked right after the event without another wait, so the test relies on the acknowledgement
  // reaching the server before the page hears of the file. The large file must not be
  // acknowledged, as it was not fetched.
  EXPECT_EQ(server.acknowledged(), std::vector<std::string>{small.ID});
  EXPECT_EQ(server.countRequests("GET", FakeFileServer::filePath(large.ID)), 0u);
  EXPECT_TRUE(eventsOf("attachmentError").empty());

  // The request of the user goes past the inbox limit, stores the document encrypted and
  // acknowledges it.
  ASSERT_TRUE(client->ReceiveAttachment(kSession, large.ID, 31457281));
  EXPECT_TRUE(files->cache().hasEncryptedAttachment(large.ID));
  EXPECT_EQ(server.acknowledged().back(), large.ID);

  auto bad = client->ReceiveAttachment(kSession, "not-an-id", 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Некорректный файл");
}

TEST_F(FilesTest, TheInboxPrunesAndMigratesTheCacheFirst) {
  const auto folder = dir.path() / "attachments";
  std::filesystem::create_directories(folder);
  const std::string plainId = "111111111111111111111111";
  const std::string oldVoice = "222222222222222222222222";
  const std::string newVoice = "333333333333333333333333";
  ASSERT_TRUE(dir.write("attachments/" + plainId, toBytes("a plain text document")));
  ASSERT_TRUE(dir.write("attachments/" + oldVoice + ".mrvvoice", toBytes("OggS old")));
  ASSERT_TRUE(dir.write("attachments/" + newVoice + ".mrvvoice", toBytes("OggS new")));
  // Dates one voice file 31 days back. The other keeps the time of its writing, so only age tells
  // the two apart.
  std::filesystem::last_write_time(folder / (oldVoice + ".mrvvoice"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  start();
  // The first listing request doubles as the signal that the cache work is over: pruning and
  // migration come before it, so the folder can be checked without a further wait.
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::kBufferPath, 1, kPatience));
  EXPECT_FALSE(std::filesystem::exists(folder / (oldVoice + ".mrvvoice"))) << "pruned at the start";
  EXPECT_TRUE(std::filesystem::exists(folder / (newVoice + ".mrvvoice")));
  EXPECT_FALSE(std::filesystem::exists(folder / plainId)) << "a plain document is encrypted";
  // Reading the document back shows that migration moved the content into the encrypted form and
  // did not merely delete the plain file.
  auto back = files->cache().readEncryptedAttachment(plainId);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(asText(*back), "a plain text document");
}

TEST_F(FilesTest, ARunOfFailingPassesGivesOneError) {
  server.setBufferStatus(500);
  start();
  // Passes are retried every 40 ms.
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::kBufferPath, 3, kPatience));
  // By the third request at least two passes have failed, yet the page was told once.
  auto errors = eventsOf("attachmentError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(memberString(errors[0], "value"), "Ошибка файлового буфера (HTTP 500)");

  // A good pass ends the run; the next failure is reported again.
  server.setBufferStatus(std::nullopt);
  // Counted after the status is cleared, so the request awaited next is one the server answers
  // well.
  const auto seen = server.countRequests("GET", FakeFileServer::kBufferPath);
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::kBufferPath, seen + 1, kPatience));
  // Lets the good pass finish and any pass already on its way arrive before the count is taken as
  // the baseline.
  std::this_thread::sleep_for(100ms);
  const auto good = server.countRequests("GET", FakeFileServer::kBufferPath);
  // 150 ms covers more than three retry intervals of 40 ms, so a loop that still retried would
  // show up in the count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(server.countRequests("GET", FakeFileServer::kBufferPath), good) << "no retries after a good pass";
  server.setBufferStatus(404);
  // After a good pass nothing is scheduled, so the inbox has to be woken to meet the new status.
  files->signalInbox();
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::kBufferPath, good + 3, kPatience));
  errors = eventsOf("attachmentError");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(memberString(errors[1], "value"), "Файл больше не находится в буфере");
}

TEST_F(FilesTest, APausedDownloadWaitsUntilResumed) {
  File doc;
  doc.ID = "feedfeedfeedfeedfeedfeed";
  doc.Kind = "document";
  doc.Name = "p.pdf";
  const std::string content(20000, 'p');
  server.addIncoming(doc, content);
  // Keeps the download unfinished until the cancellation below can reach it.
  server.stallDownload(doc.ID, 100);
  start();

  // The inbox starts the download; the user stops it.
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::filePath(doc.ID), 1, kPatience));
  Result<bool> cancelled = false;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // The server having seen the request does not prove that the client can already cancel the
  // transfer, so the call is repeated until it answers true.
  while (std::chrono::steady_clock::now() < until) {
    cancelled = client->CancelAttachmentTransfer(kSession, doc.ID);
    if (cancelled && *cancelled) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(cancelled && *cancelled);
  ASSERT_TRUE(host.waitForEvent(
      [&](const test::EmittedEvent& e) {
        return e.event.find("\"id\":\"" + doc.ID + "\"") != std::string::npos &&
               e.event.find("\"state\":\"canceled\"") != std::string::npos;
      },
      kPatience));

  // Skipped silently by later passes and refused to the user until resumed.
  server.stallDownload(doc.ID, std::nullopt);
  // The stall has been lifted by now, so from here on only the pause can keep the file from being
  // fetched.
  const auto listings = server.countRequests("GET", FakeFileServer::kBufferPath);
  files->signalInbox();
  ASSERT_TRUE(server.waitForRequests("GET", FakeFileServer::kBufferPath, listings + 1, kPatience));
  // The listing comes before the downloads of a pass; this gives a wrongly started download time
  // to reach the server. The count of 1 is the request that was cancelled.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.countRequests("GET", FakeFileServer::filePath(doc.ID)), 1u);
  EXPECT_TRUE(eventsOf("attachmentError").empty());
  // An explicit request does not lift the pause; only ResumeAttachmentDownload does.
  auto manual = client->ReceiveAttachment(kSession, doc.ID, static_cast<std::int64_t>(content.size()));
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().text(), "Скачивание отменено");
  EXPECT_FALSE(cached(doc.ID));

  // Resuming wakes the inbox, which fetches it.
  ASSERT_TRUE(client->ResumeAttachmentDownload(kSession, doc.ID));
  ASSERT_TRUE(waitForEventOf("attachmentUpdated", doc.ID));
  EXPECT_TRUE(cached(doc.ID));
  EXPECT_EQ(server.acknowledged(), std::vector<std::string>{doc.ID});
}

TEST_F(FilesTest, ReadableFilesFollowTheToken) {
  start();
  // Asking with `create` set opens the account's local history, which brings its own token and its
  // own file session.
  auto history = FileClientTestAccess::history(*client, true);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_NE(history->files, nullptr) << "the open history has its local file session";
  EXPECT_NE(history->files, files);

  // Sessions are compared by pointer: each token must lead to exactly its own session, and an
  // unknown or empty token to none.
  struct Case {
    std::string token;
    std::shared_ptr<FileSession> expected;  // null = refused
  };
  const std::vector<Case> cases = {
      {history->session, history->files},
      {kSession, files},
      {"unknown-token", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto readable = FileClientTestAccess::readable(*client, c.token);
    if (!c.expected) {
      ASSERT_FALSE(readable) << c.token;
      EXPECT_EQ(readable.error().text(), "Локальные вложения аккаунта недоступны");
    } else {
      ASSERT_TRUE(readable) << c.token << ": " << readable.error().text();
      EXPECT_EQ(*readable, c.expected) << c.token;
    }
  }
  // The folder is derived from the data directory, the chat address and the account id, so it
  // differs from the "attachments" folder of the installed session.
  auto folder = attachmentDirectory(dir.path().string(), server.chatUrl(), "acc-1");
  ASSERT_TRUE(folder);
  EXPECT_EQ(history->files->cache().directory(), *folder) << "the attachment folder of the account on this server";
}

TEST_F(FilesTest, ReadableFilesNeedAnUnlockedCurrentAccount) {
  struct Case {
    std::string what;
    savedAccount account;
  };
  // Both accounts still carry their token; the single flag is what has to make the files
  // unreadable.
  savedAccount locked = signedIn();
  locked.Protected = true;
  savedAccount expired = signedIn();
  expired.Expired = true;
  const std::vector<Case> cases = {{"locked", locked}, {"expired", expired}};
  for (const auto& c : cases) {
    client.reset();
    // The live session is installed as usual and its token is the one accepted in the test above,
    // so the refusal can only come from the account's state.
    start(Start{.accounts = storedAccounts(c.account), .platform = {}, .install = true});
    auto readable = FileClientTestAccess::readable(*client, kSession);
    ASSERT_FALSE(readable) << c.what;
    EXPECT_EQ(readable.error().text(), "Локальные вложения аккаунта недоступны");
  }
}

// The read loop makes the file session from the first "state" with a file key and ends it with
// the connection.
TEST(FileSessionWiring, LivesWithTheConnection) {
  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  host.setConfig(Config{chat.url("/ws"), "key-1", ""});
  Platform platform = host.platform();
  platform.DataDir = dir.path().string();
  platform.ProtectCacheKey = plainProtect;
  ClientSettings settings;
  // So long a retry keeps failed passes from repeating by themselves; a further request then has a
  // cause in the test.
  settings.inboxRetry = 1h;
  // The chat server's address is also the file buffer's: its requests are answered here.
  std::mutex mu;
  std::vector<std::string> fileKeys;
  // Splits traffic by path: file requests are recorded with their key header and refused with 503,
  // everything else becomes a chat connection. The mutex is there because the list is also read
  // from the test body.
  chat.setScriptChooser([&](const test::WsHandshakeRecord& request) {
    if (request.path.find("/files/") == std::string::npos) return test::WsScript::accept();
    std::lock_guard lock(mu);
    fileKeys.emplace_back(request.headers.get("X-Mervik-Transfer").value_or(""));
    return test::WsScript::refuse(503);
  });
  auto fileRequests = [&] {
    std::lock_guard lock(mu);
    return fileKeys;
  };
  auto client = Client::New(Context::background(), storedAccounts(signedIn()), std::move(platform), settings);
  ASSERT_TRUE(client->Connect(kSession, ""));
  auto conn = chat.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);

  // Messages are handled in order, so once the marker sent next has reached the page, this state
  // has been dealt with. Without that, a null session could just mean the state was not read yet.
  conn->pushText(R"({"type":"state","friendId":"me"})");
  conn->pushText(R"({"type":"ping-marker"})");
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event.find("ping-marker") != std::string::npos; },
                                kPatience));
  EXPECT_EQ(FileClientTestAccess::live(*client), nullptr) << "no file key yet";

  conn->pushText(R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня"})");
  // The inbox's first pass asks the chat server, which is no file buffer: one error follows.
  ASSERT_TRUE(host.waitForEvent(
      [](const test::EmittedEvent& e) {
        return e.event == R"js({"type":"attachmentError","value":"Ошибка файлового буфера (HTTP 503)"})js";
      },
      kPatience));
  // Kept to the end of the test, both to compare identity and to look at the session after the
  // client has dropped it.
  auto live = FileClientTestAccess::live(*client);
  ASSERT_NE(live, nullptr);
  auto listing = client->AttachmentBuffer(kSession);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "Ошибка файлового буфера (HTTP 503)");
  // At least two: one from the inbox's first pass and one from the AttachmentBuffer call.
  const auto seen = fileRequests().size();
  EXPECT_GE(seen, 2u);
  for (const auto& key : fileRequests()) EXPECT_EQ(key, "fk-1");

  // "filesChanged" wakes the inbox for another pass.
  conn->pushText(R"({"type":"filesChanged"})");
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (fileRequests().size() <= seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GT(fileRequests().size(), seen);

  // A later state with another key must not replace the session; the marker after it again proves
  // that the state was handled before the comparison.
  conn->pushText(R"({"type":"state","friendId":"me","fileKey":"fk-2","subject":"acc-1","name":"Аня"})");
  conn->pushText(R"({"type":"ping-marker-2"})");
  ASSERT_TRUE(host.waitForEvent(
      [](const test::EmittedEvent& e) { return e.event.find("ping-marker-2") != std::string::npos; }, kPatience));
  EXPECT_EQ(FileClientTestAccess::live(*client), live) << "one file session per connection";

  conn->drop();
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event == R"({"type":"offline"})"; },
                                kPatience));
  // The session is already gone when the page hears "offline", so a page reacting to that event
  // finds no live buffer.
  EXPECT_EQ(FileClientTestAccess::live(*client), nullptr);
  EXPECT_TRUE(live->context().done()) << "the session ended with the connection";
  auto gone = client->AttachmentBuffer(kSession);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Нет соединения с файловым буфером");
  client->Close();
}

// The page learns of the file session from the "state" that made it, so no file event may come
// before that "state". Between making the session and handing the event on, the read loop opens
// the local history, which loads the connection file: held up there for a while, a running
// inbox would get its first pass (an error from this server, which is no file buffer) out first.
TEST(FileSessionWiring, TheStateReachesThePageBeforeAnyFileEvent) {
  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  host.setConfig(Config{chat.url("/ws"), "key-1", ""});
  chat.setScriptChooser([](const test::WsHandshakeRecord& request) {
    if (request.path.find("/files/") == std::string::npos) return test::WsScript::accept();
    return test::WsScript::refuse(503);
  });
  auto isFileEvent = [](const test::EmittedEvent& e) { return e.event.find("attachment") != std::string::npos; };
  Platform platform = host.platform();
  platform.DataDir = dir.path().string();
  // The delay sits in the opening of the local history, so this test sets a history folder, which
  // the test above leaves out.
  platform.HistoryDir = (dir.path() / "history").string();
  platform.ProtectCacheKey = plainProtect;
  std::atomic<bool> connected{false};
  // `load` takes a copy of the original function before it is replaced; calling
  // platform.LoadConfig inside would lead back to this wrapper. The wrapper refers to locals
  // declared before the client, so they outlive it.
  platform.LoadConfig = [&, load = platform.LoadConfig] {
    // Bounded: the wait only gives a wrongly started inbox the time to show itself.
    if (connected) (void)host.waitForEvent(isFileEvent, 500ms);
    return load();
  };
  ClientSettings settings;
  settings.inboxRetry = 1h;
  settings.historyPinIterations = 1000;
  auto client = Client::New(Context::background(), storedAccounts(signedIn()), std::move(platform), settings);
  ASSERT_TRUE(client->Connect(kSession, ""));
  // Set only after Connect has returned and before the state is sent, so that the loads of
  // connecting itself are not held up.
  connected = true;
  auto conn = chat.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);

  const std::string state = R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня"})";
  conn->pushText(state);
  ASSERT_TRUE(host.waitForEvent(isFileEvent, kPatience)) << "the inbox made its first pass";
  std::vector<std::string> order;
  for (const auto& e : host.events()) {
    // Only the state and the file events are kept, in the order the page received them. The state
    // is compared as whole text, so it must reach the page unchanged.
    if (e.event == state || isFileEvent(e)) order.push_back(e.event == state ? "state" : "file event");
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "state");
  client->Close();
}

}  // namespace
}  // namespace mervik
