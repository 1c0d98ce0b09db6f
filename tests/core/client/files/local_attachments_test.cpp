/*
 * Checks how the client reports, saves, exports, measures and clears an account's attachment
 * copies on disk. The fixture builds a real client over a temporary data directory and opens its
 * own cache on the directory of "acc-1", so a test can place copies there and then look at what
 * the client does with them. Reading and saving need a file session, installed under the token
 * "s-1"; the size goes by account id and is answered without one too. The save dialog is a lambda
 * that records the name it was offered and returns what the test put in dialogAnswer_.
 */
#include "core/client/files/local_attachments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/attachment/file.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mervik {

// Installs a file session as the client's live one, without a connection or an inbox loop.
struct LocalAttachmentsTestAccess {
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    // The token and its file session change under one hold of mu_, so code that takes mu_ sees
    // both or neither.
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
  static void setLocked(Client& client, bool locked) {
    std::lock_guard lock(client.mu_);
    client.accounts_.setLocked(locked);
  }
};

namespace {

namespace fs = std::filesystem;

// The ids are 24 lower-case hex characters. The first three name copies made by fillCache;
// kMissingId is well formed but has no copy, which tells a missing file from a malformed id.
constexpr std::string_view kPdfId = "0123456789abcdef01234567";
constexpr std::string_view kPngId = "00112233445566778899aabb";
constexpr std::string_view kTextId = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kMissingId = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kUrl = "wss://chat.example/ws";

// Fakes the platform's key protection with a reversible prefix: protecting "abc" gives
// "protected:abc", and unprotecting drops those 10 leading bytes again. Data without the prefix
// fails, so a key that was stored unprotected is noticed.
Result<Bytes> fakeProtect(ByteView data, bool protect) {
  static constexpr std::string_view kMark = "protected:";
  if (protect) {
    Bytes out = toBytes(kMark);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  if (!asText(data).starts_with(kMark)) return fail("not protected here");
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(kMark.size()), data.end());
}

Bytes pdfBytes() {
  Bytes pdf = toBytes("%PDF-1.7\n");
  pdf.resize(1500, 'p');
  return pdf;
}

Bytes pngBytes() { return *test::makePng(); }

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

class LocalAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform platform;
    platform.DataDir = (tmp_.path() / "data").string();
    platform.LoadConfig = []() -> Result<Config> { return Config{kUrl, "", ""}; };
    platform.ProtectCacheKey = fakeProtect;
    // dialogAnswer_ is read when the dialog is called, not here, so a test can change the answer
    // between two saves.
    platform.SaveFile = [this](const std::string& suggested) -> Result<std::string> {
      std::lock_guard lock(dialogMu_);
      offered_.push_back(suggested);
      return dialogAnswer_;
    };
    if (!withDialog_) platform.SaveFile = nullptr;
    accountStore store;
    store.Active = "acc-1";
    store.Accounts["acc-1"].Name = "Аня";
    store.Accounts["acc-1"].Token = "token-1";
    store.Accounts["acc-2"].Name = "Боря";
    store.Accounts["acc-2"].Token = "token-2";
    client_ = Client::New(Context::background(), accountStoreJson(store), std::move(platform));
    ASSERT_TRUE(client_);
    auto folder = attachmentDirectory((tmp_.path() / "data").string(), kUrl, "acc-1");
    ASSERT_TRUE(folder);
    directory_ = *folder;
    // A second cache over the same directory with the same key protection, so what a test stores
    // through it can be opened by the client's file session.
    cache_ = std::make_unique<AttachmentCache>(directory_, nullptr, fakeProtect);
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  // Makes a local file session over the account's directory readable with "s-1".
  void installSession() {
    LocalAttachmentsTestAccess::install(*client_, "s-1",
                                        FileSession::local(Context::background(), directory_, nullptr, fakeProtect));
  }
  // Places three copies: the PDF, which takes 46 bytes more on disk than its content, the PNG at
  // its own size, and a one-byte file written straight to its plain path.
  void fillCache() {
    ASSERT_TRUE(cache_->cacheAttachment(kPdfId, pdfBytes()));
    ASSERT_TRUE(cache_->cacheAttachment(kPngId, pngBytes()));
    ASSERT_TRUE(saveAttachmentFile(cache_->plainPath(kTextId),
                                   [done = false](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
                                     if (done) return std::size_t{0};
                                     done = true;
                                     buf[0] = 'x';
                                     return std::size_t{1};
                                   },
                                   1));
  }

  // Declared first, so it is destroyed last, after the client and the cache that use files below
  // it.
  test::TempDir tmp_;
  bool withDialog_ = true;
  std::mutex dialogMu_;
  std::vector<std::string> offered_;
  // An empty string means the user cancelled; an error means the dialog itself failed.
  Result<std::string> dialogAnswer_ = std::string();
  std::unique_ptr<Client> client_;
  fs::path directory_;
  std::unique_ptr<AttachmentCache> cache_;
};

