// Every flow that writes the user's data, failed at each of its file and network steps in turn:
// the failure is reported with a text, nothing half-written sits under a final name, and what
// was committed before reads back after a reopen.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/token_store.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/history/history_store.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/user_store.hpp"
#include "reliability/fault_sweep.hpp"
#include "shell/page_storage.hpp"
#include "support/fake_file_server.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fault kinds are combined as bits of one mask, which the sweep hands to fault_plan::arm.
constexpr unsigned kFiles = static_cast<unsigned>(FaultKind::File);
constexpr unsigned kFilesAndNetwork = kFiles | static_cast<unsigned>(FaultKind::Network);
// An upper bound on runs, not an expected count: a flow that still hits a fault in run 400 fails
// the test instead of looping on.
constexpr int kMaxSteps = 400;

class FaultsTest : public ::testing::Test {
 protected:
  // Without fault points no fault would ever fire: each sweep would end after its first run and
  // pass without having tested anything. Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!kFaultPoints) GTEST_SKIP() << "this build has no fault points (MERVIK_FAULT_POINTS)";
  }
};

// Names in `folder` (recursively) that look like a write in progress: what a failed step must
// not leave behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw for a folder that was never created, which a fault at an
  // early step can cause; the list is then empty.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The three marks are matched differently: ".tmp" anywhere in the name, ".part" only at its
    // end, ".transfer-" only at its start.
    if (name.find(".tmp") != std::string::npos || name.ends_with(".part") || name.starts_with(".transfer-")) {
      out.push_back(name);
    }
  }
  return out;
}

// The saved accounts: the first account of a machine (which also makes the protection key)
// and one more beside an existing one.
TEST_F(FaultsTest, AccountStore) {
  struct Case {
    const char* name;
    bool existing;  // an account saved before the flow
  };
  for (const Case c : {Case{"account store, first account", false}, Case{"account store, second account", true}}) {
    // Held by pointer so that every run can start with new folders; openTokens captures the
    // pointer by reference and so follows the replacement.
    std::unique_ptr<test::FakeFolders> folders;
    // Builds the whole store anew on each call, so what a later step reads has come from disk and
    // not from an earlier object's memory. The key file lies inside the run's own config folder,
    // so a key made in one run is not there in the next.
    auto openTokens = [&folders] {
      LinuxDataProtectionOptions protection;
      protection.keyFile = folders->config() / "Mervik" / ".user-key";
      protection.useKeyring = false;
      return TokenStore(linuxUserStore(*folders), linuxDataProtection(protection));
    };
    test::sweepFaults(
        c.name, kFiles, kMaxSteps,
        [&] {
          // The sweep arms the fault only after this step returns, so saving the existing account
          // is not counted among the steps that can fail.
          folders = std::make_unique<test::FakeFolders>();
          if (c.existing) {
            ASSERT_TRUE(openTokens().storeToken("https://a.example", "alpha"));
          }
        },
        [&]() -> Result<void> {
          auto tokens = openTokens();
          // The new account is saved before the other one is changed, so a fault may stop the flow
          // with neither, the first or both of the writes done.
          if (auto saved = tokens.storeToken("https://b.example", "beta"); !saved) return saved;
          return tokens.storeToken("https://a.example", "alpha 2");
        },
        [&](int n, const Result<void>& result, bool) {
          // As the next start of the program sees the store.
          auto tokens = openTokens();
          auto a = tokens.readToken("https://a.example");
          auto b = tokens.readToken("https://b.example");
          // Reading must succeed after every fault, also for an account whose save failed: a
          // damaged file or key would show here as an error.
          ASSERT_TRUE(a) << c.name << " fault " << n << ": " << a.error().text();
          ASSERT_TRUE(b) << c.name << " fault " << n << ": " << b.error().text();
          if (result) {
            EXPECT_EQ(*a, "alpha 2");
            EXPECT_EQ(*b, "beta");
          } else {
            // The new token is accepted after a failure as well, since an error does not tell
            // whether the value had already taken effect. What is ruled out is any third value,
            // such as a cut-off token.
            const std::vector<std::string> oldA = c.existing ? std::vector<std::string>{"alpha", "alpha 2"}
                                                             : std::vector<std::string>{"", "alpha 2"};
            EXPECT_NE(std::find(oldA.begin(), oldA.end(), *a), oldA.end()) << c.name << " fault " << n << ": " << *a;
            EXPECT_TRUE(*b == "" || *b == "beta") << c.name << " fault " << n << ": " << *b;
          }
          // Checked after successful runs too, so a flow that recovers from a fault must also
          // clean up after itself.
          EXPECT_EQ(leftovers(folders->config()), std::vector<std::string>{}) << c.name << " fault " << n;
        });
  }
}

