// The file buffer misbehaving against the file session: a download longer than its file, one
// that never ends, a wrong digest, one trickling a byte at a time, an error answer that never
// ends, and upload replies that never end. Each is refused with its error within bounded time
// and memory, nothing sits in the cache under the file's name, nothing is acknowledged, and the
// next try works.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client/files/file_session.hpp"
#include "support/fake_raw_tcp_server.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/bytes.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLong = 60s;
constexpr std::size_t kChunk = 64 * 1024;
// More than a refused answer can carry: the largest JSON reply read, and the socket's buffers.
constexpr std::uint64_t kReadBound = 48ull << 20;

enum class Hostile { None, Longer, Endless, WrongDigest, Trickle, EndlessError, EndlessReply };

// Deterministic, so the server, file() and the upload test can each build the same 200,000 bytes
// without sharing a buffer. Byte 0 is 0 and byte 1 is 7919 >> 3 = 989, which the cast narrows to
// 0xDD.
std::string content() {
  std::string out;
  for (std::size_t i = 0; out.size() < 200'000; ++i) out.push_back(static_cast<char>((i * 7919) >> 3));
  return out;
}

// Without a length the body runs until the server closes the connection, which is why the branches
// of serve() that pass nullopt return afterwards instead of waiting for another request.
std::string answerHead(int status, std::optional<std::size_t> length, const char* type = "application/octet-stream") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: " + type + "\r\n";
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : std::string("Connection: close\r\n");
  return head + "\r\n";
}

// Sends `unit` over and over while the client keeps reading (bounded by the count).
void sendForever(test::RawConnection& c, const std::string& unit) {
  for (int i = 0; i < 1'000'000 && c.send(unit); ++i) {
  }
}

class HostileFilesTest : public ::testing::Test {
 protected:
  void open(std::chrono::milliseconds requestLimit) {
    FileSessionOptions options;
    options.requestLimit = requestLimit;
    options.progressInterval = 0ms;
    auto opened = FileSession::open(Context::background(), Config{server.url("ws", "/chat"), "", ""}, "file-key-1",
                                    dir.path() / "attachments", nullptr, test::plainProtect, options);
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
  }

