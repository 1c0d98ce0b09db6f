/*
 * Checks the writer that stores an attachment in the cache piece by piece, comparing it with the
 * cache's one-shot copy and driving it into failures. A test makes an AttachmentCache on a
 * temporary folder, starts a writer from a File that lists the expected size and perhaps a digest,
 * feeds it bytes, and then commits or drops it. The result is judged by the names and contents
 * left in the folder and by the error returned. Tests that compare the folder before and after
 * usually make the cache key first, because a key file created during the copy would show up as a
 * difference.
 */
#include "core/client/files/attachment_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/attachment/file.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_file_format.hpp"
#include "core/client/files/cache_cipher.hpp"
#include "support/ogg_opus_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/context.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Twenty-four hexadecimal digits, a form the writer accepts; the last test shows a shorter
// identifier and one with a "z" being refused.
constexpr std::string_view kId = "0123456789abcdef01234567";

// Keeps the key as it is: enough to test the cache's use of it.
using test::plainProtect;

// A platform cipher that only seals whole messages (no sealStream).
class WholeMessageAead final : public Aead {
 public:
  // seal takes no nonce from its caller, so none is announced here; what sealing adds to the data
  // is reported by overhead.
  std::size_t nonceSize() const override { return 0; }
  std::size_t overhead() const override { return kCacheCipherOverhead; }
  Bytes seal(ByteView plaintext, ByteView aad) const override { return inner_->seal(plaintext, aad); }
  Result<Bytes> open(ByteView sealed, ByteView aad) const override { return inner_->open(sealed, aad); }

 private:
  // The key is fixed, so each instance can open what another one has sealed.
  std::shared_ptr<const Aead> inner_ = randomNonceAesGcm(*AesGcm::create(Bytes(32, 9)));
};

// The bytes depend only on their position, so a shorter result is a prefix of a longer one. Below
// nine bytes the loop does not run and resize cuts the header: size 5 gives "%PDF-".
Bytes pdfBytes(std::size_t size) {
  Bytes pdf = toBytes("%PDF-1.7\n");
  for (std::size_t i = pdf.size(); i < size; ++i) pdf.push_back(static_cast<std::uint8_t>((i * 131) >> 3));
  pdf.resize(size);
  return pdf;
}