// The page's storage: a committed key survives every failed write, and the file never holds
// a half-written store (an unreadable file would open as an empty store).
TEST_F(FaultsTest, PageStorage) {
  std::unique_ptr<test::TempDir> dir;
  fs::path file;
  shell::PageStorageOptions options;
  options.pollInterval = 0ms;
  // Returns null when opening fails, and callers check for it. The flow opens through here while a
  // fault is armed, so the EXPECT also demands that opening succeeds in those runs. Each caller
  // drops its store at the end of its step, and the next one reads the file again.
  auto open = [&] {
    auto store = shell::PageStorage::open(file, nullptr, options);
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  };
  test::sweepFaults(
      "page storage", kFiles, kMaxSteps,
      [&] {
        dir = std::make_unique<test::TempDir>();
        file = dir->path() / "Mervik" / "page-storage.json";
        auto store = open();
        ASSERT_TRUE(store);
        // This is the committed state that each fault must leave readable; it is written before
        // the fault is armed.
        ASSERT_TRUE(store->set("mervik.theme", boost::json::value("dark"), "setup"));
      },
      [&]() -> Result<void> {
        auto store = open();
        if (!store) return fail("could not open");
        if (auto set = store->set("mervik.draft", boost::json::value("привет"), "page"); !set) return set;
        if (auto set = store->set("mervik.theme", boost::json::value("darker"), "page"); !set) return set;
        // Removing a key that does not exist must succeed, since the sweep expects the final run,
        // the one without a fault, to report no error.
        return store->remove("mervik.absent", "page");
      },
      [&](int n, const Result<void>& result, bool) {
        auto store = open();
        ASSERT_TRUE(store);
        auto theme = store->get("mervik.theme");
        ASSERT_TRUE(theme) << "fault " << n << ": the committed key is gone";
        // Looked at only after success: the draft was not stored before the flow, so after a
        // failure it may be there or not.
        auto draft = store->get("mervik.draft");
        if (result) {
          EXPECT_EQ(*theme, boost::json::value("darker"));
          EXPECT_EQ(draft, std::optional<boost::json::value>(boost::json::value("привет")));
        } else {
          // The failing step may lie before or after the theme was replaced, so both values are
          // valid, but nothing else is.
          EXPECT_TRUE(*theme == boost::json::value("dark") || *theme == boost::json::value("darker")) << "fault " << n;
        }
        EXPECT_EQ(leftovers(dir->path()), std::vector<std::string>{}) << "fault " << n;
      });
}