// --- The dialog's default name ---

TEST(DefaultSaveName, KeepsOnlySafeLocalNames) {
  // Reserved device names are refused whatever their letter case and with an extension, even with
  // a space before the dot ("aux .txt"), while longer names that merely start like one
  // ("CONSOLE.txt", "COM10") pass. An unusable name is replaced as a whole, not trimmed down.
  struct Case {
    std::string suggested;
    std::string offered;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Отчёт за март.docx", "Отчёт за март.docx"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"con", "Вложение"},
      {"CON", "Вложение"},
      {"nul.txt", "Вложение"},
      {"LPT1", "Вложение"},
      {"com9.log", "Вложение"},
      {"aux .txt", "Вложение"},
      {"folder/report.pdf", "Вложение"},
      {"folder\\report.pdf", "Вложение"},
      {"what?.pdf", "Вложение"},
      {"a*b", "Вложение"},
      {"\"quoted\"", "Вложение"},
      {"<tag>", "Вложение"},
      {"a|b", "Вложение"},
      {"C:report.pdf", "Вложение"},
      {"..", "Вложение"},
      {"", "Вложение"},
      {"   ", "Вложение"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultSaveName(c.suggested), c.offered) << c.suggested;
}

// --- Type for the page ---

TEST_F(LocalAttachmentsTest, TypeOfEachKindOfCopy) {
  installSession();
  fillCache();
  // An unknown id, a malformed id and a foreign or empty session token all give an empty type
  // rather than an error.
  struct Case {
    std::string session;
    std::string_view id;
    std::string type;
  } cases[] = {
      {"s-1", kPngId, "image/png"},
      {"s-1", kPdfId, "application/octet-stream"},
      {"s-1", kTextId, "application/octet-stream"},
      {"s-1", kMissingId, ""},
      {"s-1", "not-an-id", ""},
      {"s-2", kPngId, ""},
      {"", kPngId, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->LocalAttachmentType(c.session, std::string(c.id)), c.type) << c.id;
}

// --- Saving ---

TEST_F(LocalAttachmentsTest, SavesWhereTheDialogSays) {
  installSession();
  fillCache();
  // The test does not create this folder, so the saves also show that the parent directory is made
  // on the way.
  const fs::path out = tmp_.path() / "Downloads";
  dialogAnswer_ = (out / "chosen.pdf").string();
  ASSERT_TRUE(client_->SaveAttachment("s-1", std::string(kPdfId), "what?.pdf"));
  EXPECT_EQ(readAll(out / "chosen.pdf"), pdfBytes());
  dialogAnswer_ = (out / "picture.png").string();
  ASSERT_TRUE(client_->SaveAttachment("s-1", std::string(kPngId), "picture.png"));
  EXPECT_EQ(readAll(out / "picture.png"), pngBytes());
  EXPECT_EQ(offered_, (std::vector<std::string>{"Вложение", "picture.png"}));

  // Cancelled: nothing written, no error.
  dialogAnswer_ = std::string();
  EXPECT_TRUE(client_->SaveAttachment("s-1", std::string(kPngId), "again.png"));
  EXPECT_EQ(names(out), (std::set<std::string>{"chosen.pdf", "picture.png"}));

  // A failing dialog passes its error on.
  dialogAnswer_ = fail("dialog broke");
  auto broken = client_->SaveAttachment("s-1", std::string(kPngId), "again.png");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "dialog broke");
}

TEST_F(LocalAttachmentsTest, RefusesWithoutACopyOrASession) {
  installSession();
  fillCache();
  struct Case {
    std::string session;
    std::string id;
    std::string error;
  } cases[] = {
      {"s-1", std::string(kMissingId), "На этом устройстве нет копии файла"},
      {"s-1", "0123", "На этом устройстве нет копии файла"},
      {"s-2", std::string(kPdfId), "Локальные вложения аккаунта недоступны"},
  };
  // Both calls must refuse alike. A malformed id gives the same error as a missing copy, and the
  // token "s-2" is turned down even though a copy of the PDF exists.
  for (const auto& c : cases) {
    auto saved = client_->SaveAttachment(c.session, c.id, "x.pdf");
    ASSERT_FALSE(saved) << c.id;
    EXPECT_EQ(saved.error().text(), c.error) << c.id;
    auto exported = client_->ExportAttachment(c.session, c.id, (tmp_.path() / "x.pdf").string());
    ASSERT_FALSE(exported) << c.id;
    EXPECT_EQ(exported.error().text(), c.error) << c.id;
  }
  EXPECT_TRUE(offered_.empty()) << "the dialog opens only for an existing copy";
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.pdf"));
}

TEST_F(LocalAttachmentsTest, ExportWritesWithoutADialog) {
  installSession();
  fillCache();
  const fs::path out = tmp_.path() / "export" / "file.pdf";
  ASSERT_TRUE(client_->ExportAttachment("s-1", std::string(kPdfId), out.string()));
  EXPECT_EQ(readAll(out), pdfBytes());
  EXPECT_TRUE(offered_.empty());
}

class LocalAttachmentsNoDialogTest : public LocalAttachmentsTest {
 protected:
  void SetUp() override {
    // SetUp of the base reads this flag while it builds the platform, so it has to be cleared
    // first.
    withDialog_ = false;
    LocalAttachmentsTest::SetUp();
  }
};

TEST_F(LocalAttachmentsNoDialogTest, SayingThereIsNoDialog) {
  installSession();
  fillCache();
  auto saved = client_->SaveAttachment("s-1", std::string(kPdfId), "x.pdf");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Диалог сохранения файла недоступен на этой платформе");
}

// --- Size and clearing ---

TEST_F(LocalAttachmentsTest, SizeCountsCacheFilesOnly) {
  fillCache();
  // Without a file session the directory comes from the platform's configuration.
  auto size = client_->LocalAttachmentSize("acc-1");
  ASSERT_TRUE(size) << size.error().text();
  // The PDF counts as 1500 + 46 bytes, the PNG as its own length and the text as 1. The key file
  // checked next lies in the same directory but adds nothing.
  EXPECT_EQ(*size, static_cast<std::int64_t>(pdfBytes().size() + 46 + pngBytes().size() + 1));
  EXPECT_TRUE(fs::exists(directory_ / ".attachment-key"));

  installSession();
  auto again = client_->LocalAttachmentSize("acc-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *size);
}

TEST_F(LocalAttachmentsTest, OnlyTheActiveAccountIsReachable) {
  fillCache();
  // "acc-2" is in the account store but not active; "acc-3" is not in the store at all. Both get
  // the same answer.
  for (std::string account : {"acc-2", "_legacy", "", "acc-3"}) {
    auto size = client_->LocalAttachmentSize(account);
    ASSERT_FALSE(size) << account;
    EXPECT_EQ(size.error().text(), "Локальные вложения аккаунта недоступны") << account;
    auto cleared = client_->ClearLocalAttachments(account);
    ASSERT_FALSE(cleared) << account;
    EXPECT_EQ(cleared.error().text(), "Локальные вложения аккаунта недоступны") << account;
  }
  LocalAttachmentsTestAccess::setLocked(*client_, true);
  EXPECT_FALSE(client_->LocalAttachmentSize("acc-1"));
  EXPECT_FALSE(client_->ClearLocalAttachments("acc-1"));
  EXPECT_EQ(names(directory_).size(), 4u) << "nothing was deleted";
}

TEST_F(LocalAttachmentsTest, ClearingDeletesCopiesAndKeepsTheKey) {
  installSession();
  fillCache();
  ASSERT_TRUE(client_->ClearLocalAttachments("acc-1"));
  EXPECT_EQ(names(directory_), std::set<std::string>{".attachment-key"});
  auto size = client_->LocalAttachmentSize("acc-1");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 0);
  // The kept key still opens what is cached next.
  ASSERT_TRUE(cache_->cacheAttachment(kPdfId, pdfBytes()));
  // A new cache object has to load the key from the directory, so the file kept there must hold
  // the key that cache_ encrypted with.
  EXPECT_TRUE(AttachmentCache(directory_, nullptr, fakeProtect).readEncryptedAttachment(kPdfId));
}

TEST_F(LocalAttachmentsTest, ClearingIsRefusedWhileATransferReads) {
  installSession();
  fillCache();
  const auto before = names(directory_);
  {
    // A download holds the directory lock for reading on its own thread.
    std::promise<void> holding, release;
    auto transfer = std::async(std::launch::async, [&] {
      std::shared_lock reading(attachmentDirLock());
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    // The other thread holds the lock until release is set below, so a clear that waited for the
    // lock instead of refusing would hang the test here.
    auto cleared = client_->ClearLocalAttachments("acc-1");
    // The thread is released before any ASSERT: an ASSERT that returned earlier would leave it
    // waiting, and the destructor of the std::async future would then block forever.
    release.set_value();
    transfer.get();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), "Дождитесь завершения работы с вложениями и повторите очистку");
    EXPECT_EQ(names(directory_), before);
  }
  EXPECT_TRUE(client_->ClearLocalAttachments("acc-1"));
  EXPECT_EQ(names(directory_), std::set<std::string>{".attachment-key"});
}

}  // namespace
}  // namespace mervik