Bytes mp4Bytes() {
  // The length 16 is explicit because the text contains zero bytes, at which a plain string
  // conversion would stop. The literal is split after \x18 because the "f" of "ftyp" is a
  // hexadecimal digit and would otherwise be read as part of the escape.
  Bytes mp4 = toBytes(std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00", 16));
  mp4.resize(300000, 0x42);
  return mp4;
}

Bytes pngBytes() {
  auto png = test::makePng();
  // A fatal gtest assertion needs a function that returns void, so a failed fixture is reported by
  // throwing.
  if (!png) throw std::runtime_error(png.error().text());
  return *png;
}

Bytes voiceBytes() {
  auto ogg = test::makeOggOpus();
  if (!ogg) throw std::runtime_error(ogg.error().text());
  return *ogg;
}

File fileOf(std::string_view kind, ByteView content, bool withDigest) {
  File f;
  f.ID = std::string(kId);
  f.Kind = std::string(kind);
  f.Name = "file";
  f.Size = static_cast<std::int64_t>(content.size());
  // Without a digest SHA256 stays empty, which leaves the size and the content itself as the
  // things a copy can be checked against.
  if (withDigest) f.SHA256 = hexEncode(sha256(content));
  return f;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  // With the error code a folder that does not exist gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

Bytes readAll(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file reads as empty, just like an empty one, so the tests check the folder's names
  // as well.
  if (ec) return {};
  Bytes data(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Feeds `content` to a new writer in pieces of `chunk` bytes (0: in one piece) and commits.
Result<void> writeInChunks(const AttachmentCache& cache, const File& file, ByteView content, std::size_t chunk) {
  auto writer = AttachmentWriter::start(cache, file);
  if (!writer) return fail(writer.error());
  // An empty file gets a step of 1, yet the loop makes no pass and the writer goes straight to
  // commit.
  if (chunk == 0) chunk = std::max<std::size_t>(content.size(), 1);
  // The last piece is whatever is left: 1536 * 1024 + 17 bytes in pieces of 16384 make 96 full
  // pieces and one of 17 bytes.
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    // Returning here destroys the writer without a commit, so its temporary file has to go with
    // it.
    if (auto written = writer->write(content.subspan(at, std::min(chunk, content.size() - at))); !written) {
      return written;
    }
  }
  // The writer's own count must match what was fed to it before the commit is tried.
  if (writer->written() != static_cast<std::int64_t>(content.size())) return fail("bytes went missing");
  return writer->commit();
}

struct Content {
  const char* name;
  std::string_view kind;
  Bytes bytes;
  std::string stored;  // the cache name the copy must have, relative to the identifier
  // Decides how a stored copy is compared: an encrypted one by its length and its opened content,
  // a plain one byte for byte.
  bool encrypted;
};

// The video is listed as a document like the PDF files, yet it is kept unencrypted under the bare
// identifier: the stored form depends on the content and not on the kind alone. The empty document
// still gets an encrypted file.
std::vector<Content> contents() {
  return {
      {"document", kKindDocument, pdfBytes(1536 * 1024 + 17), ".mrvenc", true},
      {"tiny document", kKindDocument, pdfBytes(5), ".mrvenc", true},
      {"empty document", kKindDocument, Bytes{}, ".mrvenc", true},
      {"video", kKindDocument, mp4Bytes(), "", false},
      {"picture", kKindImage, pngBytes(), "", false},
      {"voice", kKindVoice, voiceBytes(), ".mrvvoice", false},
  };
}

TEST(AttachmentWriter, ChunkedCopyMatchesTheOneShotCopy) {
  // 511, 512 and 513 lie on both sides of a 512-byte boundary. The last size cuts the largest
  // document into pieces of 1048579 and 524302 bytes and takes the other contents whole.
  const std::vector<std::size_t> chunks = {0, 1, 7, 511, 512, 513, 16384, 1024 * 1024 + 3};
  for (const bool platformCipher : {false, true}) {
    for (const Content& c : contents()) {
      for (const bool withDigest : {false, true}) {
        const File file = fileOf(c.kind, c.bytes, withDigest);
        test::TempDir tmp;
        // With no cipher given, the cache makes a key file of its own, which is then expected next
        // to an encrypted copy.
        const std::shared_ptr<const Aead> cipher =
            platformCipher ? std::make_shared<WholeMessageAead>() : std::shared_ptr<const Aead>();
        // The reference has a folder of its own, so its files do not appear in the listings of the
        // chunked copies.
        AttachmentCache reference(tmp.path() / "reference", cipher, plainProtect);
        ASSERT_TRUE(reference.cacheFile(c.bytes, file)) << c.name;
        const std::string stored = std::string(kId) + c.stored;
        for (const std::size_t chunk : chunks) {
          // A chunk of 0 stays in for the large contents, since it means one piece and not a tiny
          // one.
          if (c.bytes.size() > 100000 && chunk > 0 && chunk < 512) continue;  // same paths, only slower
          const std::string what = std::string(c.name) + " chunk " + std::to_string(chunk) +
                                   (platformCipher ? " platform cipher" : " key file") +
                                   (withDigest ? " sha256" : "");
          const fs::path dir = tmp.path() / ("chunk" + std::to_string(chunk));
          AttachmentCache cache(dir, cipher, plainProtect);
          auto written = writeInChunks(cache, file, c.bytes, chunk);
          ASSERT_TRUE(written) << what << ": " << written.error().text();
          std::set<std::string> expected = {stored};
          if (c.encrypted && !platformCipher) expected.insert(".attachment-key");
          EXPECT_EQ(names(dir), expected) << what;
          const Bytes copy = readAll(dir / stored);
          // The two caches seal separately, so their stored bytes need not be equal. The lengths
          // must be, and both copies must open to the original content.
          if (c.encrypted) {
            EXPECT_EQ(copy.size(), c.bytes.size() + kEncryptedAttachmentOverhead) << what;
            EXPECT_EQ(readAll(reference.encryptedPath(kId)).size(), copy.size()) << what;
            auto opened = cache.readEncryptedAttachment(kId);
            ASSERT_TRUE(opened) << what << ": " << opened.error().text();
            EXPECT_TRUE(*opened == c.bytes) << what;
            auto referenceOpened = reference.readEncryptedAttachment(kId);
            ASSERT_TRUE(referenceOpened) << what;
            EXPECT_TRUE(*referenceOpened == *opened) << what;
          } else {
            // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes, as
            // EXPECT_EQ would.
            EXPECT_TRUE(copy == readAll(reference.directory() / stored)) << what;
            EXPECT_TRUE(copy == c.bytes) << what;
          }
        }
      }
    }
  }
}

TEST(AttachmentWriter, EncryptedCopyIsBoundToItsIdentifier) {
  test::TempDir tmp;
  AttachmentCache cache(tmp.path(), nullptr, plainProtect);
  const Bytes pdf = pdfBytes(200000);
  ASSERT_TRUE(writeInChunks(cache, fileOf(kKindDocument, pdf, true), pdf, 4096));
  const std::string other = "ffffffffffffffffffffffff";
  // Renaming leaves the sealed bytes untouched and changes only the identifier they are opened
  // under, so the decryption error can come only from the binding to the identifier.
  fs::rename(cache.encryptedPath(kId), cache.encryptedPath(other));
  auto opened = cache.readEncryptedAttachment(other);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), errAttachmentDecrypt));
}

