#include "platform/linux/data_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/linux/keyring.hpp"
#include "platform/linux/posix_util.hpp"
#include "util/context.hpp"
#include "util/file_lock.hpp"
#include "util/hex.hpp"

namespace mervik {

namespace {

using platform_linux::errnoError;
using platform_linux::UniqueFd;

constexpr std::array<std::uint8_t, 4> kMagic = {'M', 'V', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kSourceFile = 1;
constexpr std::uint8_t kSourceKeyring = 2;
constexpr std::size_t kHeaderSize = kMagic.size() + 2;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// The key bytes, wiped when dropped.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error invalid(std::string text) { return Error(std::move(text), errProtectedDataInvalid); }

// The keyring answered but holds no key: data sealed with its key can never be opened again.
const Error& noKeyringKey() {
  static const Error value = invalid("the keyring holds no data protection key, so data sealed with it cannot be opened");
  return value;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<Bytes> seal(const Key& key, std::uint8_t source, ByteView plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kHeaderSize - kNonceSize - kTagSize) {
    return fail("data too large to protect");
  }
  Bytes out(kHeaderSize + kNonceSize + plain.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[kMagic.size()] = kVersion;
  out[kMagic.size() + 1] = source;
  std::uint8_t* nonce = out.data() + kHeaderSize;
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("the random generator failed");

  CipherCtx c;
  int length = 0;
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &length, out.data(), static_cast<int>(kHeaderSize)) == 1 &&
            (plain.empty() ||
             EVP_EncryptUpdate(c.ctx, body, &length, plain.data(), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, body + plain.size(), &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return fail("encryption failed");
  return out;
}

Result<Bytes> openSealed(const Key& key, ByteView blob) {
  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::uint8_t* body = nonce + kNonceSize;
  std::size_t bodySize = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  // The tag is copied because OpenSSL's ctrl takes a non-const pointer.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), body + bodySize, kTagSize);

  Bytes out(bodySize);
  CipherCtx c;
  int length = 0;
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &length, blob.data(), static_cast<int>(kHeaderSize)) == 1 &&
            (bodySize == 0 ||
             EVP_DecryptUpdate(c.ctx, out.data(), &length, body, static_cast<int>(bodySize)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) return fail("decryption failed");
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + bodySize, &length) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(errProtectedDataInvalid);
  }
  return out;
}

Result<Key> keyFromBytes(ByteView bytes, const std::string& where) {
  if (bytes.size() != kKeySize) return fail("the data protection key in " + where + " is damaged");
  Key key;
  std::memcpy(key.bytes.data(), bytes.data(), kKeySize);
  return key;
}

Result<Key> randomKey() {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return fail("the random generator failed");
  return key;
}

// Reads the key file; nullopt when it does not exist.
Result<std::optional<Key>> readKeyFile(const std::filesystem::path& path) {
  auto data = platform_linux::readSmallFile(path, 4096);
  if (!data) return fail(Error::wrap("read the data protection key", data.error()));
  if (!*data) return std::optional<Key>();
  auto key = keyFromBytes(**data, path.string());
  OPENSSL_cleanse((*data)->data(), (*data)->size());
  if (!key) return fail(key.error());
  return std::optional<Key>(*key);
}

// Makes the key file if there is none yet. The new key is written whole to a private temporary
// file and then linked to the final name, which fails when another process got there first; in
// that case both use the winner's key, so concurrent first runs never end up with two keys.
Result<Key> readOrCreateKeyFile(const std::filesystem::path& path) {
  auto existing = readKeyFile(path);
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;

  std::filesystem::path dir = path.parent_path();
  if (auto made = platform_linux::makePrivateDirs(dir); !made) {
    return fail(Error::wrap("create the data protection key folder", made.error()));
  }
  auto key = randomKey();
  if (!key) return fail(key.error());

  std::array<std::uint8_t, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) return fail("the random generator failed");
  std::filesystem::path temp = dir / (path.filename().string() + ".tmp-" + hexEncode(suffix));
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(errnoError("create", temp, errno));
    Result<void> written = platform_linux::writeAll(fd.get(), key->bytes);
    if (written && ::fchmod(fd.get(), 0600) != 0) written = fail(errnoError("chmod", temp, errno));
    if (written && ::fsync(fd.get()) != 0) written = fail(errnoError("fsync", temp, errno));
    if (!written) {
      ::unlink(temp.c_str());
      return fail(Error::wrap("write the data protection key", written.error()));
    }
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int linkErr = errno;
  if (linked != 0 && (linkErr == EPERM || linkErr == EOPNOTSUPP || linkErr == EXDEV)) {
    // Filesystems without hard links: an exclusive rename keeps the same first-wins rule.
    linked = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    linkErr = errno;
  }
  ::unlink(temp.c_str());
  if (linked == 0) {
    platform_linux::syncDir(dir);
    return *key;
  }
  if (linkErr != EEXIST) return fail(errnoError("create", path, linkErr));
  auto winner = readKeyFile(path);
  if (!winner) return fail(winner.error());
  if (!*winner) return fail("the data protection key " + path.string() + " vanished while it was made");
  return **winner;
}

class LinuxDataProtection final : public DataProtection {
 public:
  explicit LinuxDataProtection(LinuxDataProtectionOptions options) : options_(std::move(options)) {}

