// The devserver's pure building blocks: command line, TOTP and Base32, the QR encoder, the
// validation rules, and the record stores.

#include <gtest/gtest.h>

#include <png.h>

#include "devserver/chat/chat_service.hpp"
#include "devserver/files/file_buffer.hpp"
#include "devserver/options.hpp"
#include "devserver/site/qr_code.hpp"
#include "devserver/site/totp.hpp"
#include "devserver/site/website.hpp"
#include "devserver/store/blob_store.hpp"
#include "devserver/store/record_store.hpp"
#include "devserver/store/sqlite_store.hpp"
#include "support/temp_dir.hpp"

namespace mervik::devserver {
namespace {

// Arguments come without a program name in front. Values keep the text they were given; only the
// port turns into a number, and with no arguments it is 0 and the data directory is empty.
TEST(DevServerOptions, ParsesEveryOption) {
  auto o = parseOptions({"--port", "8123", "--test", "--demo", "--data", "/tmp/d", "--write-config", "/tmp/c",
                         "--connection-key", "k", "--mail-file", "/tmp/m"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->port, 8123);
  EXPECT_TRUE(o->testApi);
  EXPECT_TRUE(o->demo);
  EXPECT_EQ(o->dataDir, "/tmp/d");
  EXPECT_EQ(o->configDir, "/tmp/c");
  EXPECT_EQ(o->connectionKey, "k");
  EXPECT_EQ(o->mailFile, "/tmp/m");
  // Parsed in a call of its own because --port and --port-file exclude each other; the next test
  // has the pair refused.
  auto remembered = parseOptions({"--port-file", "/tmp/p"});
  ASSERT_TRUE(remembered.has_value()) << remembered.error().text();
  EXPECT_EQ(remembered->portFile, "/tmp/p");

  auto defaults = parseOptions({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, 0);
  EXPECT_FALSE(defaults->testApi);
  EXPECT_TRUE(defaults->dataDir.empty());
}

TEST(DevServerOptions, RefusesBadArguments) {
  // 65536 is one past the largest 16-bit port, and "12x" would pass a parser that stops at the
  // first non-digit. An empty value after --data counts as no value. In the last row each option
  // is fine alone and only the combination is refused.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"}, {"--port", "65536"}, {"--port", "12x"}, {"--port", "-1"}, {"--data"}, {"--bogus"}, {"--data", ""},
      {"--port-file"}, {"--mail-file"}, {"--port", "8123", "--port-file", "/tmp/p"}};
  for (const auto& args : bad) {
    EXPECT_FALSE(parseOptions(args).has_value()) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST(Totp, MatchesTheRfc6238Vectors) {
  // RFC 6238 appendix B (SHA-1 key "12345678901234567890"), taking the last six of its eight digits.
  const Bytes key = toBytes("12345678901234567890");
  // The codes are text, so leading zeros as in "081804" must survive. Time 59 falls into 30-second
  // step 59 / 30 = 1, which is why hotp with counter 1 ends in the same six digits: 94287082 and
  // 287082.
  const std::vector<std::pair<std::int64_t, std::string>> vectors = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& [time, code] : vectors) EXPECT_EQ(totpAt(key, time), code) << time;
  EXPECT_EQ(hotp(key, 1, 8), "94287082");
}

TEST(Totp, AcceptsOneStepOfDriftOnly) {
  const Bytes key = toBytes("12345678901234567890");
  const std::int64_t now = 1111111111;
  // A match yields the step the code belongs to, not just a yes. Here now / 30 is 37037037, so the
  // codes from 30 seconds before and after must report 37037036 and 37037038.
  EXPECT_EQ(totpMatch(key, totpAt(key, now), now), now / 30);
  EXPECT_EQ(totpMatch(key, totpAt(key, now - 30), now), now / 30 - 1);
  EXPECT_EQ(totpMatch(key, totpAt(key, now + 30), now), now / 30 + 1);
  // 90 seconds back is step 37037034, three behind and outside the window. A code of five digits
  // matches no step.
  EXPECT_FALSE(totpMatch(key, totpAt(key, now - 90), now).has_value());
  EXPECT_FALSE(totpMatch(key, "12345", now).has_value());
}

TEST(Base32, EncodesAndDecodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base32Encode(asBytes(plain)), encoded);
    // The encoder writes no padding, yet the decoder has to take it. Six signs are right for "MY"
    // but not for "MZXW6YTB", so the amount of padding must not matter.
    auto decoded = base32Decode(encoded + "======");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(toText(*decoded), plain);
  }
  EXPECT_EQ(toText(*base32Decode("mzxw6ytboi")), "foobar");
  // The digit 1 is not in the Base32 alphabet of A to Z and 2 to 7, so the whole text is refused
  // instead of the character being skipped.
  EXPECT_FALSE(base32Decode("MZ1W").has_value());
}

TEST(Totp, BuildsAnAuthenticatorAddress) {
  // The space in the account is escaped while the @ stays as it is. The secret goes in as given,
  // so the caller has to pass it Base32-encoded already.
  EXPECT_EQ(otpauthUri("Mervik", "a b@x.org", "ABC"),
            "otpauth://totp/Mervik:a%20b@x.org?secret=ABC&issuer=Mervik&algorithm=SHA1&digits=6&period=30");
}

TEST(QrCode, ReedSolomonMatchesTheStandardExample) {
  // ISO/IEC 18004 annex: "01234567" as version 1-M.
  const std::vector<std::uint8_t> data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                          0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  const std::vector<std::uint8_t> ecc = {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
  // Version 1-M has 26 codewords, 16 for data and 10 for error correction, hence the 10. The
  // function returns only the correction codewords, without the data in front.
  EXPECT_EQ(reedSolomonEcc(data, 10), ecc);
}

TEST(QrCode, FormatBitsMatchTheTable) {
  // Level M: the masked format words of the standard's table for masks 0 to 7.
  const int expected[] = {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0};
  // The words include the standard's final XOR with 0x5412. Level M and mask 0 are all zero bits
  // before it, so the first entry is that constant itself.
  for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(qrFormatBitsM(mask), expected[mask]) << mask;
}

TEST(QrCode, PicksTheSmallestVersionAndDrawsFinders) {
  // Byte-mode capacity at level M: 14 bytes in version 1, 26 in version 2, 666 in version 20.
  const std::vector<std::pair<std::size_t, int>> cases = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {666, 20}};
  // The lengths sit on both sides of a capacity limit: 14 bytes still fit version 1 with 21
  // modules a side, 15 need version 2 with 25.
  for (const auto& [length, version] : cases) {
    auto code = QrCode::encode(Bytes(length, 'a'));
    ASSERT_TRUE(code.has_value()) << length;
    EXPECT_EQ(code->version(), version) << length;
    EXPECT_EQ(code->size(), 17 + 4 * version);
    // The three finder patterns: dark 7×7 ring, light ring, dark 3×3 core.
    for (auto [ox, oy] : {std::pair{0, 0}, std::pair{code->size() - 7, 0}, std::pair{0, code->size() - 7}}) {
      // From a finder's corner, (0, 0) and (6, 6) lie on the outer ring, (1, 1) on the light one
      // and (3, 3) in the middle of the core.
      EXPECT_TRUE(code->dark(ox, oy));
      EXPECT_TRUE(code->dark(ox + 6, oy + 6));
      EXPECT_FALSE(code->dark(ox + 1, oy + 1));
      EXPECT_TRUE(code->dark(ox + 3, oy + 3));
    }
    // The dark module beside the lower-left finder.
    EXPECT_TRUE(code->dark(8, code->size() - 8));
  }
  // One byte more than version 20 holds is refused, so version 20 is the largest the encoder will
  // choose.
  EXPECT_FALSE(QrCode::encode(Bytes(667, 'a')).has_value());
}

TEST(QrCode, RendersAGreyscalePngWithABorder) {
  auto code = QrCode::encode(asBytes("otpauth://totp/Mervik:a@b.c?secret=ABC"));
  ASSERT_TRUE(code.has_value());
  auto png = renderQrPng(*code, 3);
  ASSERT_TRUE(png.has_value());
  png_image image{};
  // libpng wants the struct zeroed and its version set before reading begins. The output format is
  // chosen after the header is read and before PNG_IMAGE_SIZE, which computes the buffer size from
  // it.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  // Four light modules on either side add 8, and every module is 3 pixels wide. The 38 bytes need
  // version 3 with 29 modules, so the side is (29 + 8) * 3 = 111 pixels.
  const int side = (code->size() + 8) * 3;
  ASSERT_EQ(static_cast<int>(image.width), side);
  ASSERT_EQ(static_cast<int>(image.height), side);
  auto pixel = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * side + x)]; };
  EXPECT_EQ(pixel(0, 0), 255);                // border
  EXPECT_EQ(pixel(4 * 3, 4 * 3), 0);          // first finder module
  EXPECT_EQ(pixel(5 * 3 + 1, 5 * 3 + 1), 255);  // its light ring
}