// What goes wrong with one copy, and what the writer must answer.
struct FailureCase {
  const char* name;
  std::string_view kind;
  Bytes listed;      // the content the File describes
  Bytes sent;        // the bytes actually fed to the writer
  bool withDigest;
  bool commit;       // false: the writer is dropped before commit (a cancelled download)
  const Error* expected;  // nullptr: any error (the disk's)
  // The default leaves the process's own limit in force, because the smaller of the two values is
  // applied.
  rlim_t sizeLimit = RLIM_INFINITY;
};

TEST(AttachmentWriter, AFailedCopyLeavesNothingBehind) {
  const Bytes pdf = pdfBytes(300000);
  Bytes altered = pdf;
  // One flipped bit keeps the length, so only the digest can tell this copy from the listed one.
  altered[150000] ^= 1;
  Bytes longer = pdf;
  longer.push_back(0);
  const Bytes shorter(pdf.begin(), pdf.end() - 1);
  // In the damaged voice and picture cases the same bytes are both listed and sent, with no
  // digest. The size therefore agrees, and the refusal has to come from checking the format.
  Bytes badVoice = voiceBytes();
  badVoice[badVoice.size() - 1] ^= 0x40;
  badVoice.resize(badVoice.size() - 3);
  Bytes alteredMp4 = mp4Bytes();
  alteredMp4[1000] ^= 1;
  Bytes badPicture = pngBytes();
  badPicture.resize(badPicture.size() / 2);
  Bytes large = pdfBytes(4096);
  // At 3 MiB and 9 bytes, most of this content is still to come when the 64 KiB file limit is
  // reached.
  large.resize(3 * 1024 * 1024 + 9, 0x77);

  // In the case "not media as listed" both contents are 300000 bytes long, so the size does not
  // give the mismatch away and the digest error is the one expected.
  const std::vector<FailureCase> cases = {
      {"wrong sha256", kKindDocument, pdf, altered, true, true, &errCorruptAttachmentCopy},
      {"wrong sha256 of media", kKindDocument, mp4Bytes(), alteredMp4, true, true, &errCorruptAttachmentCopy},
      {"wrong sha256, not media as listed", kKindDocument, mp4Bytes(), pdfBytes(300000), true, true,
       &errCorruptAttachmentCopy},
      {"too many bytes", kKindDocument, pdf, longer, false, true, &errAttachmentSizeChanged},
      {"too few bytes", kKindDocument, pdf, shorter, false, true, &errAttachmentSizeChanged},
      {"cancelled", kKindDocument, pdf, shorter, false, false, nullptr},
      {"not a picture", kKindImage, badPicture, badPicture, false, true, &errCorruptAttachmentCopy},
      {"not a voice message", kKindVoice, badVoice, badVoice, false, true, &errCorruptAttachmentCopy},
      {"disk full", kKindDocument, pdf, pdf, false, true, nullptr, 64 * 1024},
      {"disk full, plain", kKindDocument, mp4Bytes(), mp4Bytes(), false, true, nullptr, 64 * 1024},
      // With a digest the copy is written by a worker thread: its error must still be the copy's.
      {"disk full, with digest", kKindDocument, pdf, pdf, true, true, nullptr, 64 * 1024},
      {"disk full mid-file, with digest", kKindDocument, large, large, true, true, nullptr, 64 * 1024},
      {"disk full, plain, with digest", kKindDocument, mp4Bytes(), mp4Bytes(), true, true, nullptr, 64 * 1024},
  };
  for (const FailureCase& c : cases) {
    // In one piece the fault falls inside a single write; with 4096 bytes it can surface in a
    // later write or at the commit.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{4096}}) {
      const std::string what = std::string(c.name) + " chunk " + std::to_string(chunk);
      test::TempDir tmp;
      const fs::path dir = tmp.path() / "cache";
      AttachmentCache cache(dir, nullptr, plainProtect);
      // The key file is made now, so that it is part of the listing taken before the copy and is
      // not written under the lowered size limit.
      ASSERT_TRUE(cache.cipherForCache(true));
      // A copy of another file must survive whatever happens to this one.
      const std::string neighbour = "ffffffffffffffffffffffff";
      ASSERT_TRUE(cache.cacheAttachment(neighbour, pdfBytes(1000)));
      const std::set<std::string> before = names(dir);

      const File file = fileOf(c.kind, c.listed, c.withDigest);
      auto writer = AttachmentWriter::start(cache, file);
      ASSERT_TRUE(writer) << what << ": " << writer.error().text();
      rlimit old{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      // By default SIGXFSZ ends the process when a file grows past the limit. Ignored, it lets the
      // write fail with EFBIG, the error text looked for below.
      auto previous = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limited = old;
      // Only the soft limit is lowered, and never above its old value. An unprivileged process
      // could not raise a lowered hard limit again.
      limited.rlim_cur = std::min(old.rlim_cur, c.sizeLimit);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      std::optional<Error> error;
      const std::size_t step = chunk == 0 ? std::max<std::size_t>(c.sent.size(), 1) : chunk;
      // Feeding stops at the first error, but commit is still called afterwards to see that the
      // writer repeats that error and does not accept the part it has.
      for (std::size_t at = 0; at < c.sent.size() && !error; at += step) {
        auto written = writer->write(ByteView(c.sent).subspan(at, std::min(step, c.sent.size() - at)));
        if (!written) error = written.error();
      }
      if (c.commit) {
        auto committed = writer->commit();
        if (error) {
          ASSERT_FALSE(committed) << what << ": a failed writer must stay failed";
          EXPECT_EQ(committed.error().text(), error->text()) << what;
        } else if (!committed) {
          // A fault may also show only here: a copy that is one byte short passes every write and
          // is refused at the commit.
          error = committed.error();
        }
      } else {
        // Moving the writer into a local of this inner block destroys it at the closing brace,
        // before the folder is examined.
        EXPECT_FALSE(error) << what;
        { const AttachmentWriter dropped = std::move(*writer); }
        // Dropping returns no error, so one is made up to pass the common check that the copy was
        // not accepted.
        error = Error("dropped");
      }
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, previous);

      ASSERT_TRUE(error) << what << ": the copy was accepted";
      if (c.expected) {
        EXPECT_TRUE(is(*error, *c.expected)) << what << ": " << error->text();
      }
      if (c.sizeLimit != RLIM_INFINITY) {
        EXPECT_NE(error->text().find(std::strerror(EFBIG)), std::string::npos) << what << ": " << error->text();
      }
      // After a failed commit the writer still exists here, so its temporary must be gone already
      // and not wait for the destructor. The neighbour's copy and the key are part of the expected
      // names.
      EXPECT_EQ(names(dir), before) << what;
      EXPECT_FALSE(cache.hasPlainAttachment(kId)) << what;
      EXPECT_FALSE(cache.hasEncryptedAttachment(kId)) << what;
    }
  }
}