  Result<Bytes> protect(ByteView plain) override {
    if (options_.useKeyring) {
      if (auto key = keyringKey(/*create=*/true)) return seal(*key, kSourceKeyring, plain);
    }
    auto key = fileKey(/*create=*/true);
    if (!key) return fail(key.error());
    return seal(*key, kSourceFile, plain);
  }

  Result<Bytes> unprotect(ByteView blob) override {
    if (blob.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
      return fail(invalid("not protected data"));
    }
    if (blob.size() < kHeaderSize + kNonceSize + kTagSize) return fail(invalid("protected data is truncated"));
    std::uint8_t version = blob[kMagic.size()];
    if (version != kVersion) {
      return fail(invalid("protected data has an unknown version " + std::to_string(version)));
    }
    std::uint8_t source = blob[kMagic.size() + 1];
    if (source == kSourceFile) {
      auto key = fileKey(/*create=*/false);
      if (!key) return fail(key.error());
      return openSealed(*key, blob);
    }
    if (source == kSourceKeyring) {
      auto key = keyringKey(/*create=*/false);
      if (!key) return fail(key.error());
      return openSealed(*key, blob);
    }
    return fail(invalid("protected data names an unknown key source " + std::to_string(source)));
  }

 private:
  Result<Key> fileKey(bool create) {
    std::lock_guard lock(mu_);
    if (fileKey_) return *fileKey_;
    if (create) {
      auto key = readOrCreateKeyFile(options_.keyFile);
      if (!key) return fail(key.error());
      fileKey_ = *key;
      return *key;
    }
    auto key = readKeyFile(options_.keyFile);
    if (!key) return fail(key.error());
    if (!*key) return fail(invalid("the data protection key file that sealed this data is missing"));
    fileKey_ = **key;
    return **key;
  }

  // The keyring key, made on first use when `create`. A keyring that fails to answer once is
  // not asked again by this object, so a missing keyring costs one timeout, not one per call.
  Result<Key> keyringKey(bool create) {
    std::lock_guard lock(mu_);
    if (keyringKey_) return *keyringKey_;
    if (!options_.useKeyring) return fail("the keyring is not used, so data sealed with its key cannot be opened");
    if (keyringFailure_) return fail(*keyringFailure_);
    auto bus = options_.env("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || bus->empty()) {
      keyringFailure_ = Error("no session bus, so no keyring");
      return fail(*keyringFailure_);
    }
    auto key = loadKeyringKey(create);
    if (!key) {
      // A missing entry is no failure of the keyring: a later protect may still create it.
      if (!key.error().is(noKeyringKey())) keyringFailure_ = key.error();
      return fail(key.error());
    }
    keyringKey_ = *key;
    return *key;
  }

  Result<Key> loadKeyringKey(bool create) {
    // Two processes creating the keyring key at once would each keep their own; a lock file
    // next to the key file puts the lookup and the store in one step.
    UniqueFd lockFd;
    if (create) lockFd = lockKeyringCreation();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto stored = platform_linux::keyringLookupKey(options_.keyringTimeout);
      if (!stored) return fail(stored.error());
      if (*stored) {
        auto bytes = hexDecode(**stored);
        OPENSSL_cleanse((*stored)->data(), (*stored)->size());
        if (!bytes) return fail("the data protection key in the keyring is damaged");
        auto key = keyFromBytes(*bytes, "the keyring");
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return key;
      }
      if (!create) return fail(noKeyringKey());
      if (attempt > 0) break;
      auto key = randomKey();
      if (!key) return fail(key.error());
      std::string text = hexEncode(key->bytes);
      auto stored2 = platform_linux::keyringStoreKey(text, options_.keyringTimeout);
      OPENSSL_cleanse(text.data(), text.size());
      if (!stored2) return fail(stored2.error());
      // Read back: whatever the keyring now holds is the key every process will use.
    }
    return fail("the keyring did not keep the data protection key");
  }

  // Best effort: without the lock (a folder we cannot write, a holder that hangs) the key is
  // still made, only without protection against a concurrent first run.
  UniqueFd lockKeyringCreation() const {
    std::filesystem::path dir = options_.keyFile.parent_path();
    if (!platform_linux::makePrivateDirs(dir)) return {};
    std::filesystem::path path = dir / ".keyring-key.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return {};
    auto wait = Context::background().withTimeout(2 * options_.keyringTimeout);
    if (!lockExclusive(wait, fd.get(), std::chrono::milliseconds(10))) return {};
    return fd;
  }

  LinuxDataProtectionOptions options_;
  std::mutex mu_;
  std::optional<Key> fileKey_;
  std::optional<Key> keyringKey_;
  std::optional<Error> keyringFailure_;
};

}  // namespace

LinuxDataProtectionOptions defaultDataProtectionOptions(const Folders& folders) {
  LinuxDataProtectionOptions options;
  options.keyFile = folders.config() / "Mervik" / ".user-key";
  return options;
}

std::unique_ptr<DataProtection> linuxDataProtection(LinuxDataProtectionOptions options) {
  return std::make_unique<LinuxDataProtection>(std::move(options));
}

}  // namespace mervik