  // Every request: downloads of kId misbehave as `hostile` the first time, then answer whole;
  // uploads are answered as the stored file, or misbehave the first time.
  void serve(test::RawConnection& c) {
    for (int requests = 0; requests < 100; ++requests) {
      auto head = c.readHead(kLong);
      if (!head) return;
      const std::string line = head->substr(0, head->find("\r\n"));
      const bool get = line.starts_with("GET ");
      const std::string length = test::headerOf(*head, "Content-Length");
      std::string body;
      if (!length.empty()) {
        // The body has to be taken off the connection even when it is not used, or the next
        // readHead() would start in the middle of it.
        auto read = c.readBytes(std::stoul(length), kLong);
        if (!read) return;
        body = std::move(*read);
      }
      Hostile now = Hostile::None;
      {
        std::lock_guard lock(mu);
        // The space after the id ends the request target, so this matches an acknowledgement of
        // exactly this file and not an upload, whose target continues with a question mark after
        // the slash.
        if (line.starts_with("POST /chat/files/" + id + " ")) acknowledged.push_back(id);
        const bool download = get && line.starts_with("GET /chat/files/" + id + " ");
        const bool upload = line.starts_with("POST /chat/files/?");
        // The short circuit keeps acknowledgements from using up an attempt. With attempts at 0
        // the first transfer gets the hostile answer and leaves 1 behind, so the retry falls
        // through to Hostile::None.
        if ((download || upload) && attempts++ == 0) now = hostile;
      }
      const std::string served = content();
      // What the client took of a misbehaving answer before it hung up.
      auto finish = [&] {
        std::lock_guard lock(mu);
        hostileSent = c.bytesSent();
        hostileDone = true;
        cv.notify_all();
      };
      switch (now) {
        case Hostile::None:
          break;
        case Hostile::Longer:
          // Header and body agree on 200,000 + 1,048,576 = 1,248,576 bytes, so the HTTP is well
          // formed and the excess shows only against the size in the file's record.
          c.send(answerHead(200, served.size() + 1024 * 1024) + served + std::string(1024 * 1024, 'x'));
          finish();
          return;
        case Hostile::Endless:
          c.send(answerHead(200, std::nullopt) + served);
          sendForever(c, std::string(kChunk, 'x'));
          finish();
          return;
        case Hostile::WrongDigest: {
          std::string changed = served;
          // One bit of byte 100,000 flips while the size stays right, so only the digest can tell.
          changed[served.size() / 2] ^= 1;
          c.send(answerHead(200, changed.size()) + changed);
          continue;
        }
        case Hostile::Trickle:
          c.send(answerHead(200, served.size()));
          // At 200 ms a byte the whole body would take 40,000 seconds, about eleven hours. The
          // declared length is honest, so nothing but time gives this answer away.
          for (std::size_t i = 0; i < served.size() && c.send(served.substr(i, 1)); ++i) c.pause(200ms);
          finish();
          return;
        case Hostile::EndlessError:
          c.send(answerHead(500, std::nullopt, "text/plain"));
          sendForever(c, std::string(kChunk, 'e'));
          finish();
          return;
        case Hostile::EndlessReply:
          // The JSON string opened here never gets its closing quote, so the client cannot finish
          // parsing and has to stop at a size limit.
          c.send(answerHead(200, std::nullopt, "application/json") + R"({"id":")");
          sendForever(c, std::string(kChunk, 'a'));
          finish();
          return;
      }
      if (get) {
        if (!c.send(answerHead(200, served.size()) + served)) return;
      } else if (line.starts_with("POST /chat/files/?")) {
        // Size and digest are computed from the body that arrived. The id differs from the one in
        // file(), which lets the test tell which of the two the client adopts.
        File stored = file();
        stored.ID = "bbbbbbbbbbbbbbbbbbbbbbbb";
        stored.SHA256 = hexEncode(sha256(asBytes(body)));
        stored.Size = static_cast<std::int64_t>(body.size());
        if (!c.send(answerHead(200, serializeJson(stored.toJson()).size(), "application/json") +
                    serializeJson(stored.toJson()))) {
          return;
        }
      } else {
        if (!c.send(answerHead(200, 0))) return;
      }
    }
  }

  File file() const {
    File f;
    f.ID = id;
    f.Kind = kKindDocument;
    f.Name = "report.bin";
    f.Size = static_cast<std::int64_t>(content().size());
    f.SHA256 = hexEncode(sha256(asBytes(content())));
    return f;
  }

  bool cached(const std::string& fileId) {
    return files->cache().hasPlainAttachment(fileId) || files->cache().hasEncryptedAttachment(fileId);
  }

  // What is in the attachment folder besides its key and its lock.
  std::vector<std::string> leftInCache() {
    std::vector<std::string> left;
    std::error_code ec;
    // Errors go to ec instead of being thrown, so a folder that does not exist yields an empty
    // list. Subfolders are listed too.
    for (auto it = fs::recursive_directory_iterator(dir.path() / "attachments", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(".attachment-")) left.push_back(name);
    }
    return left;
  }

  // Waits until the misbehaving answer's connection has ended; how many bytes it carried.
  std::optional<std::uint64_t> hostileBytes() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kLong, [&] { return hostileDone; })) return std::nullopt;
    return hostileSent;
  }

  std::vector<std::string> acknowledgedNow() {
    std::lock_guard lock(mu);
    return acknowledged;
  }

  const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaa";
  Hostile hostile = Hostile::None;
  // Guards hostile, attempts, acknowledged, hostileDone and hostileSent, which the test and
  // serve() both use.
  std::mutex mu;
  int attempts = 0;
  std::vector<std::string> acknowledged;
  std::condition_variable cv;
  bool hostileDone = false;
  std::uint64_t hostileSent = 0;

  test::TempDir dir;
  // Comes after the fields serve() touches: members are built in order and destroyed in reverse,
  // so the callback's mutex and condition variable exist before the server and outlive it.
  test::FakeRawTcpServer server{[this](test::RawConnection& c) { serve(c); }};
  std::shared_ptr<FileSession> files;
};