// Keeps only the names of temporaries, so a test can look for them while other files may be
// appearing.
std::set<std::string> transfers(const std::set<std::string>& all) {
  std::set<std::string> out;
  for (const std::string& name : all) {
    if (name.starts_with(kTransferPrefix)) out.insert(name);
  }
  return out;
}

TEST(AttachmentWriter, DroppedWriterRemovesItsTemporary) {
  // Only 1.5 MiB of these 2 MiB are written, so the writer is dropped in the middle of the file.
  const Bytes pdf = pdfBytes(2 * 1024 * 1024);
  for (const bool keyBefore : {true, false}) {
    const std::string what = keyBefore ? "key made before" : "key made by the writer";
    test::TempDir tmp;
    AttachmentCache cache(tmp.path(), nullptr, plainProtect);
    if (keyBefore) {
      ASSERT_TRUE(cache.cipherForCache(true)) << what;
    }
    const std::set<std::string> before = names(tmp.path());
    {
      // The writer lives only in this block; leaving it is the drop under test, and the folder is
      // listed again right after.
      auto writer = AttachmentWriter::start(cache, fileOf(kKindDocument, pdf, true));
      ASSERT_TRUE(writer) << what;
      ASSERT_TRUE(writer->write(ByteView(pdf).first(1536 * 1024))) << what;
      const std::set<std::string> during = names(tmp.path());
      if (keyBefore) {
        // Nothing else writes into the folder meanwhile: exactly the writer's temporary is new.
        std::set<std::string> added;
        // set_difference needs sorted ranges, which std::set provides.
        std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
                            std::inserter(added, added.end()));
        ASSERT_EQ(added.size(), 1u) << what;
        EXPECT_TRUE(added.begin()->starts_with(kTransferPrefix)) << what;
      } else {
        // The worker may be creating the key file right now, through a temporary of its own.
        EXPECT_FALSE(transfers(during).empty()) << what;
      }
    }
    const std::set<std::string> after = names(tmp.path());
    EXPECT_TRUE(transfers(after).empty()) << what;
    if (keyBefore) {
      EXPECT_EQ(after, before) << what;
    } else {
      // Whether the worker got to the key before the drop depends on the scheduling.
      EXPECT_TRUE(after.empty() || after == std::set<std::string>{std::string(kCacheKeyFile)}) << what;
    }
  }
}

