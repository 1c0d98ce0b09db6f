/*
 * Tests the on-disk attachment cache against real files in a temporary directory. The helpers at
 * the top build content of a recognisable type and read or rewrite files directly, so a test can
 * check or damage what the cache wrote without going through it. The parameterised suites run one
 * body over a table of cases: the form a file is stored in, damaged copies, cipher choice, expiry,
 * staged writes and the copy check. The other tests cover key creation under races, pruning
 * against readers, listing, migration and directory names. The shared fixture gives the cache a
 * clock that a test can move forward, which is how copies grow old without waiting.
 */
#include "core/client/files/attachment_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "core/attachment/file.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/files/attachment_file_format.hpp"
#include "core/client/files/attachment_writer.hpp"
#include "core/client/files/cache_cipher.hpp"
#include "support/png_fixture.hpp"
#include "support/ogg_opus_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Identifiers are 24 hex digits and double as file names in the cache directory. They differ per
// kind of content, so several copies can lie side by side, and a copy sealed under one can be
// presented under another.
constexpr std::string_view kPdfId = "0123456789abcdef01234567";
constexpr std::string_view kPngId = "00112233445566778899aabb";
constexpr std::string_view kVoiceId = "ffeeddccbbaa998877665544";
constexpr std::string_view kMp4Id = "a1b2c3d4e5f6a7b8c9d0e1f2";
constexpr auto kDay = hours(24);

// Reversible key protection that marks what it protected, like the platform's.
Result<Bytes> fakeProtect(ByteView data, bool protect) {
  // The mark makes the two directions distinguishable: protecting prepends these 10 bytes, and
  // unprotecting strips them. A 32-byte key therefore becomes a 42-byte key file.
  static constexpr std::string_view kMark = "protected:";
  if (protect) {
    Bytes out = toBytes(kMark);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  // Data without the mark is refused rather than returned as it is, so a key stored unprotected
  // would show up as an error.
  if (!asText(data).starts_with(kMark)) return fail("not protected here");
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(kMark.size()), data.end());
}

// Builds a document that starts with the 9-byte PDF signature and goes on with a repeating
// pattern, where byte i is i * 31 cut to 8 bits. The same size gives the same bytes, so tests call
// it again instead of keeping a copy. A size below 9 still yields the whole signature.
Bytes pdfBytes(std::size_t size = 3000) {
  Bytes pdf = toBytes("%PDF-1.7\n");
  for (std::size_t i = pdf.size(); i < size; ++i) pdf.push_back(static_cast<std::uint8_t>(i * 31));
  return pdf;
}

// Builds 2048 bytes that begin like an MP4 file. The length 16 is passed explicitly because the
// header starts with a zero byte, at which a plain C string would end. The literal is split after
// \x18 because the f of "ftyp" is a hex digit and would be taken into the escape.
Bytes mp4Bytes() {
  std::string head("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00", 16);
  Bytes mp4 = toBytes(head);
  mp4.resize(2048, 0x42);
  return mp4;
}

// Throws on failure instead of asserting: gtest's ASSERT macros need a function returning void,
// and this one has to return Bytes to fit the content pointer of the case tables.
Bytes pngBytes() {
  auto png = test::makePng();
  if (!png) throw std::runtime_error(png.error().text());
  return *png;
}

Bytes voiceBytes() {
  auto ogg = test::makeOggOpus();
  if (!ogg) throw std::runtime_error(ogg.error().text());
  return *ogg;
}

// Describes a file the way the cache expects it, with the digest left unset. Tests that need a
// digest, or a size that disagrees with the content, change the result afterwards.
File fileOf(std::string_view id, std::string kind, std::size_t size) {
  File f;
  f.ID = std::string(id);
  f.Kind = std::move(kind);
  f.Name = "file";
  f.Size = static_cast<std::int64_t>(size);
  return f;
}

// Lists a directory by file name. The error code overload turns a missing directory into an empty
// set, so "nothing was left behind" holds whether or not the code under test created the
// directory.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

// Reads a file past the cache. A file that cannot be opened gives empty bytes, not an error, so a
// comparison with empty content does not prove that the file exists.
Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites a file in place, past the cache and its checks. It does not create parent directories
// and reports no failure, so tests make the directory first.
void writeRaw(const fs::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Sets access and modification time to the same moment, split into whole seconds and the
// nanoseconds left over. The ASSERT ends only this helper, so a caller goes on after a failure
// here.
void setModified(const fs::path& path, system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A reader over `data` that hands out at most `chunk` bytes per call and, when `failAfter` is
// set, fails once that many bytes have been read.
AttachmentReader chunkedReader(Bytes data, std::size_t chunk, std::optional<std::size_t> failAfter = {}) {
  // The position lives behind a shared pointer because the lambda's call operator is const and the
  // reader may be copied: copies then continue from one position instead of starting over.
  auto offset = std::make_shared<std::size_t>(0);
  return [data = std::move(data), chunk, failAfter, offset](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    // The check comes before the read, so the failure falls on the first call after the limit is
    // reached. With chunks of 4096 and a limit of 100000, 25 full reads deliver 102400 bytes and
    // the 26th fails.
    if (failAfter && *offset >= *failAfter) return fail("connection lost");
    // At the end of the data the last term is 0, so the reader returns 0, which is how it signals
    // the end.
    std::size_t n = std::min({buf.size(), chunk, data.size() - *offset});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*offset), n, buf.begin());
    *offset += n;
    return n;
  };
}

// Gives each test an empty temporary directory and a cache with no platform cipher, which
// therefore works with a key file protected by fakeProtect. Member order matters: the cache's
// initialiser uses tmp_ through dir(), and its clock reads offset_, so both must be built before
// it and destroyed after it. The account directory itself is not created here; tests that write
// into it directly create it.
class AttachmentCacheTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "attachments" / "account"; }
  AttachmentCache& cache() { return cache_; }

  test::TempDir tmp_;
  // Seconds added to the real time the cache sees. Atomic because a test may run cache calls on
  // another thread while the fixture owns the value.
  std::atomic<std::int64_t> offset_{0};
  AttachmentCache cache_{dir(), nullptr, fakeProtect, [this] { return system_clock::now() + seconds(offset_.load()); }};
};

// --- Storing by kind ---

