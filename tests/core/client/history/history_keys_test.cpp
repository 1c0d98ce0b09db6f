/*
 * Checks how the 32-byte history key is stored in an account record and which values are derived
 * from it. The first tests run wrapHistoryKey and unlockHistoryKey against each other: without a
 * PIN the record holds the bare key in Base64, with one it holds a salt followed by an AES-GCM
 * box. Later tests build a LocalHistory from a key and check its file names, bucket names and room
 * boxes. Several repeat a derivation by hand, so a changed label or layout fails here even when
 * the round trip still works.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/account/shared_errors.hpp"
#include "core/client/history/history_keys.hpp"
#include "core/client/history/local_history.hpp"
#include "util/base64.hpp"
#include "util/crypto/hmac.hpp"
#include "util/crypto/kdf.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

// Few rounds keep the tests quick; one test below checks the real count.
constexpr std::uint32_t kFast = 1000;

Bytes decode(const std::string& text) {
  auto bytes = base64Decode(text, Base64Alphabet::Standard, Base64Padding::Unpadded);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

std::string encode(ByteView bytes) { return base64Encode(bytes, Base64Alphabet::Standard, Base64Padding::Unpadded); }

// The flag alone makes the record PIN-protected. An empty historyKey stands for an account without
// a key yet, for which unlockHistoryKey generates one if the PIN is valid.
savedAccount protectedRecord(std::string historyKey = "") {
  savedAccount record;
  record.Token = "token";
  record.Protected = true;
  record.HistoryKey = std::move(historyKey);
  return record;
}

TEST(HistoryKeys, RawKeyRoundTrip) {
  const Bytes key = randomBytes(32);
  auto text = wrapHistoryKey("acc-1", "", key, kFast);
  ASSERT_TRUE(text);
  // With an empty PIN the key is stored bare: 32 bytes are 256 bits, which at 6 bits a character
  // take 43 characters once padding is left off.
  EXPECT_EQ(text->size(), 43u);
  EXPECT_EQ(text->find('='), std::string::npos);
  savedAccount record;
  record.HistoryKey = *text;
  auto unlocked = unlockHistoryKey("acc-1", "", record, kFast);
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_EQ(Bytes(unlocked->view().begin(), unlocked->view().end()), key);
  EXPECT_EQ(record.HistoryKey, *text);
}

TEST(HistoryKeys, WrappedKeyRoundTripForProtectedAndLocalPin) {
  const Bytes key = randomBytes(32);
  auto text = wrapHistoryKey("acc-1", "123456", key, kFast);
  ASSERT_TRUE(text);
  // 76 bytes are 25 groups of 3, giving 100 characters, and one byte over, giving 2 more. The 76
  // are a 16-byte salt, a 12-byte nonce, the 32 encrypted key bytes and a 16-byte tag.
  EXPECT_EQ(text->size(), 102u);
  const Bytes wrapped = decode(*text);
  ASSERT_EQ(wrapped.size(), 76u);
  // The key itself does not appear in the wrapped form.
  EXPECT_EQ(std::search(wrapped.begin(), wrapped.end(), key.begin(), key.end()), wrapped.end());

  // Either the Protected flag or a stored LocalPIN is enough to make the record expect the wrapped
  // form; each is set alone here.
  savedAccount byFlag = protectedRecord(*text);
  savedAccount byLocalPin;
  byLocalPin.LocalPIN = boost::json::value("stored");
  byLocalPin.HistoryKey = *text;
  for (savedAccount* record : {&byFlag, &byLocalPin}) {
    auto unlocked = unlockHistoryKey("acc-1", "123456", *record, kFast);
    ASSERT_TRUE(unlocked) << unlocked.error().text();
    EXPECT_EQ(Bytes(unlocked->view().begin(), unlocked->view().end()), key);
  }
}

TEST(HistoryKeys, WrapUsesTheLabelledSaltAndAccountAsAssociatedData) {
  // Rebuild the wrapping key independently from its definition and open the stored form.
  const Bytes key = randomBytes(32);
  auto text = wrapHistoryKey("acc-7", "0987654321", key, kFast);
  ASSERT_TRUE(text);
  const Bytes wrapped = decode(*text);
  ASSERT_EQ(wrapped.size(), 76u);
  // The PBKDF2 salt is the 22-byte label followed by the 16 bytes stored at the front, 38 in all.
  // The label itself is not stored, so changing it makes existing wrapped keys unreadable.
  Bytes salt = toBytes("Mervik history PIN v1:");
  ASSERT_EQ(salt.size(), 22u);
  salt.insert(salt.end(), wrapped.begin(), wrapped.begin() + 16);
  auto derived = pbkdf2Sha256(asBytes("0987654321"), salt, kFast, 32);
  ASSERT_TRUE(derived);
  auto box = AesGcm::create(*derived);
  ASSERT_TRUE(box);
  auto opened = box->open(ByteView(wrapped).subspan(16), asBytes("acc-7"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, key);
}

TEST(HistoryKeys, RealUseDerivesWithTheFullIterationCount) {
  // The one slow derivation. The expected wrapping key was computed independently (Python's
  // hashlib.pbkdf2_hmac, 600000 rounds) for this PIN and the PIN salt 00 01 … 0f.
  Bytes salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto expected = hexDecode("ab155be82a8a80ebb13a7ce695b11cd0b25c8ae69902740761c2936ae029b3b5");
  ASSERT_TRUE(expected);
  auto reference = AesGcm::create(*expected);
  ASSERT_TRUE(reference);
  // No round count is passed here, so pinBox uses its own. GCM opens only under the sealing key,
  // so a successful open by the reference cipher shows that both derived the same one.
  auto box = pinBox("246810", salt);
  ASSERT_TRUE(box);
  const Bytes sealed = box->seal(asBytes("history key"), asBytes("acc-1"));
  auto opened = reference->open(sealed, asBytes("acc-1"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(asText(*opened), "history key");
}

TEST(HistoryKeys, BadPinsAreRefusedBeforeAnythingIsDecoded) {
  // The stored key is not even Base64: a PIN check that came later would answer "unavailable".
  for (const char* pin : {"", "12345", "1234567890123", "12345a", "１２３４５６", "123 456"}) {
    // 5 and 13 digits fall just outside the allowed 6 to 12. A letter or a space spoils an
    // otherwise fitting length, and the full-width digits are six characters but 18 UTF-8 bytes,
    // none of them an ASCII digit.
    savedAccount record = protectedRecord("%%% not base64 %%%");
    auto unlocked = unlockHistoryKey("acc-1", pin, record, kFast);
    ASSERT_FALSE(unlocked) << pin;
    EXPECT_TRUE(is(unlocked.error(), errPINRequired)) << pin << ": " << unlocked.error().text();
    EXPECT_EQ(record.HistoryKey, "%%% not base64 %%%");
  }
  // Also when the record has no key yet: nothing is generated.
  savedAccount empty = protectedRecord();
  auto unlocked = unlockHistoryKey("acc-1", "", empty, kFast);
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(is(unlocked.error(), errPINRequired));
  EXPECT_TRUE(empty.HistoryKey.empty());
  EXPECT_TRUE(validHistoryPin("123456"));
  EXPECT_TRUE(validHistoryPin("123456789012"));
}

TEST(HistoryKeys, DamagedOrForeignStoredKeysAreUnavailable) {
  const Bytes key = randomBytes(32);
  auto good = wrapHistoryKey("acc-1", "123456", key, kFast);
  ASSERT_TRUE(good);
  const Bytes wrapped = decode(*good);
  Bytes tampered = wrapped;
  // Offset 40 lies in the encrypted key, which spans bytes 28 to 59 after 16 of salt and 12 of
  // nonce, so the GCM tag no longer matches.
  tampered[40] ^= 0x01;
  Bytes saltTampered = wrapped;
  // A changed salt derives another wrapping key, and the otherwise intact box then fails to open.
  saltTampered[3] ^= 0x80;
  Bytes longer = wrapped;
  longer.push_back(0);
  const Bytes shorter(wrapped.begin(), wrapped.end() - 1);

  // isProtected goes into the record's flag and so decides whether the stored text is read as
  // wrapped or bare. The account and pin are what the caller presents, which may differ from those
  // used for wrapping.
  struct Case {
    const char* name;
    std::string stored;
    bool isProtected;
    std::string account;
    std::string pin;
  };
  // The bare form must decode to exactly 32 bytes and the wrapped form to exactly 76, so lengths
  // one off are refused and neither form is taken for the other.
  const Case cases[] = {
      {"wrong PIN", *good, true, "acc-1", "654321"},
      {"tampered ciphertext", encode(tampered), true, "acc-1", "123456"},
      {"tampered salt", encode(saltTampered), true, "acc-1", "123456"},
      {"moved to another account", *good, true, "acc-2", "123456"},
      {"75-byte wrapped key", encode(shorter), true, "acc-1", "123456"},
      {"77-byte wrapped key", encode(longer), true, "acc-1", "123456"},
      {"raw key stored in a protected account", encode(key), true, "acc-1", "123456"},
      {"31-byte raw key", encode(ByteView(key).first(31)), false, "acc-1", ""},
      {"33-byte raw key", encode(Bytes(33, 7)), false, "acc-1", ""},
      {"wrapped key in an unprotected account", *good, false, "acc-1", ""},
      {"padded Base64", base64Encode(key), false, "acc-1", ""},
      {"not Base64", "!!!!", false, "acc-1", ""},
  };
  for (const Case& c : cases) {
    savedAccount record;
    record.Protected = c.isProtected;
    record.HistoryKey = c.stored;
    auto unlocked = unlockHistoryKey(c.account, c.pin, record, kFast);
    ASSERT_FALSE(unlocked) << c.name;
    // A wrong PIN, a foreign account and plain damage share one error, since a failed GCM open
    // cannot tell them apart.
    EXPECT_TRUE(is(unlocked.error(), errHistoryUnavailable)) << c.name << ": " << unlocked.error().text();
    // A new key put in its place would make history sealed under the old one unreadable.
    EXPECT_EQ(record.HistoryKey, c.stored) << c.name << ": nothing is repaired";
  }
}

TEST(HistoryKeys, MissingKeyIsGeneratedInTheAccountsForm) {
  savedAccount plain;
  auto first = unlockHistoryKey("acc-1", "", plain, kFast);
  ASSERT_TRUE(first);
  EXPECT_EQ(plain.HistoryKey.size(), 43u);
  EXPECT_EQ(decode(plain.HistoryKey), Bytes(first->view().begin(), first->view().end()));

  savedAccount locked = protectedRecord();
  auto second = unlockHistoryKey("acc-1", "123456", locked, kFast);
  ASSERT_TRUE(second);
  EXPECT_EQ(locked.HistoryKey.size(), 102u);
  // This call has to go through the stored text, so equal bytes show that the record really holds
  // the key handed out when it was generated.
  auto again = unlockHistoryKey("acc-1", "123456", locked, kFast);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again->view().begin(), again->view().end()), Bytes(second->view().begin(), second->view().end()));
  EXPECT_NE(Bytes(first->view().begin(), first->view().end()), Bytes(second->view().begin(), second->view().end()));
}

TEST(LocalHistoryNames, FilesDifferPerAccountAndServerAndRevealNeither) {
  LocalHistory history = newLocalHistory(SecretBytes(randomBytes(32)));
  EXPECT_EQ(history.session.size(), 26u);
  const std::filesystem::path dir = "/home/u/.config/Mervik/history";
  const auto a = history.path(dir, "wss://one.example/ws", "alice");
  const auto b = history.path(dir, "wss://one.example/ws", "bob");
  const auto c = history.path(dir, "wss://two.example/ws", "alice");
  // A zero byte separates the parts, so moving text between them changes the name.
  const auto d = history.path(dir, "wss://one.example/wsa", "lice");
  for (const auto& file : {a, b, c, d}) {
    EXPECT_EQ(file.parent_path(), dir);
    const std::string name = file.filename().string();
    ASSERT_EQ(name.size(), 64u + 3u) << name;
    EXPECT_TRUE(name.ends_with(".db"));
    for (const char* secret : {"alice", "bob", "one", "two", "example"}) EXPECT_EQ(name.find(secret), std::string::npos);
  }
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // Joined without a separator, a and d would give the same text, since "ws" plus "alice" equals
  // "wsa" plus "lice", and two accounts would share one file.
  EXPECT_NE(a, d);
  // The name depends on the key too.
  LocalHistory other = newLocalHistory(SecretBytes(randomBytes(32)));
  EXPECT_NE(other.path(dir, "wss://one.example/ws", "alice"), a);
  EXPECT_NE(other.session, history.session);
  EXPECT_EQ(history.path(dir, "wss://one.example/ws", "alice"), a);
}

TEST(LocalHistoryNames, RoomBoxesAreSeparate) {
  LocalHistory history = newLocalHistory(SecretBytes(randomBytes(32)));
  const LocalHistory roomA = history.forRoom("room-a");
  const LocalHistory roomB = history.forRoom("room-b");
  const Bytes sealed = roomA.box->seal(asBytes("{}"), asBytes("k"));
  EXPECT_TRUE(roomA.box->open(sealed, asBytes("k")));
  EXPECT_FALSE(roomB.box->open(sealed, asBytes("k")));
  EXPECT_FALSE(history.box->open(sealed, asBytes("k")));
  EXPECT_TRUE(history.forRoom("room-a").box->open(sealed, asBytes("k")));
  EXPECT_EQ(sealed.size(), 2u + 28u);
  EXPECT_EQ(history.roomBucket("x").size(), 32u);
  // roomBucket hashes the room name behind a prefix, so a room called x cannot meet the plain
  // digest of x.
  EXPECT_NE(history.roomBucket("x"), history.digest("x"));
}

// Each box keeps keyed cipher contexts and a batch of nonces between values: whatever it seals
// must be what a fresh AES-GCM under the same key makes of it, whatever came before.
TEST(HistoryBoxes, ReusedContextsSealAndOpenLikeAFreshCipher) {
  const std::vector<Bytes> keys = {Bytes(32, 0x00), Bytes(32, 0xff), randomBytes(32)};
  std::vector<HistoryBox> boxes;
  std::vector<AesGcm> fresh;
  for (const Bytes& key : keys) {
    boxes.push_back(historyBox(key));
    fresh.push_back(*AesGcm::create(key));
  }
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 1000, 70'000};
  std::set<Bytes> nonces;
  int sealedCount = 0;
  // Interleaves the keys and sizes, past one batch of nonces, so state left by one call would
  // show in the next.
  for (int round = 0; round < 30; ++round) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Shifts the size by one for each key: round 0 gives the three keys 0, 1 and 15 bytes, round
      // 1 gives 1, 15 and 16.
      const std::size_t size = sizes[(round + k) % sizes.size()];
      Bytes plain = randomBytes(size);
      const Bytes aad = toBytes("key-" + std::to_string(round));
      const Bytes sealed = boxes[k].seal(plain, aad);
      ++sealedCount;
      ASSERT_EQ(sealed.size(), size + 28);
      // The first 12 bytes are the nonce, which GCM must not repeat under one key. The set
      // collects them from all boxes, and its final size must equal the 90 seals made.
      nonces.insert(Bytes(sealed.begin(), sealed.begin() + 12));
      auto byFresh = fresh[k].open(sealed, aad);
      ASSERT_TRUE(byFresh) << "round " << round << " key " << k;
      EXPECT_EQ(*byFresh, plain);
      auto byBox = boxes[k].open(fresh[k].seal(plain, aad), aad);
      ASSERT_TRUE(byBox);
      EXPECT_EQ(*byBox, plain);
      // Another key or other associated data does not open it, and a refusal leaves the box
      // able to open the next value.
      const std::size_t other = (k + 1) % keys.size();
      auto foreign = boxes[other].open(sealed, aad);
      ASSERT_FALSE(foreign);
      EXPECT_TRUE(is(foreign.error(), errDecryptionFailed));
      EXPECT_FALSE(boxes[k].open(sealed, toBytes("other")));
      auto again = boxes[k].open(sealed, aad);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, plain);
    }
  }
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(sealedCount));

  const Bytes sealed = boxes[0].seal(toBytes("payload"), toBytes("aad"));
  // One byte from each part: the first of the nonce, the first of the ciphertext and the last of
  // the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    Bytes damaged = sealed;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(boxes[0].open(damaged, toBytes("aad"))) << at;
  }
  EXPECT_FALSE(boxes[0].open(ByteView(sealed).first(27), toBytes("aad")));
  EXPECT_TRUE(boxes[0].open(sealed, toBytes("aad")));
}

// The digest, room buckets and room boxes are kept per key; they must be the values the key
// gives when derived afresh, for the history and for every copy of it.
TEST(LocalHistoryNames, KeptDerivationsEqualFreshOnesUntilWiped) {
  const Bytes rawKey = randomBytes(32);
  LocalHistory history = newLocalHistory(SecretBytes(rawKey));
  const LocalHistory copy = history;
  for (int round = 0; round < 3; ++round) {
    for (std::string_view room : {"room-a", "room-b", "", "комната"}) {
      const std::string name(room);
      EXPECT_EQ(history.roomBucket(room), hmacSha256(rawKey, toBytes("room:" + name))) << name;
      EXPECT_EQ(copy.digest("id:" + name), hmacSha256(rawKey, toBytes("id:" + name))) << name;
      // The label keeps a room's key apart from its bucket name, which hashes the same room under
      // "room:". Bucket names are handed to the store as they are, so they must not equal the key.
      const Bytes roomKey = hmacSha256(rawKey, toBytes("encryption:" + name));
      const Bytes sealed = copy.forRoom(room).box->seal(toBytes("{}"), toBytes("k"));
      auto opened = AesGcm::create(roomKey)->open(sealed, toBytes("k"));
      ASSERT_TRUE(opened) << name;
      EXPECT_EQ(asText(*opened), "{}");
    }
  }
  const Bytes zeroKey(32, 0);
  // Asking for this digest before the wipe gives the history a value to keep, so a stale answer
  // would show up below.
  const Bytes beforeWipe = history.digest("x");
  // The copy shares its key with the history, so one wipe reaches both, and later derivations
  // start from 32 zero bytes.
  history.wipe();
  // Nothing derived from the real key outlives it, in any copy.
  EXPECT_EQ(copy.digest("x"), hmacSha256(zeroKey, toBytes("x")));
  EXPECT_NE(copy.digest("x"), beforeWipe);
  EXPECT_EQ(history.roomBucket("room-a"), hmacSha256(zeroKey, toBytes("room:room-a")));
  // A room box kept from before the wipe would seal under the old room key, and the cipher built
  // from the zeroed key could not open the result.
  const Bytes sealed = history.forRoom("room-a").box->seal(toBytes("{}"), toBytes("k"));
  EXPECT_TRUE(AesGcm::create(hmacSha256(zeroKey, toBytes("encryption:room-a")))->open(sealed, toBytes("k")));
}

}  // namespace
}  // namespace mervik