// Each row downloads twice on one session: the first try meets the hostile answer and must leave
// no trace, the second gets an honest one and must succeed. That shows the refusal does not spoil
// the session.
TEST_F(HostileFilesTest, BadDownloadsAreRefusedAndTheNextTryWorks) {
  struct Case {
    const char* name;
    Hostile hostile;
    std::chrono::milliseconds requestLimit;
    std::string error;
  };
  const std::string corrupt = errCorruptDownload.text();
  const std::vector<Case> cases = {
      {"longer than the file", Hostile::Longer, kLong, corrupt},
      {"never ends, no length", Hostile::Endless, kLong, corrupt},
      {"wrong digest", Hostile::WrongDigest, kLong, corrupt},
      // The session has no stall timer of its own: the request limit ends a trickle.
      {"a byte at a time", Hostile::Trickle, 1s, errFileBufferUnreachable.text()},
      {"error answer that never ends", Hostile::EndlessError, kLong,
       fileRequestError("GET", "aaaaaaaaaaaaaaaaaaaaaaaa", {}, 500, "text/plain", std::string(1024, 'e')).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // serve() reads these under the same lock. Setting attempts back to 0 is what makes the
      // row's first download misbehave.
      std::lock_guard lock(mu);
      hostile = c.hostile;
      attempts = 0;
      acknowledged.clear();
      hostileDone = false;
    }
    open(c.requestLimit);
    auto received = files->receiveFile(false, file());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().text(), c.error);
    EXPECT_FALSE(cached(id));
    EXPECT_TRUE(leftInCache().empty()) << leftInCache().front();
    EXPECT_TRUE(acknowledgedNow().empty());
    // WrongDigest never calls finish(), so waiting for it here would run out the full 60 seconds
    // and fail.
    if (c.hostile != Hostile::WrongDigest) {
      // Refused early: the client hangs up instead of reading on (the server offers 64 GB).
      auto sent = hostileBytes();
      ASSERT_TRUE(sent) << "the misbehaving answer's connection stayed open";
      EXPECT_LT(*sent, kReadBound);
    }

    auto again = files->receiveFile(false, file());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(cached(id));
    // Exactly one acknowledgement, already at the server when receiveFile() returns, and it
    // belongs to the good download because the list was empty before the retry.
    EXPECT_EQ(acknowledgedNow(), std::vector<std::string>{id});
    // The session goes before its folder is deleted. Without the deletion the next row would find
    // this file cached and fail its check that nothing is.
    files->end();
    files.reset();
    fs::remove_all(dir.path() / "attachments");
  }
}

TEST_F(HostileFilesTest, UploadRepliesThatNeverEndAreRefused) {
  struct Case {
    const char* name;
    Hostile hostile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reply that never ends", Hostile::EndlessReply, errBadFileReply.text()},
      {"error reply that never ends", Hostile::EndlessError,
       fileRequestError("POST", "", {}, 500, "text/plain", std::string(1024, 'e')).text()},
  };
  const std::string body = content();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      hostile = c.hostile;
      attempts = 0;
      hostileDone = false;
    }
    open(kLong);
    auto upload = [&] {
      std::size_t offset = 0;
      // Hands out the body piece by piece and returns 0 at the end. With a 64 KiB buffer the calls
      // would give 65,536 three times, then 3,392, then 0. The offset lives in upload(), so the
      // retry starts from the beginning again.
      HttpBodyReader reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), body.size() - offset);
        std::copy_n(body.data() + offset, n, reinterpret_cast<char*>(buffer.data()));
        offset += n;
        return n;
      };
      return files->uploadAttachment("r1", reader, "", file(), "");
    };
    auto refused = upload();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(leftInCache().empty()) << leftInCache().front();
    auto sent = hostileBytes();
    ASSERT_TRUE(sent) << "the misbehaving reply's connection stayed open";
    EXPECT_LT(*sent, kReadBound);

    auto stored = upload();
    ASSERT_TRUE(stored) << stored.error().text();
    // The id comes from the server's reply, not from file(), and the cached copy is found under
    // it.
    EXPECT_EQ(*stored, "bbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_TRUE(cached(*stored));
    files->end();
    files.reset();
    fs::remove_all(dir.path() / "attachments");
  }
}

}  // namespace
}  // namespace mervik