struct StoreCase {
  const char* name;
  std::string_view id;
  std::string kind;
  // A plain function pointer, so content is built when the case runs, not when the table is.
  // Lambdas fit as long as they capture nothing.
  Bytes (*content)();
  std::string fileName;  // what the directory holds afterwards besides the key
  bool encrypted;
};

class AttachmentCacheStoreTest : public AttachmentCacheTest, public ::testing::WithParamInterface<StoreCase> {};

// The stored form follows the content more than the declared kind: a PNG sent as a document stays
// plain, while a PDF and even an empty document are sealed. Checking the exact set of names also
// shows that the key file appears only when something was encrypted and that no temporary file
// remains.
TEST_P(AttachmentCacheStoreTest, StoresInTheFormOfItsContent) {
  const StoreCase& c = GetParam();
  const Bytes content = c.content();
  ASSERT_TRUE(cache().cacheFile(content, fileOf(c.id, c.kind, content.size())));

  std::set<std::string> expected{c.fileName};
  if (c.encrypted) expected.insert(".attachment-key");
  EXPECT_EQ(names(dir()), expected);

  const Bytes stored = readAll(dir() / c.fileName);
  if (c.encrypted) {
    // The sealed form adds 46 bytes: 18 before the nonce, a 12-byte nonce and a 16-byte tag. A
    // 3000-byte document takes 3046 bytes on disk.
    EXPECT_EQ(stored.size(), content.size() + 46);
    EXPECT_TRUE(std::equal(kAttachmentMagic.begin(), kAttachmentMagic.end(), stored.begin()));
    // The empty document has no 64 bytes to search for, and the iterators below would run past its
    // end.
    if (content.size() >= 64) {
      // Searches for content bytes 9 to 63, leaving out the 9-byte signature, so the match would
      // have to be on the document's own bytes.
      EXPECT_EQ(std::search(stored.begin(), stored.end(), content.begin() + 9, content.begin() + 64), stored.end())
          << "plain content must not appear in the encrypted copy";
    }
    EXPECT_FALSE(cache().hasPlainAttachment(c.id));
    EXPECT_TRUE(cache().hasEncryptedAttachment(c.id));
    auto back = cache().readEncryptedAttachment(c.id);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, content);
  } else {
    EXPECT_EQ(stored, content);
    EXPECT_FALSE(cache().hasEncryptedAttachment(c.id));
    // The size must match exactly; the next line asks for one byte more and expects a refusal.
    EXPECT_TRUE(cache().hasPlainAttachmentSize(c.id, static_cast<std::int64_t>(content.size())));
    EXPECT_FALSE(cache().hasPlainAttachmentSize(c.id, static_cast<std::int64_t>(content.size()) + 1));
    auto file = cache().open(c.id);
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((*file)->voice(), c.kind == "voice");
    auto back = readAttachment((*file)->reader(), (*file)->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AttachmentCacheStoreTest,
    ::testing::Values(StoreCase{"pdf", kPdfId, "document", [] { return pdfBytes(); }, std::string(kPdfId) + ".mrvenc", true},
                      StoreCase{"png", kPngId, "image", pngBytes, std::string(kPngId), false},
                      StoreCase{"png_sent_as_document", kPngId, "document", pngBytes, std::string(kPngId), false},
                      StoreCase{"mp4", kMp4Id, "document", mp4Bytes, std::string(kMp4Id), false},
                      StoreCase{"voice", kVoiceId, "voice", voiceBytes, std::string(kVoiceId) + ".mrvvoice", false},
                      StoreCase{"empty_document", kPdfId, "document", [] { return Bytes{}; },
                                std::string(kPdfId) + ".mrvenc", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The plain copy is put in place with saveAttachmentFile because cacheAttachment would have
// encrypted a PDF straight away. After sealing, the plain file must be gone, or the content would
// stay readable next to its encrypted copy.
TEST_F(AttachmentCacheTest, EncryptingReplacesAnOlderPlainCopy) {
  ASSERT_TRUE(saveAttachmentFile(cache().plainPath(kPdfId), chunkedReader(pdfBytes(), 4096), 3000));
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, pdfBytes()));
  EXPECT_EQ(names(dir()), (std::set<std::string>{".attachment-key", std::string(kPdfId) + ".mrvenc"}));
}

// The first three identifiers fail on length (0, 23 and 25 characters). The others are exactly 24
// characters long and fail on their characters, so a length check alone would let a path with
// slashes and dots through as a file name.
TEST_F(AttachmentCacheTest, RefusesMalformedIdentifiers) {
  for (std::string_view id : {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g",
                              "../../../../etc/passwd00", "0123456789abcdef/1234567"}) {
    auto stored = cache().cacheAttachment(id, pdfBytes());
    ASSERT_FALSE(stored) << id;
    EXPECT_TRUE(is(stored.error(), errBadAttachmentId)) << id;
    EXPECT_FALSE(cache().open(id)) << id;
    EXPECT_FALSE(cache().hasPlainAttachment(id)) << id;
  }
  // Upper-case hex digits count as valid too.
  EXPECT_TRUE(isAttachmentId("0123456789ABCDEF01234567"));
  // The refusal comes before anything is written, so not even the key file exists.
  EXPECT_THAT(names(dir()), IsEmpty());
}

// --- Encrypted copies that fail their checks ---

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& dir)> damage;
  std::string_view readAs;  // identifier to read afterwards
  // Points to one of the cache's error constants. The test compares both identity and text, so the
  // message must reach the caller without added detail.
  const Error* expected;
};

class AttachmentCacheDamageTest : public AttachmentCacheTest, public ::testing::WithParamInterface<DamageCase> {};

// Changes the lowest bit of one byte and keeps the file's length, so the size checks still pass
// and the damage has to be found by content. An offset past the end throws through at().
void flipByte(const fs::path& file, std::size_t offset) {
  Bytes data = readAll(file);
  data.at(offset) ^= 0x01;
  writeRaw(file, data);
}

// Seals 500 bytes, damages the file and expects the same refusal on reading. Saving has to
// authenticate the copy before anything appears under the chosen name, otherwise a user would be
// left with damaged output.
TEST_P(AttachmentCacheDamageTest, RefusesTheCopy) {
  const DamageCase& c = GetParam();
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, pdfBytes(500)));
  c.damage(cache().encryptedPath(kPdfId), dir());
  auto read = cache().readEncryptedAttachment(c.readAs);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), *c.expected)) << read.error().text();
  EXPECT_EQ(read.error().text(), c.expected->text());

  // Saving refuses it too and leaves nothing under the destination name.
  const fs::path out = tmp_.path() / "saved" / "report.pdf";
  EXPECT_FALSE(cache().saveCachedAttachment(c.readAs, out));
  EXPECT_THAT(names(out.parent_path()), IsEmpty());
}