// Copies larger than the digest worker's pool: the digest covers every byte, wherever a fault is.
TEST(AttachmentWriter, LargeCopiesAreCheckedWhole) {
  const Bytes pdf = pdfBytes(9 * 1024 * 1024 + 5);
  struct Case {
    const char* name;
    std::optional<std::size_t> altered;  // the byte changed on the way, if any
    std::size_t chunk;                   // 0: in one piece
  };
  // Pieces of 1 MiB less one byte shift against the megabyte boundaries each time: the 9 MiB and 5
  // bytes become nine full pieces and one of 14 bytes.
  const std::vector<Case> cases = {
      {"intact, 64 KiB pieces", std::nullopt, 64 * 1024},
      {"intact, one piece", std::nullopt, 0},
      {"intact, odd pieces", std::nullopt, 1024 * 1024 - 1},
      {"first byte", 0, 64 * 1024},
      {"in the middle", 4 * 1024 * 1024 + 77, 16384},
      {"last byte", pdf.size() - 1, 0},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    AttachmentCache cache(tmp.path(), nullptr, plainProtect);
    // Made before the listing, so that a refused copy must leave exactly the same names.
    ASSERT_TRUE(cache.cipherForCache(true));
    const std::set<std::string> before = names(tmp.path());
    Bytes sent = pdf;
    if (c.altered) sent[*c.altered] ^= 0x10;
    // The File always describes the unaltered content, so its digest belongs to pdf even when a
    // changed byte is sent.
    auto written = writeInChunks(cache, fileOf(kKindDocument, pdf, true), sent, c.chunk);
    if (!c.altered) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().text();
      auto opened = cache.readEncryptedAttachment(kId);
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
      EXPECT_TRUE(*opened == pdf) << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    // The size is right in each altered case, so the error has to be the one for a corrupt copy,
    // whether the change is in the first byte, the middle or the last.
    EXPECT_TRUE(is(written.error(), errCorruptAttachmentCopy)) << c.name << ": " << written.error().text();
    EXPECT_EQ(names(tmp.path()), before) << c.name << ": no copy and no temporary";
  }
}