TEST(Validation, Nicknames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Алиса", true},        {"  Bob  ", true},  {"", false},  {"   ", false},
      {std::string(32, 'a'), true}, {std::string(33, 'a'), false}, {"a\tb", false}, {"\xC2\x85x", false},
      {"\xFF", false},        {"Я" + std::string(31, 'b'), true}};
  // The limit of 32 counts characters, not bytes: "Я" and 31 letters take 33 bytes and pass. C2 85
  // is the control character U+0085, and FF cannot occur in UTF-8.
  for (const auto& [name, valid] : cases) EXPECT_EQ(validNickname(name), valid) << name;
}

TEST(Validation, FileNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.pdf", true}, {"..", false}, {".", false},   {"a/b", false}, {"a\\b", false}, {"a:b", false},
      {"a\tb", false},      {"  ", false}, {std::string(255, 'x'), true}, {std::string(256, 'x'), false},
      {"отчёт.txt", true},  {"\xC3", false}};
  // Both kinds of slash and the colon are refused on every platform. The lone C3 is the first byte
  // of a two-byte UTF-8 character whose second byte is absent.
  for (const auto& [name, valid] : cases) EXPECT_EQ(validFileName(name), valid) << name;
}

TEST(Validation, EmailAddresses) {
  EXPECT_EQ(normalizeEmail("Someone@Example.ORG"), "someone@example.org");
  for (const char* bad : {"", "plain", "@x.org", "a@", "a@b", "a@.org", "a@b.", "a b@x.org", "a@b@c.org"}) {
    EXPECT_FALSE(normalizeEmail(bad).has_value()) << bad;
  }
  // 250 letters and the 6 characters of "@x.org" make 256, too long although the form is right.
  EXPECT_FALSE(normalizeEmail(std::string(250, 'a') + "@x.org").has_value());
}