// With 500 bytes of content the nonce takes bytes 18 to 29, the ciphertext 30 to 529 and the tag
// 530 to 545, so the flipped bytes at 130, 18 and 533 hit one part each. These and the renamed
// copy fail authentication, which shows that the seal covers the identifier. A wrong magic, a file
// of 45 bytes (one below the minimum of 46), one over the limit or a directory is refused as
// corrupt instead.
INSTANTIATE_TEST_SUITE_P(
    Damage, AttachmentCacheDamageTest,
    ::testing::Values(
        DamageCase{"ciphertext_byte", [](const fs::path& f, const fs::path&) { flipByte(f, 18 + 12 + 100); }, kPdfId,
                   &errAttachmentDecrypt},
        DamageCase{"nonce_byte", [](const fs::path& f, const fs::path&) { flipByte(f, 18); }, kPdfId, &errAttachmentDecrypt},
        DamageCase{"tag_byte", [](const fs::path& f, const fs::path&) { flipByte(f, 18 + 12 + 500 + 3); }, kPdfId,
                   &errAttachmentDecrypt},
        DamageCase{"renamed_to_another_id",
                   [](const fs::path& f, const fs::path& d) { fs::rename(f, d / (std::string(kMp4Id) + ".mrvenc")); },
                   kMp4Id, &errAttachmentDecrypt},
        DamageCase{"magic_byte", [](const fs::path& f, const fs::path&) { flipByte(f, 5); }, kPdfId,
                   &errCorruptEncryptedCopy},
        DamageCase{"truncated_to_45_bytes", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 45); }, kPdfId,
                   &errCorruptEncryptedCopy},
        DamageCase{"over_the_size_limit",
                   [](const fs::path& f, const fs::path&) { fs::resize_file(f, 104857646 + 1); }, kPdfId,
                   &errCorruptEncryptedCopy},
        DamageCase{"a_directory",
                   [](const fs::path& f, const fs::path&) {
                     // The file has to go first, because a directory cannot be created under a
                     // name that is taken.
                     fs::remove(f);
                     fs::create_directory(f);
                   },
                   kPdfId, &errCorruptEncryptedCopy}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty content still carries the full 46 bytes of framing, so 46 is a valid size and must not be
// mistaken for a truncated file.
TEST_F(AttachmentCacheTest, SmallestEncryptedFileHoldsEmptyContent) {
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, Bytes{}));
  EXPECT_EQ(fs::file_size(cache().encryptedPath(kPdfId)), 46u);
  auto back = cache().readEncryptedAttachment(kPdfId);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_THAT(*back, IsEmpty());
}

// Encrypted copies are 46 bytes larger than their content, so the largest content must still read
// back; and a large damaged copy is refused as damaged, not as a size change.
TEST_F(AttachmentCacheTest, EncryptedCopiesOfTheLargestContentReadBack) {
  const std::int64_t largest = kMaxCachedAttachmentSize;
  File file = fileOf(kPdfId, "document", static_cast<std::size_t>(largest));
  // Goes through the streaming writer, so the content is fed a piece at a time and the test need
  // not build it whole in memory.
  auto writer = AttachmentWriter::start(cache(), file);
  ASSERT_TRUE(writer) << writer.error().text();
  Bytes piece(1024 * 1024, 0);
  const Bytes head = toBytes("%PDF-1.7\n");
  std::copy(head.begin(), head.end(), piece.begin());
  // Writes whole pieces, so the total comes out right only if the limit is a multiple of 1 MiB.
  // The size check after commit would catch a limit that is not.
  for (std::int64_t at = 0; at < largest; at += static_cast<std::int64_t>(piece.size())) {
    ASSERT_TRUE(writer->write(piece));
    // The signature belongs to the first piece only. Clearing it here makes later pieces zero and
    // leaves the buffer ready for the comparison below.
    if (at == 0) std::fill_n(piece.begin(), head.size(), 0);
  }
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(fs::file_size(cache().encryptedPath(kPdfId)), static_cast<std::uintmax_t>(largest) + 46);
  auto back = cache().readEncryptedAttachment(kPdfId);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(static_cast<std::int64_t>(back->size()), largest);
  EXPECT_EQ(std::memcmp(back->data(), head.data(), head.size()), 0);
  // The rest is zero: compared a piece at a time against the (now zero) piece.
  bool zero = true;
  // Starts behind the 9-byte signature, so the steps are shifted against the pieces written and
  // the last comparison is 9 bytes shorter than a piece; min() keeps it inside the buffer.
  for (std::size_t at = head.size(); zero && at < back->size(); at += piece.size()) {
    const std::size_t n = std::min(piece.size(), back->size() - at);
    zero = std::memcmp(back->data() + at, piece.data(), n) == 0;
  }
  EXPECT_TRUE(zero);
  back->clear();
  // clear() keeps the capacity, so this call asks for the large buffer to be given back before the
  // reads below.
  back->shrink_to_fit();

  // Just past the size that used to fit: a sparse file with the magic but no valid seal.
  struct Case {
    std::uintmax_t fileSize;
    const Error* expected;
  };
  // The limit applies to the content, not to the file: 104857646 is 104857600 (100 MiB) plus 46.
  // The first case is a file of 104857601 bytes, already above 100 MiB, whose content would be
  // 104857555, so it must get as far as decryption. One byte past the limit is refused as corrupt.
  const std::vector<Case> cases = {
      {104857555 + 46, &errAttachmentDecrypt},
      {104857646, &errAttachmentDecrypt},
      {104857647, &errCorruptEncryptedCopy},
  };
  for (const Case& c : cases) {
    // Rewrites the file from scratch for each case. Extending it then fills the rest with zeros,
    // so the magic is right and the seal is not.
    writeRaw(cache().encryptedPath(kMp4Id), kAttachmentMagic);
    fs::resize_file(cache().encryptedPath(kMp4Id), c.fileSize);
    auto read = cache().readEncryptedAttachment(kMp4Id);
    ASSERT_FALSE(read) << c.fileSize;
    EXPECT_TRUE(is(read.error(), *c.expected)) << c.fileSize << ": " << read.error().text();
  }
}