// The history: a transaction that fails at any write or flush leaves none of its rows, and
// every row committed before reads back after the file is reopened.
TEST_F(FaultsTest, HistoryWrites) {
  std::unique_ptr<test::TempDir> dir;
  fs::path path;
  const Bytes bucket = toBytes("events");
  auto row = [](int i) { return toBytes("event " + std::to_string(i) + std::string(200, 'x')); };
  // Adding 1000 keeps all keys the same length and distinct: rows 0 to 349 become k1000 to k1349.
  auto keyOf = [](int i) { return toBytes("k" + std::to_string(1000 + i)); };
  constexpr int kCommitted = 50;
  constexpr int kAdded = 300;  // enough pages to spill past one write
  test::sweepFaults(
      "history writes", kFiles, kMaxSteps,
      [&] {
        dir = std::make_unique<test::TempDir>();
        path = dir->path() / "history.db";
        auto store = HistoryStore::open(path);
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_TRUE((*store)->update([&](HistoryWriteTx& tx) -> Result<void> {
          for (int i = 0; i < kCommitted; ++i) {
            // Handing the error out of the callback makes the update report it, so a failed put
            // cannot pass as a finished setup.
            if (auto put = tx.put(bucket, keyOf(i), row(i)); !put) return put;
          }
          return {};
        }));
      },
      [&]() -> Result<void> {
        // Opening belongs to the flow, so its file steps are failed in turn as well, against a
        // file that already holds the 50 rows.
        auto store = HistoryStore::open(path);
        if (!store) return fail(store.error());
        return (*store)->update([&](HistoryWriteTx& tx) -> Result<void> {
          for (int i = kCommitted; i < kCommitted + kAdded; ++i) {
            if (auto put = tx.put(bucket, keyOf(i), row(i)); !put) return put;
          }
          // Deleting an old row in the same transaction as the 300 new ones gives the check a
          // second kind of change to look for.
          return tx.remove(bucket, keyOf(0));
        });
      },
      [&](int n, const Result<void>& result, bool) {
        auto store = HistoryStore::open(path);
        ASSERT_TRUE(store) << "fault " << n << ": " << store.error().text();
        int committed = 0, added = 0;
        bool firstKept = false;
        ASSERT_TRUE((*store)->view([&](HistoryReadTx& tx) -> Result<void> {
          for (int i = 0; i < kCommitted + kAdded; ++i) {
            auto got = tx.get(bucket, keyOf(i));
            if (!got) return fail(got.error());
            // An absent row is a normal outcome and is only left uncounted; a read error ends the
            // view and fails the assertion around it. Rows that are present must match byte for
            // byte.
            if (!*got) continue;
            EXPECT_EQ(**got, row(i)) << "fault " << n << " row " << i;
            if (i == 0) firstKept = true;
            (i < kCommitted ? committed : added) += 1;
          }
          return {};
        }));
        if (result) {
          EXPECT_EQ(added, kAdded);
          EXPECT_FALSE(firstKept);
          // The flow removed row 0, so 49 of the 50 old rows remain.
          EXPECT_EQ(committed, kCommitted - 1);
        } else {
          // All of the transaction or none of it (a failure after the commit reached the disk
          // may still report an error).
          EXPECT_TRUE(added == 0 || added == kAdded) << "fault " << n << ": " << added << " rows of a failed transaction";
          // Nothing applied gives 50 + 0 = 50. Everything applied gives 49 old rows, and the added
          // 1 stands for the removed row, again 50. A removal without the new rows gives 49 and
          // fails.
          EXPECT_EQ(committed + (added == kAdded && !firstKept ? 1 : 0), kCommitted) << "fault " << n;
        }
      });
}

// Keeps a reference to the text, which must outlive the reader. The offset lives inside the lambda
// and only moves forward, so a used reader cannot be started over.
AttachmentReader readerOf(const std::string& text) {
  return [&text, offset = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
    // The offset never passes the size, so the subtraction cannot wrap. A 100-byte text read into
    // a 64-byte buffer gives 64, then 36, then 0, and goes on giving 0.
    const std::size_t n = std::min(out.size(), text.size() - offset);
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    offset += n;
    return n;
  };
}

