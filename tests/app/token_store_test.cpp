/*
 * Checks that a token store seals text before it reaches the user store and opens it again on
 * reading, with one value per origin. The first tests use in-memory fakes, which let them look at
 * the sealed bytes and force failures. The fixture tests use the Linux user store and data
 * protection on a temporary folder, and look at file names, modes and contents. Throughout, a
 * missing value reads as empty text, while a value that is present but cannot be opened is an
 * error.
 */
#include "app/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/data_protection.hpp"
#include "platform/linux/user_store.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "https://mervik.example";
// The on-disk test searches the file for "secret-token-value" and "Accounts", so both have to stay
// in this text for that search to mean anything.
const std::string kText = R"({"Active":"u1","Accounts":{"u1":{"Name":"N","Token":"secret-token-value"}}})";

TEST(TokenStore, RoundTripWithFakes) {
  auto users = std::make_shared<test::FakeUserStore>();
  TokenStore tokens(users, std::make_shared<test::FakeDataProtection>());

  EXPECT_EQ(tokens.readToken(kOrigin).value(), "") << "nothing stored reads as empty text";
  ASSERT_TRUE(tokens.storeToken(kOrigin, kText));
  ASSERT_TRUE(tokens.storeToken("https://other.example", "bare-token"));
  EXPECT_EQ(tokens.readToken(kOrigin).value(), kText);
  EXPECT_EQ(tokens.readToken("https://other.example").value(), "bare-token");
  // What reaches the user store is the protected form, under the origin's name.
  EXPECT_EQ(users->values().at(kOrigin), toBytes(std::string(test::FakeDataProtection::kPrefix) + kText));

  // Storing empty text removes the origin's entry instead of sealing an empty value, and leaves
  // other origins alone.
  ASSERT_TRUE(tokens.storeToken(kOrigin, ""));
  EXPECT_EQ(tokens.readToken(kOrigin).value(), "");
  EXPECT_FALSE(users->values().contains(kOrigin));
  EXPECT_TRUE(users->values().contains("https://other.example"));
  ASSERT_TRUE(tokens.storeToken(kOrigin, "")) << "removing a missing value succeeds";
}

TEST(TokenStore, Failures) {
  auto users = std::make_shared<test::FakeUserStore>();
  auto protection = std::make_shared<test::FakeDataProtection>();
  TokenStore tokens(users, protection);

  // A value that does not open (written by someone else, damaged) fails to read.
  ASSERT_TRUE(users->write(kOrigin, toBytes("not protected by us")));
  // The bytes above went into the user store directly, past the token store, so they were not
  // sealed. The read has to report that instead of returning them or an empty text.
  auto unreadable = tokens.readToken(kOrigin);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(is(unreadable.error(), errProtectedDataInvalid));

  // A protection failure writes nothing.
  protection->setFailing(true);
  // Counted just before the failing call, because the user store has already been written to
  // directly above.
  std::size_t writes = users->writes().size();
  EXPECT_FALSE(tokens.storeToken(kOrigin, kText));
  EXPECT_EQ(users->writes().size(), writes);
}

TEST(TokenStore, ProtectUserData) {
  TokenStore tokens(std::make_shared<test::FakeUserStore>(), std::make_shared<test::FakeDataProtection>());
  // True seals and false opens; empty input is refused in both directions with the same error.
  for (bool protect : {true, false}) {
    auto empty = tokens.protectUserData({}, protect);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(is(empty.error(), errEmptySignInKey));
  }
  EXPECT_EQ(errEmptySignInKey.text(), "Пустой ключ входа");
  auto sealed = tokens.protectUserData(asBytes("cache key"), true);
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, toBytes("cache key"));
  EXPECT_EQ(tokens.protectUserData(*sealed, false).value(), toBytes("cache key"));
}

class LinuxTokenStore : public ::testing::Test {
 protected:
  // Each call builds a new token store over the same folder, so two results share nothing but the
  // files on disk. Passing a different key file imitates another user.
  TokenStore make(const fs::path& keyFile) {
    LinuxDataProtectionOptions options;
    options.keyFile = keyFile;
    options.useKeyring = false;
    return TokenStore(linuxUserStore(folder_), linuxDataProtection(options));
  }
  // The file name is the SHA-256 of the origin in hex, 64 characters, so the slashes and colon of
  // an origin do not end up in a path.
  fs::path valueFile(const std::string& name) const { return folder_ / hexEncode(sha256(asBytes(name))); }

  test::TempDir dir_;
  // Has to be declared after dir_: members are initialised in order of declaration, and this one
  // reads dir_'s path.
  fs::path folder_ = dir_.path() / "config" / "Mervik" / "sessions";
};

TEST_F(LinuxTokenStore, PrivateFilesAndOnlyTheKeyOpensThem) {
  TokenStore tokens = make(dir_.path() / "key" / ".user-key");
  EXPECT_EQ(tokens.readToken(kOrigin).value(), "");
  ASSERT_TRUE(tokens.storeToken(kOrigin, kText));
  EXPECT_EQ(tokens.readToken(kOrigin).value(), kText);

  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns, leaving the permissions: access for
  // the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(valueFile(kOrigin).c_str(), &st), 0) << "one file per origin, named by its digest";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // TempDir takes names relative to its own root, so the absolute path is converted first.
  auto bytes = dir_.read(fs::relative(valueFile(kOrigin), dir_.path()).string());
  ASSERT_TRUE(bytes);
  const std::string onDisk = toText(*bytes);
  EXPECT_EQ(onDisk.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(onDisk.find("Accounts"), std::string::npos);

  // Another key (another user) cannot read it; the same key in a new process-like object can.
  auto foreign = make(dir_.path() / "other-key" / ".user-key").readToken(kOrigin);
  // A wrong key gives an error and not empty text, which would look the same as having nothing
  // stored.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(make(dir_.path() / "key" / ".user-key").readToken(kOrigin).value(), kText);

  ASSERT_TRUE(tokens.storeToken(kOrigin, ""));
  EXPECT_FALSE(fs::exists(valueFile(kOrigin))) << "an empty store is deleted, not written";
  EXPECT_EQ(tokens.readToken(kOrigin).value(), "");
}

TEST_F(LinuxTokenStore, ZeroLengthValueFails) {
  TokenStore tokens = make(dir_.path() / ".user-key");
  ASSERT_TRUE(tokens.storeToken(kOrigin, "x"));  // makes the folder
  // Empties the file but leaves it in place. A missing file reads as empty text, whereas a file of
  // zero bytes is an error, since storing empty text deletes the file and does not leave an empty
  // one.
  ASSERT_TRUE(dir_.write(fs::relative(valueFile(kOrigin), dir_.path()).string(), {}));
  auto read = tokens.readToken(kOrigin);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), errEmptySignInKey));
}

}  // namespace
}  // namespace mervik