// --- The cache key ---

TEST_F(AttachmentCacheTest, KeyFileHoldsTheProtectedKeyAndSurvivesNewCacheObjects) {
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, pdfBytes()));
  const Bytes stored = readAll(dir() / ".attachment-key");
  // The 10-byte mark and a 32-byte key, 42 bytes in all.
  ASSERT_EQ(stored.size(), std::string_view("protected:").size() + 32);
  EXPECT_TRUE(asText(stored).starts_with("protected:"));

  // A second cache object has no remembered key and must get it from the file, as after a restart.
  // The comparison at the end shows that reading did not replace the key file.
  AttachmentCache later(dir(), nullptr, fakeProtect);
  auto back = later.readEncryptedAttachment(kPdfId);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, pdfBytes());
  EXPECT_EQ(readAll(dir() / ".attachment-key"), stored);
}

TEST_F(AttachmentCacheTest, ReplacedKeyFileIsReadAgain) {
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, pdfBytes()));
  // Another key appears under the name (as after the directory was deleted and made again): the
  // cache must not keep sealing with the key it remembered.
  fs::remove(dir() / ".attachment-key");
  // The cache has a key in memory but its file is gone, so it has to make and store a new one.
  // Sealing with the remembered key would produce a copy that no later cache object could open.
  ASSERT_TRUE(cache().cacheAttachment(kMp4Id, pdfBytes(100)));
  AttachmentCache fresh(dir(), nullptr, fakeProtect);
  EXPECT_TRUE(fresh.readEncryptedAttachment(kMp4Id));
  // This copy was sealed with the removed key. It is still on disk but can no longer be decrypted,
  // and that must come out as an error.
  auto old = fresh.readEncryptedAttachment(kPdfId);
  ASSERT_FALSE(old);
  EXPECT_TRUE(is(old.error(), errAttachmentDecrypt));
}

// Two cache objects share a directory but no remembered key, so both may try to create the key
// file. Each round uses a new directory, because the race exists only while there is no key yet.
TEST(AttachmentCacheKey, TwoWritersRacingAgreeOnOneKey) {
  test::TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    const fs::path dir = tmp.path() / std::to_string(round);
    AttachmentCache first(dir, nullptr, fakeProtect);
    AttachmentCache second(dir, nullptr, fakeProtect);
    // Holds both threads until the other has arrived, so that their first writes overlap as
    // closely as possible.
    std::barrier start(2);
    auto write = [&start](const AttachmentCache& cache, std::string_view id) {
      start.arrive_and_wait();
      return cache.cacheAttachment(id, pdfBytes());
    };
    // std::async copies its arguments; std::cref makes the thread work on the cache object checked
    // below.
    auto a = std::async(std::launch::async, write, std::cref(first), kPdfId);
    auto b = std::async(std::launch::async, write, std::cref(second), kMp4Id);
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    // Each reads what the other sealed, and so does a third object.
    EXPECT_TRUE(first.readEncryptedAttachment(kMp4Id)) << round;
    EXPECT_TRUE(second.readEncryptedAttachment(kPdfId)) << round;
    AttachmentCache third(dir, nullptr, fakeProtect);
    EXPECT_TRUE(third.readEncryptedAttachment(kPdfId) && third.readEncryptedAttachment(kMp4Id)) << round;
    // One key file and two copies: the side that lost the race must also remove its temporary
    // files.
    EXPECT_EQ(names(dir), (std::set<std::string>{".attachment-key", std::string(kPdfId) + ".mrvenc",
                                                 std::string(kMp4Id) + ".mrvenc"}));
  }
}

// The same race between processes, where a lock held in memory cannot help and agreement has to
// come from the file system.
TEST(AttachmentCacheKey, TwoProcessesRacingAgreeOnOneKey) {
  test::TempDir tmp;
  for (int round = 0; round < 5; ++round) {
    const fs::path dir = tmp.path() / std::to_string(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit, so it does not return into the test runner or run the
      // parent's exit handlers. Its exit code carries the result back.
      AttachmentCache own(dir, nullptr, fakeProtect);
      ::_exit(own.cacheAttachment(kMp4Id, pdfBytes()) ? 0 : 1);
    }
    AttachmentCache mine(dir, nullptr, fakeProtect);
    // EXPECT rather than ASSERT: returning here would leave the child running and uncollected.
    EXPECT_TRUE(mine.cacheAttachment(kPdfId, pdfBytes()));
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // With WNOHANG, waitpid returns 0 while the child is still running. The loop polls against a
    // 10-second deadline, so a child that hangs is killed and fails the test instead of blocking
    // it.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child process did not finish";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round;
    AttachmentCache reader(dir, nullptr, fakeProtect);
    EXPECT_TRUE(reader.readEncryptedAttachment(kPdfId)) << round;
    EXPECT_TRUE(reader.readEncryptedAttachment(kMp4Id)) << round;
  }
}

// Forces the losing order of the race without relying on timing, by running the winner inside the
// loser's protect callback.
TEST(AttachmentCacheKey, WriterThatLosesTheLinkUsesTheWinnersKey) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "cache";
  AttachmentCache winner(dir, nullptr, fakeProtect);
  // The loser's key is protected only after the winner has created the key file and sealed a
  // file with it, so the loser's hard link finds the name taken.
  AttachmentCache loser(dir, nullptr, [&winner](ByteView data, bool protect) -> Result<Bytes> {
    // A new key is protected on its way to the key file, so at this point the loser has chosen its
    // key but not stored it. The winner now creates the file, and the loser has to drop its own
    // key and read the winner's.
    if (protect) {
      auto sealed = winner.cacheAttachment(kMp4Id, pdfBytes(700));
      if (!sealed) return fail(sealed.error());
    }
    return fakeProtect(data, protect);
  });
  ASSERT_TRUE(loser.cacheAttachment(kPdfId, pdfBytes()));
  AttachmentCache reader(dir, nullptr, fakeProtect);
  // A fresh cache knows just the key on disk. If the loser had sealed with its own key, its
  // 3000-byte document would fail to open here while the winner's 700-byte one still opened.
  for (auto [id, content] : {std::pair{kPdfId, pdfBytes()}, std::pair{kMp4Id, pdfBytes(700)}}) {
    auto back = reader.readEncryptedAttachment(id);
    ASSERT_TRUE(back) << id << ": " << back.error().text();
    EXPECT_EQ(*back, content);
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{".attachment-key", std::string(kPdfId) + ".mrvenc",
                                               std::string(kMp4Id) + ".mrvenc"}));
}