TEST(Validation, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percentDecode("host%20%28linux%29"), "host (linux)");
  EXPECT_EQ(percentDecode("100%"), "100%");
  // An escape that lacks two hex digits is copied as it stands, including one cut off by the end
  // of the text.
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
}

// Both stores behave alike.
void exerciseStore(RecordStore& store) {
  // Written as b before a, so finding "a" first shows that load orders by id.
  ASSERT_TRUE(store.apply({{"user", "b", std::string("{\"n\":2}")}, {"user", "a", std::string("{\"n\":1}")},
                           {"message", "m", std::string("{}")}}));
  auto users = store.load("user");
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].id, "a");
  EXPECT_EQ((*users)[1].json, "{\"n\":2}");
  // A record without JSON deletes its id, and one with a known id replaces the old record. One
  // batch does both here, leaving a single user and the other kind untouched.
  ASSERT_TRUE(store.apply({{"user", "a", std::nullopt}, {"user", "b", std::string("{\"n\":3}")}}));
  users = store.load("user");
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].json, "{\"n\":3}");
  EXPECT_EQ(store.load("message")->size(), 1u);
  ASSERT_TRUE(store.clear());
  EXPECT_TRUE(store.load("message")->empty());
}

TEST(RecordStores, MemoryStoreKeepsRecordsByKindAndId) {
  MemoryRecordStore store;
  // A failed ASSERT inside the helper returns from the helper only; the test itself would carry on
  // after it.
  exerciseStore(store);
}

TEST(RecordStores, SqliteStoreKeepsRecordsAcrossReopening) {
  test::TempDir dir;
  {
    // The inner scope closes the first store before the file is opened again. exerciseStore ends
    // by clearing everything, so the record added after it must be the only one found later.
    auto store = SqliteRecordStore::open(dir.path() / "db.sqlite3");
    ASSERT_TRUE(store.has_value()) << store.error().text();
    exerciseStore(**store);
    ASSERT_TRUE((*store)->apply({{"user", "kept", std::string("{\"x\":\"é\"}")}}));
  }
  auto reopened = SqliteRecordStore::open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(reopened.has_value());
  auto users = (*reopened)->load("user");
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].json, "{\"x\":\"é\"}");
}

TEST(RecordStores, SqliteRefusesAFileThatIsNotADatabase) {
  test::TempDir dir;
  auto path = dir.write("junk.sqlite3", asBytes(std::string(4096, 'x')));
  ASSERT_TRUE(path.has_value());
  // SQLite itself may open such a file without complaint and notice only on first access, so open
  // has to touch the content before it reports success.
  EXPECT_FALSE(SqliteRecordStore::open(*path).has_value());
}

TEST(BlobStores, DirectoryStoreWritesWholeFilesAndRefusesOddIds) {
  test::TempDir dir;
  auto store = DirectoryBlobStore::open(dir.path() / "files");
  ASSERT_TRUE(store.has_value());
  const std::string id = "0123456789abcdef01234567";
  ASSERT_TRUE((*store)->put(id, "content"));
  // value_or turns a failed read into an empty text, so a failure shows up as a plain mismatch.
  EXPECT_EQ((*store)->get(id).value_or(""), "content");
  // As a path this id would lead out of the store's directory, so put has to refuse it and not
  // write.
  EXPECT_FALSE((*store)->put("../escape", "x").has_value());
  (*store)->remove(id);
  EXPECT_FALSE((*store)->get(id).has_value());
}

}  // namespace
}  // namespace mervik::devserver