TEST(AttachmentWriter, AnEndedContextAbandonsTheCopy) {
  const Bytes pdf = pdfBytes(6 * 1024 * 1024 + 3);
  Bytes large = pdfBytes(4096);
  // Sealing, hashing and writing this takes well beyond the 30 ms deadline even with SHA and AES
  // instructions in an optimised build (48 MiB did not always, under ThreadSanitizer's -O1); it
  // stays under the 100 MB limit of a document.
  large.resize(90 * 1024 * 1024, 0x5a);
  enum class When { MidFile, BeforeCommit, DuringALongWrite };
  struct Case {
    const char* name;
    When when;
    bool withDigest;
  };
  const std::vector<Case> cases = {
      {"cancelled mid-file", When::MidFile, true},
      {"cancelled mid-file, no digest", When::MidFile, false},
      {"cancelled before the commit", When::BeforeCommit, true},
      // Taking in 90 MiB lasts far longer than the deadline, so the deadline passes inside write().
      {"deadline inside a long write", When::DuringALongWrite, true},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    AttachmentCache cache(tmp.path(), nullptr, plainProtect);
    ASSERT_TRUE(cache.cipherForCache(true));
    const std::set<std::string> before = names(tmp.path());
    // A reference, so that the 90 MiB are not copied for the case.
    const Bytes& content = c.when == When::DuringALongWrite ? large : pdf;
    Context ctx = c.when == When::DuringALongWrite ? Context::background().withTimeout(30ms)
                                                   : Context::background().withCancel();
    auto writer = AttachmentWriter::start(cache, fileOf(kKindDocument, content, c.withDigest), ctx);
    ASSERT_TRUE(writer) << c.name;
    std::optional<Error> error;
    switch (c.when) {
      case When::MidFile: {
        // The first 3 MiB must be taken while the context is live; the remaining 3 MiB and 3 bytes
        // come after the cancellation and must be refused.
        ASSERT_TRUE(writer->write(ByteView(content).first(3 * 1024 * 1024))) << c.name;
        ctx.cancel();
        auto written = writer->write(ByteView(content).subspan(3 * 1024 * 1024));
        ASSERT_FALSE(written) << c.name;
        error = written.error();
        break;
      }
      // All bytes are in before the cancellation and no write has failed, so the commit alone must
      // notice it.
      case When::BeforeCommit:
        ASSERT_TRUE(writer->write(content)) << c.name;
        ctx.cancel();
        break;
      case When::DuringALongWrite: {
        auto written = writer->write(content);
        ASSERT_FALSE(written) << c.name;
        error = written.error();
        break;
      }
    }
    // Called even after a failed write: the writer must still give the context's error and must
    // not finish the copy.
    auto committed = writer->commit();
    ASSERT_FALSE(committed) << c.name;
    // The two ways a context ends keep separate errors, so a passed deadline must not be reported
    // as a cancellation.
    const Error& expected = c.when == When::DuringALongWrite ? errDeadlineExceeded : errCanceled;
    EXPECT_TRUE(is(committed.error(), expected)) << c.name << ": " << committed.error().text();
    if (error) {
      EXPECT_TRUE(is(*error, expected)) << c.name << ": " << error->text();
    }
    // The writer is still in scope, so the failed write or commit must have removed the temporary
    // itself.
    EXPECT_EQ(names(tmp.path()), before) << c.name << ": no copy and no temporary";
  }
}