// Stands in for a platform cipher. It reports whatever nonce size and overhead the case asks for,
// while sealing and opening go to a working AES-GCM that makes its own nonces, so the cache's
// decision rests on the reported numbers.
class FixedAead final : public Aead {
 public:
  FixedAead(std::size_t nonce, std::size_t overhead) : nonce_(nonce), overhead_(overhead) {}
  std::size_t nonceSize() const override { return nonce_; }
  std::size_t overhead() const override { return overhead_; }
  Bytes seal(ByteView plaintext, ByteView aad) const override { return inner_->seal(plaintext, aad); }
  Result<Bytes> open(ByteView sealed, ByteView aad) const override { return inner_->open(sealed, aad); }

 private:
  std::size_t nonce_, overhead_;
  std::shared_ptr<const Aead> inner_ = randomNonceAesGcm(*AesGcm::create(Bytes(32, 7)));
};

struct CipherCase {
  const char* name;
  // Null means the platform offers no cipher, and the cache builds one from the key file.
  std::shared_ptr<const Aead> cipher;
  // Null means there is no way to protect a key, so without a platform cipher nothing can be
  // encrypted.
  ProtectCacheKeyFn protect;
  std::optional<Bytes> keyFile;  // written before the cache is used
  // Passed to cipherForCache: whether a missing key file may be created.
  bool create;
  const Error* expected;  // nullptr: success
};

class AttachmentCacheCipherTest : public ::testing::TestWithParam<CipherCase> {};

// Successful cases also do a full round trip, so a cipher that was accepted is shown to work.
// Refused ones must match the expected text and leave no copy behind.
TEST_P(AttachmentCacheCipherTest, ChoosesOrRefusesTheCipher) {
  const CipherCase& c = GetParam();
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "cache";
  if (c.keyFile) {
    fs::create_directories(dir);
    writeRaw(dir / ".attachment-key", *c.keyFile);
  }
  AttachmentCache cache(dir, c.cipher, c.protect);
  auto cipher = cache.cipherForCache(c.create);
  if (!c.expected) {
    ASSERT_TRUE(cipher) << cipher.error().text();
    // A platform cipher is handed back as the same object, not wrapped.
    if (c.cipher) {
      EXPECT_EQ(cipher->get(), c.cipher.get());
    }
    ASSERT_TRUE(cache.cacheAttachment(kPdfId, pdfBytes()));
    auto back = cache.readEncryptedAttachment(kPdfId);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, pdfBytes());
    // The key file exists exactly when the key comes from it; a platform cipher must not leave
    // one.
    EXPECT_EQ(fs::exists(dir / ".attachment-key"), c.cipher == nullptr);
    return;
  }
  ASSERT_FALSE(cipher);
  EXPECT_EQ(cipher.error().text(), c.expected->text());
  // The checks below need a case where sealing is impossible. With create false the key is merely
  // missing, and cacheAttachment would make one and succeed.
  if (!c.create) return;
  // Nothing is cached in plain form when sealing is impossible.
  EXPECT_FALSE(cache.cacheAttachment(kPdfId, pdfBytes()));
  EXPECT_FALSE(fs::exists(cache.plainPath(kPdfId)));
  EXPECT_FALSE(fs::exists(cache.encryptedPath(kPdfId)));
}

Bytes protectedKey(std::size_t size) { return *fakeProtect(Bytes(size, 9), true); }