// Uploads and downloads through the file buffer, into and out of the attachment cache: a
// failed transfer leaves no copy (or a whole one), and the same transfer then succeeds.
TEST_F(FaultsTest, UploadsAndDownloads) {
  const std::string body = "%PDF-1.4 " + std::string(300 * 1024, 'p');
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::FakeFileServer> server;
  // Declared last so that at the end of the test the session is destroyed before the server and
  // folder it was opened with.
  std::shared_ptr<FileSession> files;
  auto prepare = [&] {
    // Lets go of the old session before its server and folder are replaced. Opening the new one
    // happens here, before the fault is armed, so these sweeps fail only the steps of the transfer
    // itself.
    files.reset();
    server = std::make_unique<test::FakeFileServer>();
    dir = std::make_unique<test::TempDir>();
    FileSessionOptions options;
    options.progressInterval = 0ms;
    auto opened = FileSession::open(Context::background(), server->config(), server->key(),
                                    dir->path() / "attachments", nullptr, test::plainProtect, options);
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
  };
  // Absence passes, so callers that need a copy must ask for it separately. A copy that is present
  // has to read back without error and equal the whole body, which catches a truncated file under
  // its final name.
  auto copyIsWholeOrAbsent = [&](const std::string& id, int n) {
    if (files->cache().hasEncryptedAttachment(id)) {
      auto back = files->cache().readEncryptedAttachment(id);
      ASSERT_TRUE(back) << "fault " << n << ": " << back.error().text();
      EXPECT_EQ(asText(*back), body) << "fault " << n << ": a partial copy under the final name";
    }
    EXPECT_EQ(leftovers(dir->path()), std::vector<std::string>{}) << "fault " << n;
  };

  File outgoing;
  outgoing.Kind = "document";
  outgoing.Name = "report.pdf";
  outgoing.Size = static_cast<std::int64_t>(body.size());
  test::sweepFaults(
      "upload", kFilesAndNetwork, kMaxSteps, prepare,
      [&]() -> Result<void> {
        // A new reader for each attempt: one that an earlier upload had partly consumed would
        // deliver only the rest of the body.
        auto id = files->uploadAttachment("room-1", readerOf(body), "tag", outgoing, "");
        if (!id) return fail(id.error());
        return {};
      },
      [&](int n, const Result<void>& result, bool) {
        // A failed upload hands back no id, so the ids to look for are taken from the server's own
        // list.
        for (const auto& upload : server->uploads()) copyIsWholeOrAbsent(upload.id, n);
        if (!result) {
          // The fault is disarmed by now, and the same session is used again without reopening it:
          // one failed transfer must not leave it unable to do the next.
          auto again = files->uploadAttachment("room-1", readerOf(body), "tag", outgoing, "");
          ASSERT_TRUE(again) << "fault " << n << ": the upload after the fault failed: " << again.error().text();
          copyIsWholeOrAbsent(*again, n);
          EXPECT_TRUE(files->cache().hasEncryptedAttachment(*again)) << "fault " << n;
        }
      });

  File incoming;
  incoming.ID = "0123456789abcdef01234567";
  incoming.Name = "in.pdf";
  incoming.Kind = "document";
  test::sweepFaults(
      "download into the cache", kFilesAndNetwork, kMaxSteps,
      [&] {
        prepare();
        // Has to follow prepare, which has just replaced the server; a file added to the old one
        // would be gone.
        server->addIncoming(incoming, body);
        incoming.Size = static_cast<std::int64_t>(body.size());
      },
      [&]() -> Result<void> { return files->receiveFile(false, incoming); },
      [&](int n, const Result<void>& result, bool) {
        // Comes before the second attempt, which could replace a damaged copy and so hide it.
        copyIsWholeOrAbsent(incoming.ID, n);
        if (result) {
          EXPECT_TRUE(files->cache().hasEncryptedAttachment(incoming.ID)) << "fault " << n;
        } else {
          auto again = files->receiveFile(false, incoming);
          ASSERT_TRUE(again) << "fault " << n << ": the download after the fault failed: " << again.error().text();
          // The check for a whole copy also accepts a missing one, so presence is required
          // separately after a download that reported success.
          EXPECT_TRUE(files->cache().hasEncryptedAttachment(incoming.ID)) << "fault " << n;
          copyIsWholeOrAbsent(incoming.ID, n);
        }
      });
}

}  // namespace
}  // namespace mervik