TEST(AttachmentWriter, ANewCopyReplacesTheOtherForms) {
  struct Case {
    const char* name;
    std::string_view kind;
    Bytes content;
    std::string kept;  // the only name left for the identifier
  };
  const std::vector<Case> cases = {
      {"document", kKindDocument, pdfBytes(4000), std::string(kId) + ".mrvenc"},
      {"video", kKindDocument, mp4Bytes(), std::string(kId)},
      {"voice", kKindVoice, voiceBytes(), std::string(kId) + ".mrvvoice"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    AttachmentCache cache(tmp.path(), nullptr, plainProtect);
    ASSERT_TRUE(cache.cipherForCache(true));
    // Old files are put under all three names, including the one the new copy will take, so the
    // test covers both replacing a file and removing the other forms.
    for (const fs::path& stale : {cache.plainPath(kId), cache.voicePath(kId), cache.encryptedPath(kId)}) {
      // The stream is a temporary object, so the file is written and closed by the end of the
      // statement.
      std::ofstream(stale) << "stale";
    }
    ASSERT_TRUE(writeInChunks(cache, fileOf(c.kind, c.content, false), c.content, 1000)) << c.name;
    // The exact set also shows that no temporary is left after a successful commit.
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{std::string(kCacheKeyFile), c.kept})) << c.name;
  }
}

TEST(AttachmentWriter, RefusesFilesItCannotStore) {
  struct Case {
    const char* name;
    std::string id;
    std::string_view kind;
    std::int64_t size;
    std::string error;
  };
  // Each entry breaks one rule: the identifier cases have an ordinary size of 10, and the size
  // cases a valid identifier. The picture's 102401 bytes are one more than 100 * 1024.
  const std::vector<Case> cases = {
      {"short identifier", "0123", kKindDocument, 10, "Некорректный файл"},
      {"not hexadecimal", "0123456789abcdef0123456z", kKindDocument, 10, "Некорректный файл"},
      {"negative size", std::string(kId), kKindDocument, -1, "Размер файла изменился во время передачи"},
      {"over 100 MiB", std::string(kId), kKindDocument, kMaxCachedAttachmentSize + 1,
       "Максимальный размер файла — 100 МБ"},
      {"picture over 100 KiB", std::string(kId), kKindImage, 102401, "Получена повреждённая копия вложения"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    AttachmentCache cache(tmp.path() / "cache", nullptr, plainProtect);
    File f;
    f.ID = c.id;
    f.Kind = std::string(c.kind);
    f.Size = c.size;
    auto writer = AttachmentWriter::start(cache, f);
    // The refusal comes from start itself, before any byte is offered.
    ASSERT_FALSE(writer) << c.name;
    EXPECT_EQ(writer.error().text(), c.error) << c.name;
    EXPECT_TRUE(names(tmp.path() / "cache").empty()) << c.name;
  }
  // The largest file that fits is accepted (nothing is written before the bytes come).
  test::TempDir tmp;
  AttachmentCache cache(tmp.path(), nullptr, plainProtect);
  File largest;
  largest.ID = std::string(kId);
  largest.Kind = kKindDocument;
  // Exactly the limit, where one byte more was refused above, so the two together fix the
  // boundary.
  largest.Size = kMaxCachedAttachmentSize;
  // The writer is a temporary and is dropped at once, without receiving any of the listed bytes.
  EXPECT_TRUE(AttachmentWriter::start(cache, largest));
}

}  // namespace
}  // namespace mervik