// A usable platform cipher reports nonce size 0, meaning it picks its own nonce, and an overhead
// of 28: 12 bytes of nonce and 16 of tag. Any other shape is an error even where fakeProtect is
// available, so there is no silent switch to the key file. Stored keys of 31 and 33 bytes sit on
// both sides of the required 32 and must not be replaced by a new one.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, AttachmentCacheCipherTest,
    ::testing::Values(
        CipherCase{"platform_random_nonce", std::make_shared<FixedAead>(0, 28), nullptr, {}, true, nullptr},
        CipherCase{"platform_caller_nonce", std::make_shared<FixedAead>(12, 28), fakeProtect, {}, true,
                   &errCacheCipherKind},
        CipherCase{"platform_other_overhead", std::make_shared<FixedAead>(0, 16), fakeProtect, {}, true,
                   &errCacheCipherKind},
        CipherCase{"no_protection", nullptr, nullptr, {}, true, &errNoCacheEncryption},
        CipherCase{"key_file_created", nullptr, fakeProtect, {}, true, nullptr},
        CipherCase{"existing_key_file", nullptr, fakeProtect, protectedKey(32), false, nullptr},
        CipherCase{"key_of_31_bytes", nullptr, fakeProtect, protectedKey(31), true, &errCorruptCacheKey},
        CipherCase{"key_of_33_bytes", nullptr, fakeProtect, protectedKey(33), true, &errCorruptCacheKey},
        CipherCase{"missing_key_not_created", nullptr, fakeProtect, {}, false, &errAttachmentDecrypt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Expiry ---

struct ExpiryCase {
  const char* name;
  std::string_view id;
  std::string kind;
  Bytes (*content)();
  system_clock::duration age;
  bool served;  // open / save still find it
  bool kept;    // pruning leaves it
};

class AttachmentCacheExpiryTest : public AttachmentCacheTest, public ::testing::WithParamInterface<ExpiryCase> {};

// Expiry works on two levels: an old copy is no longer served even while its file is still on
// disk, and pruning later deletes it. The test checks the first before it prunes.
TEST_P(AttachmentCacheExpiryTest, OldPicturesAndVoiceGoMediaAndEncryptedStay) {
  const ExpiryCase& c = GetParam();
  const Bytes content = c.content();
  ASSERT_TRUE(cache().cacheFile(content, fileOf(c.id, c.kind, content.size())));
  // Files are dated an hour back, and the clock is moved by the age less that hour. For 31 days
  // the offset is 30 days and 23 hours, so the cache sees a copy 31 days old. The clock keeps
  // running meanwhile, which leaves the case just under 30 days one second of room.
  const auto written = system_clock::now() - hours(1);
  for (const auto& name : names(dir())) setModified(dir() / name, written);
  offset_ = std::chrono::duration_cast<seconds>(c.age - hours(1)).count();  // the clock reads written + age

  const bool encrypted = cache().hasEncryptedAttachment(c.id);
  if (!encrypted) {
    EXPECT_EQ(cache().hasPlainAttachment(c.id), c.served);
  }
  const fs::path out = tmp_.path() / "out" / "saved";
  // Saving must follow the same age rule as opening, or an expired picture could still be copied
  // out.
  auto saved = cache().saveCachedAttachment(c.id, out);
  EXPECT_EQ(saved.has_value(), c.served);
  if (c.served) {
    EXPECT_EQ(readAll(out), content);
  }

  // Pruning takes its moment as an argument, so the age here is exact and does not depend on how
  // long the test has run.
  ASSERT_TRUE(cache().pruneChatAttachmentCache(written + c.age));
  const bool left = fs::exists(encrypted ? cache().encryptedPath(c.id)
                                         : (c.kind == "voice" ? cache().voicePath(c.id) : cache().plainPath(c.id)));
  EXPECT_EQ(left, c.kept);
}

// 30 days of 86400 seconds. The limit itself counts as expired: a PNG aged 2592000 seconds goes,
// one aged 2591999 stays.
constexpr auto kLifetime = seconds(2592000);

INSTANTIATE_TEST_SUITE_P(
    Ages, AttachmentCacheExpiryTest,
    ::testing::Values(
        ExpiryCase{"png_31_days", kPngId, "image", pngBytes, 31 * kDay, false, false},
        ExpiryCase{"png_exactly_30_days", kPngId, "image", pngBytes, kLifetime, false, false},
        ExpiryCase{"png_just_under_30_days", kPngId, "image", pngBytes, kLifetime - seconds(1), true, true},
        ExpiryCase{"voice_31_days", kVoiceId, "voice", voiceBytes, 31 * kDay, false, false},
        ExpiryCase{"voice_1_day", kVoiceId, "voice", voiceBytes, kDay, true, true},
        ExpiryCase{"mp4_31_days", kMp4Id, "document", mp4Bytes, 31 * kDay, true, true},
        ExpiryCase{"pdf_31_days", kPdfId, "document", [] { return pdfBytes(); }, 31 * kDay, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Pruning deletes files that a reader may be using, so it must give up with a busy error while the
// directory lock is held, and work once the lock is released.
TEST_F(AttachmentCacheTest, PruningGivesWayToReaders) {
  ASSERT_TRUE(cache().cacheFile(pngBytes(), fileOf(kPngId, "image", pngBytes().size())));
  const auto later = system_clock::now() + 40 * kDay;
  {
    std::shared_lock reading(attachmentDirLock());
    // Runs on another thread because this one already holds the lock, and a shared mutex must not
    // be locked again by its holder. Since the lock is kept until the block ends, a prune that
    // waited for it would hang here.
    auto pruned = std::async(std::launch::async, [&] { return cache().pruneChatAttachmentCache(later); }).get();
    ASSERT_FALSE(pruned);
    EXPECT_TRUE(is(pruned.error(), errAttachmentDirBusy));
    EXPECT_EQ(pruned.error().text(), "Дождитесь завершения работы с вложениями и повторите очистку");
    EXPECT_TRUE(fs::exists(cache().plainPath(kPngId)));
  }
  EXPECT_TRUE(cache().pruneChatAttachmentCache(later));
  EXPECT_FALSE(fs::exists(cache().plainPath(kPngId)));
}

// --- Writing files atomically ---

struct StageCase {
  const char* name;
  Bytes body;
  std::size_t chunk;
  std::optional<std::size_t> failAfter;
  // The size announced for the body, which may differ from what the reader delivers.
  std::int64_t declared;
  std::string error;  // "" = success
};

class StageFileTest : public ::testing::TestWithParam<StageCase> {};

// The target folders do not exist, so saving has to create them, open to the owner alone. On
// failure the folder must hold neither the final name nor a temporary file.
TEST_P(StageFileTest, NeverLeavesAPartialFileUnderTheFinalName) {
  const StageCase& c = GetParam();
  test::TempDir tmp;
  const fs::path dest = tmp.path() / "new" / "folder" / "report.pdf";
  auto saved = saveAttachmentFile(dest, chunkedReader(c.body, c.chunk, c.failAfter), c.declared);
  if (c.error.empty()) {
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(readAll(dest), c.body);
    EXPECT_EQ(fs::status(dest.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
  }
  EXPECT_EQ(names(dest.parent_path()), c.error.empty() ? std::set<std::string>{"report.pdf"} : std::set<std::string>{});

  // The same through readAttachment: the whole body or the same error.
  auto whole = readAttachment(chunkedReader(c.body, c.chunk, c.failAfter), c.declared);
  EXPECT_EQ(whole.has_value(), c.error.empty());
  if (whole) {
    EXPECT_EQ(*whole, c.body);
  } else {
    EXPECT_EQ(whole.error().text(), c.error);
  }
}

// The declared size is checked in both directions: 1000 bytes against 1001 ends too early, and
// 1001 against 1000 has a byte left over. The exact case arrives as 28 reads of 7000 and a last
// one of 4000. A negative size is refused as a mismatch, and a reader's own error is passed on
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StageFileTest,
    ::testing::Values(StageCase{"exact", pdfBytes(200000), 7000, {}, 200000, ""},
                      StageCase{"empty", {}, 10, {}, 0, ""},
                      StageCase{"one_byte_short", pdfBytes(1000), 100, {}, 1001, "Размер файла изменился во время передачи"},
                      StageCase{"one_byte_long", pdfBytes(1001), 100, {}, 1000, "Размер файла изменился во время передачи"},
                      StageCase{"fails_half_way", pdfBytes(200000), 4096, 100000, 200000, "connection lost"},
                      StageCase{"negative_size", pdfBytes(10), 10, {}, -1, "Размер файла изменился во время передачи"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StageFile, FailedReplacementKeepsTheOldFile) {
  test::TempDir tmp;
  const fs::path dest = tmp.path() / "kept.bin";
  ASSERT_TRUE(saveAttachmentFile(dest, chunkedReader(toBytes("old content"), 64), 11));
  // The reader fails after four chunks of 512, so part of the new content has been delivered by
  // then. The old file survives because the new one takes its name only when complete.
  EXPECT_FALSE(saveAttachmentFile(dest, chunkedReader(pdfBytes(5000), 512, 2048), 5000));
  EXPECT_EQ(readAll(dest), toBytes("old content"));
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"kept.bin"});
}

TEST(StageFile, FullDiskLeavesNothingBehind) {
  // A file size limit makes writes fail the way a full disk does (EFBIG instead of ENOSPC).
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "cache";
  AttachmentCache cache(dir, nullptr, fakeProtect);
  // Creates the key file before the limit applies, so that the write which fails below is the
  // attachment's.
  ASSERT_TRUE(cache.cipherForCache(true));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error that the cache can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers just the soft limit, since a process may raise that again up to the hard one. 64 KiB is
  // well below the 300046 bytes the sealed copy needs.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto stored = cache.cacheAttachment(kPdfId, pdfBytes(300000));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the signal handler are restored before the assertions, because an early return
  // would leave them in force for the tests that follow.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(stored);
  EXPECT_EQ(names(dir), std::set<std::string>{".attachment-key"});
}

// --- Saving a cached copy ---

TEST_F(AttachmentCacheTest, SavesPlainAndEncryptedCopies) {
  ASSERT_TRUE(cache().cacheAttachment(kPdfId, pdfBytes()));
  ASSERT_TRUE(cache().cacheAttachment(kPngId, pngBytes()));
  const fs::path out = tmp_.path() / "Downloads";
  // Saving decrypts a sealed copy and copies a plain one, and the caller need not know which form
  // is stored.
  ASSERT_TRUE(cache().saveCachedAttachment(kPdfId, out / "a.pdf"));
  ASSERT_TRUE(cache().saveCachedAttachment(kPngId, out / "b.png"));
  EXPECT_EQ(readAll(out / "a.pdf"), pdfBytes());
  EXPECT_EQ(readAll(out / "b.png"), pngBytes());

  auto missing = cache().saveCachedAttachment(kMp4Id, out / "c.mp4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errFileNotFound));
  EXPECT_EQ(names(out), (std::set<std::string>{"a.pdf", "b.png"}));
}

// A directory under a valid identifier must give the damaged-copy error, not count as missing, and
// must not be copied out.
TEST_F(AttachmentCacheTest, PlainCopyThatIsNotARegularFileIsRefused) {
  fs::create_directories(cache().plainPath(kPngId));
  auto opened = cache().open(kPngId);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Повреждена локальная копия вложения");
  EXPECT_FALSE(cache().saveCachedAttachment(kPngId, tmp_.path() / "x"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
}

// --- Listing ---

TEST_F(AttachmentCacheTest, VisitsOnlyCacheFiles) {
  fs::create_directories(dir());
  // Three of these names are cache files: a bare identifier and an identifier with either cache
  // suffix. The key, a temporary file, a foreign suffix, a short name and a doubled suffix have to
  // be passed over.
  for (std::string name : {std::string(kPngId), std::string(kVoiceId) + ".mrvvoice", std::string(kPdfId) + ".mrvenc",
                           std::string(".attachment-key"), std::string(".transfer-abc"),
                           std::string(kPngId) + ".txt", std::string("0123"), std::string(kMp4Id) + ".mrvenc.mrvvoice"}) {
    writeRaw(dir() / name, toBytes("12345"));
  }
  fs::create_directory(dir() / std::string(kMp4Id));
  // The link and the directory above have valid names but are not regular files. Following the
  // link would count the PNG's bytes a second time.
  fs::create_symlink(dir() / std::string(kPngId), dir() / "bbbbbbbbbbbbbbbbbbbbbbbb");

  std::set<std::pair<std::string, int>> seen;
  std::int64_t total = 0;
  ASSERT_TRUE(visitLocalAttachments(dir(), [&](const LocalAttachment& entry) -> Result<void> {
    seen.emplace(entry.id, static_cast<int>(entry.form));
    total += entry.size;
    return {};
  }));
  EXPECT_THAT(seen, UnorderedElementsAre(std::pair{std::string(kPngId), static_cast<int>(CachedForm::Plain)},
                                         std::pair{std::string(kVoiceId), static_cast<int>(CachedForm::Voice)},
                                         std::pair{std::string(kPdfId), static_cast<int>(CachedForm::Encrypted)}));
  // Three files of 5 bytes each.
  EXPECT_EQ(total, 15);
}

// An error in the callback does not stop the walk, so one file that cannot be handled does not
// shield the rest. An error based on errFileNotFound is dropped, as the file may have gone in the
// meantime; the remaining one is returned with its own text.
TEST_F(AttachmentCacheTest, VisitingJoinsErrorsButGoesThroughEveryFile) {
  fs::create_directories(dir());
  for (auto id : {kPngId, kPdfId, kMp4Id}) writeRaw(dir() / std::string(id), toBytes("x"));
  int calls = 0;
  auto visited = visitLocalAttachments(dir(), [&](const LocalAttachment& entry) -> Result<void> {
    ++calls;
    if (entry.id == kPngId) return fail(Error("gone", errFileNotFound));
    if (entry.id == kPdfId) return fail("cannot remove " + entry.id);
    return {};
  });
  EXPECT_EQ(calls, 3);
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().text(), "cannot remove " + std::string(kPdfId));

  // A missing directory counts as empty: the visit succeeds and the callback, which would fail, is
  // not called.
  EXPECT_TRUE(visitLocalAttachments(tmp_.path() / "missing", [](const LocalAttachment&) -> Result<void> {
    return fail("never called");
  }));
}

// --- Migrations ---

TEST_F(AttachmentCacheTest, VoiceUnderItsBareNameMovesToItsVoiceName) {
  // Stored under the bare identifier, the recording looks like any plain copy. The size from the
  // file's description has to match before it is renamed.
  const Bytes voice = voiceBytes();
  fs::create_directories(dir());
  writeRaw(cache().plainPath(kVoiceId), voice);

  // A size that does not match leaves it where it is.
  ASSERT_TRUE(cache().migrateCachedVoice(fileOf(kVoiceId, "voice", voice.size() + 1)));
  EXPECT_EQ(names(dir()), std::set<std::string>{std::string(kVoiceId)});

  ASSERT_TRUE(cache().migrateCachedVoice(fileOf(kVoiceId, "voice", voice.size())));
  EXPECT_EQ(names(dir()), std::set<std::string>{std::string(kVoiceId) + ".mrvvoice"});
  EXPECT_EQ(readAll(cache().voicePath(kVoiceId)), voice);

  // An existing voice copy is never replaced.
  writeRaw(cache().plainPath(kVoiceId), toBytes("other"));
  // The size 5 matches "other", so the size check passes and the existing voice copy is what stops
  // the move.
  ASSERT_TRUE(cache().migrateCachedVoice(fileOf(kVoiceId, "voice", 5)));
  EXPECT_EQ(readAll(cache().voicePath(kVoiceId)), voice);
  EXPECT_TRUE(cache().migrateCachedVoice(fileOf(kPngId, "voice", 5))) << "a missing file is nothing to do";
}

// Files are written directly in their plain form. Migration seals the PDF and removes its plain
// copy, while the picture, the video and the voice recording keep their names.
TEST_F(AttachmentCacheTest, MigrationEncryptsPlainDocumentsAndLeavesMedia) {
  fs::create_directories(dir());
  writeRaw(cache().plainPath(kPdfId), pdfBytes());
  writeRaw(cache().plainPath(kPngId), pngBytes());
  writeRaw(cache().plainPath(kMp4Id), mp4Bytes());
  writeRaw(cache().voicePath(kVoiceId), voiceBytes());

  ASSERT_TRUE(cache().migrateAttachmentCache(Context::background()));
  EXPECT_EQ(names(dir()), (std::set<std::string>{".attachment-key", std::string(kPdfId) + ".mrvenc",
                                                 std::string(kPngId), std::string(kMp4Id),
                                                 std::string(kVoiceId) + ".mrvvoice"}));
  auto pdf = cache().readEncryptedAttachment(kPdfId);
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_EQ(*pdf, pdfBytes());
  EXPECT_TRUE(cache().migrateCachedAttachment(kPdfId)) << "nothing left to migrate";
}

// The context is cancelled before migration starts, so it must stop with errCanceled and leave the
// plain document whole, ready for a later run.
TEST_F(AttachmentCacheTest, MigrationStopsWhenTheSessionEnds) {
  fs::create_directories(dir());
  writeRaw(cache().plainPath(kPdfId), pdfBytes());
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto migrated = cache().migrateAttachmentCache(ctx);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(is(migrated.error(), errCanceled));
  EXPECT_EQ(readAll(cache().plainPath(kPdfId)), pdfBytes());
  const AttachmentCache elsewhere(tmp_.path() / "none", nullptr, fakeProtect);
  EXPECT_TRUE(elsewhere.migrateAttachmentCache(Context::background())) << "a missing directory is empty";
}

// --- Directory and copy check ---

TEST(AttachmentDirectory, NamedByTheServerAndAccount) {
  // Written out as a literal because the name has to stay the same between runs: derived
  // differently, it would lead an account to a new directory without its copies and key.
  const std::string hash = "bdfe3c06c545541c4817d46cf1790bf546b744dd6a0273ff8e3dd64fb8469b7c";
  auto inData = attachmentDirectory("/data", "wss://chat.example/ws", "acc-1");
  ASSERT_TRUE(inData);
  EXPECT_EQ(*inData, fs::path("/data/Mervik/attachments") / hash);

  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // With no data directory given, the environment decides: XDG_CONFIG_HOME comes before HOME. In
  // the next lookup "rel" is a relative path and is ignored, so HOME with .config is used. With
  // neither variable there is no directory, and the call fails.
  auto xdg = attachmentDirectory("", "wss://chat.example/ws", "acc-1", env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(*xdg, fs::path("/x/Mervik/attachments") / hash);
  auto home = attachmentDirectory("", "wss://chat.example/ws", "acc-1", env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, fs::path("/h/.config/Mervik/attachments") / hash);
  EXPECT_FALSE(attachmentDirectory("", "wss://chat.example/ws", "acc-1", env({})));

  // The separator keeps "server + account" splits apart.
  auto other = attachmentDirectory("/data", "wss://chat.example/wsa", "cc-1");
  ASSERT_TRUE(other);
  // Simply joined, "ws" with "acc-1" and "wsa" with "cc-1" both read "wsacc-1", so without a
  // separator two accounts would share a directory.
  EXPECT_NE(*other, *inData);
}

struct CopyCase {
  const char* name;
  Bytes (*content)();
  std::string kind;
  // Added to the declared size while the content stays as it is: 1 makes the content one byte
  // short, -1 one byte too long.
  std::int64_t sizeDelta;
  std::string sha;  // "good", "bad" or ""
  bool valid;
};

class ValidAttachmentCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ValidAttachmentCopyTest, ChecksSizeDigestAndContent) {
  const CopyCase& c = GetParam();
  const Bytes content = c.content();
  File file = fileOf(kPdfId, c.kind, content.size());
  file.Size += c.sizeDelta;
  if (c.sha == "good") file.SHA256 = hexEncode(sha256(content));
  // Has the length and alphabet of a SHA-256 in hex, so it is refused for its value and not for
  // its form.
  if (c.sha == "bad") file.SHA256 = std::string(64, 'a');
  EXPECT_EQ(validAttachmentCopy(content, file), c.valid);
}

// Starts with a GIF signature but holds no picture, so a check of the first bytes alone would
// accept it.
Bytes notAnImage() { return toBytes("GIF89a not really"); }

// A matching digest settles the matter: the invalid image passes with one and fails without. Where
// no digest is known, pictures and voice recordings are judged by their content, and a document by
// its size.
INSTANTIATE_TEST_SUITE_P(
    Copies, ValidAttachmentCopyTest,
    ::testing::Values(CopyCase{"document", [] { return pdfBytes(); }, "document", 0, "", true},
                      CopyCase{"document_short", [] { return pdfBytes(); }, "document", 1, "", false},
                      CopyCase{"document_long", [] { return pdfBytes(); }, "document", -1, "", false},
                      CopyCase{"digest_matches", [] { return pdfBytes(); }, "document", 0, "good", true},
                      CopyCase{"digest_differs", [] { return pdfBytes(); }, "document", 0, "bad", false},
                      CopyCase{"image_valid", pngBytes, "image", 0, "", true},
                      CopyCase{"image_invalid", notAnImage, "image", 0, "", false},
                      CopyCase{"image_invalid_with_digest", notAnImage, "image", 0, "good", true},
                      CopyCase{"voice_valid", voiceBytes, "voice", 0, "", true},
                      CopyCase{"voice_invalid", pngBytes, "voice", 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervik
