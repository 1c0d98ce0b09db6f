#include "core/client/history/history_keys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/account/shared_errors.hpp"
#include "util/base64.hpp"
#include "util/crypto/kdf.hpp"
#include "util/random.hpp"

namespace mervik {

const Error errHistoryUnavailable("Локальная история недоступна");

namespace {

// EVP update calls take an int length; larger buffers go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Failures that valid input cannot cause (allocation, a missing built-in cipher).
[[noreturn]] void historyCipherFatal(const char* what) {
  std::fprintf(stderr, "fatal: history cipher: %s\n", what);
  std::abort();
}

// Fetched once: the implicit fetch of EVP_aes_256_gcm() searches the provider store on every
// initialisation.
const EVP_CIPHER* historyCipher() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) historyCipherFatal("AES-256-GCM is not available");
    return fetched;
  }();
  return cipher;
}

// Feeds `in` to the cipher; `out` (as long as `in`, or null for associated data) receives the
// output. GCM is a stream mode: every byte comes out at once.
bool updateAll(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out) {
  while (size > 0) {
    const std::size_t slice = std::min(size, kMaxSlice);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(slice))
                           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(slice));
    if (ok != 1 || static_cast<std::size_t>(written) != slice) return false;
    in += slice;
    if (out != nullptr) out += slice;
    size -= slice;
  }
  return true;
}

}  // namespace

// One context per direction, each keyed once; a value only sets a new nonce on it. Nonces are
// drawn from the system's generator a batch at a time (each byte handed out once), which costs
// one generator call per batch instead of one per value.
struct HistoryBox::State {
  static constexpr std::size_t kNonceBatch = 64 * AesGcm::kNonceSize;

  explicit State(ByteView key) : sealCtx(EVP_CIPHER_CTX_new()), openCtx(EVP_CIPHER_CTX_new()) {
    if (sealCtx == nullptr || openCtx == nullptr) historyCipherFatal("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex2(sealCtx, historyCipher(), key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(openCtx, historyCipher(), key.data(), nullptr, nullptr) != 1) {
      historyCipherFatal("key set-up");
    }
  }
  ~State() {
    EVP_CIPHER_CTX_free(sealCtx);  // cleanses the key schedule
    EVP_CIPHER_CTX_free(openCtx);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Copies the next unused nonce to `out`; `mu` held.
  void takeNonceLocked(unsigned char* out) {
    if (noncesUsed == kNonceBatch) {
      if (RAND_bytes(nonces, static_cast<int>(kNonceBatch)) != 1) historyCipherFatal("RAND_bytes");
      noncesUsed = 0;
    }
    std::copy_n(nonces + noncesUsed, AesGcm::kNonceSize, out);
    noncesUsed += AesGcm::kNonceSize;
  }

  std::mutex mu;
  EVP_CIPHER_CTX* sealCtx;
  EVP_CIPHER_CTX* openCtx;
  unsigned char nonces[kNonceBatch];
  std::size_t noncesUsed = kNonceBatch;
};

HistoryBox::HistoryBox(std::unique_ptr<State> state) : state_(std::move(state)) {}
HistoryBox::HistoryBox(HistoryBox&&) noexcept = default;
HistoryBox& HistoryBox::operator=(HistoryBox&&) noexcept = default;
HistoryBox::~HistoryBox() = default;

HistoryBox::State& HistoryBox::state() const {
  if (!state_) {
    std::fputs("fatal: HistoryBox used after being moved from\n", stderr);
    std::abort();
  }
  return *state_;
}

Bytes HistoryBox::seal(ByteView plaintext, ByteView aad) const {
  State& s = state();
  Bytes sealed(AesGcm::kNonceSize + plaintext.size() + AesGcm::kTagSize);
  unsigned char* nonce = sealed.data();
  unsigned char* out = nonce + AesGcm::kNonceSize;
  unsigned char* tag = out + plaintext.size();
  std::lock_guard lock(s.mu);
  s.takeNonceLocked(nonce);
  // No cipher and no key: the context keeps its key schedule and takes the new nonce (the
  // default GCM nonce length is 12 bytes).
  int written = 0;
  if (EVP_EncryptInit_ex2(s.sealCtx, nullptr, nullptr, nonce, nullptr) != 1 ||
      !updateAll(s.sealCtx, true, aad.data(), aad.size(), nullptr) ||
      !updateAll(s.sealCtx, true, plaintext.data(), plaintext.size(), out) ||
      EVP_EncryptFinal_ex(s.sealCtx, tag, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(s.sealCtx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AesGcm::kTagSize), tag) != 1) {
    historyCipherFatal("seal");
  }
  return sealed;
}

Result<Bytes> HistoryBox::open(ByteView sealed, ByteView aad) const {
  State& s = state();
  if (sealed.size() < AesGcm::kNonceSize + AesGcm::kTagSize) return fail(errDecryptionFailed);
  const std::size_t textSize = sealed.size() - AesGcm::kNonceSize - AesGcm::kTagSize;
  const unsigned char* nonce = sealed.data();
  const unsigned char* text = nonce + AesGcm::kNonceSize;
  // OpenSSL wants a writable tag buffer.
  unsigned char tag[AesGcm::kTagSize];
  std::copy_n(text + textSize, AesGcm::kTagSize, tag);
  Bytes plaintext(textSize);
  std::lock_guard lock(s.mu);
  if (EVP_DecryptInit_ex2(s.openCtx, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(s.openCtx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AesGcm::kTagSize), tag) != 1 ||
      !updateAll(s.openCtx, false, aad.data(), aad.size(), nullptr) ||
      !updateAll(s.openCtx, false, text, textSize, plaintext.data())) {
    historyCipherFatal("open");
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(s.openCtx, plaintext.data() + textSize, &written) != 1) {
    // What was decrypted did not authenticate and must not leak through the buffer.
    wipe(plaintext);
    ERR_clear_error();
    return fail(errDecryptionFailed);
  }
  return plaintext;
}

HistoryBox historyBox(ByteView key) {
  if (key.size() != AesGcm::kKeySize) {
    std::fprintf(stderr, "history box: a %zu-byte key, expected %zu\n", key.size(), AesGcm::kKeySize);
    std::abort();
  }
  return HistoryBox(std::make_unique<HistoryBox::State>(key));
}

Result<AesGcm> pinBox(std::string_view pin, ByteView salt, std::uint32_t iterations) {
  Bytes fullSalt = toBytes(kHistoryPinLabel);
  fullSalt.insert(fullSalt.end(), salt.begin(), salt.end());
  auto derived = pbkdf2Sha256(asBytes(pin), fullSalt, iterations, AesGcm::kKeySize);
  if (!derived) return fail(derived.error());
  SecretBytes key(std::move(*derived));
  return AesGcm::create(key.view());
}

bool validHistoryPin(std::string_view pin) {
  return pin.size() >= 6 && pin.size() <= 12 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool historyKeyProtected(const savedAccount& record) {
  return record.Protected || (record.LocalPIN && !record.LocalPIN->is_null());
}

Result<std::string> wrapHistoryKey(std::string_view account, std::string_view pin, ByteView key,
                                   std::uint32_t iterations) {
  if (pin.empty()) return base64Encode(key, Base64Alphabet::Standard, Base64Padding::Unpadded);
  Bytes salt = randomBytes(kHistoryPinSaltSize);
  auto box = pinBox(pin, salt, iterations);
  if (!box) return fail(box.error());
  Bytes wrapped = salt;
  const Bytes sealed = box->seal(key, asBytes(account));
  wrapped.insert(wrapped.end(), sealed.begin(), sealed.end());
  return base64Encode(wrapped, Base64Alphabet::Standard, Base64Padding::Unpadded);
}

Result<SecretBytes> unlockHistoryKey(std::string_view account, std::string_view pin, savedAccount& record,
                                     std::uint32_t iterations) {
  const bool isProtected = historyKeyProtected(record);
  if (isProtected && !validHistoryPin(pin)) return fail(errPINRequired);

  if (record.HistoryKey.empty()) {
    SecretBytes key(randomBytes(kHistoryKeySize));
    auto stored = wrapHistoryKey(account, isProtected ? pin : std::string_view{}, key.view(), iterations);
    if (!stored) return fail(stored.error());
    record.HistoryKey = std::move(*stored);
    return key;
  }

  auto decoded = base64Decode(record.HistoryKey, Base64Alphabet::Standard, Base64Padding::Unpadded);
  if (!decoded) return fail(errHistoryUnavailable);
  SecretBytes stored(std::move(*decoded));
  if (!isProtected) {
    if (stored.size() != kHistoryKeySize) return fail(errHistoryUnavailable);
    return stored;
  }
  if (stored.size() != kWrappedHistoryKeySize) return fail(errHistoryUnavailable);
  auto box = pinBox(pin, stored.view().first(kHistoryPinSaltSize), iterations);
  if (!box) return fail(box.error());
  auto opened = box->open(stored.view().subspan(kHistoryPinSaltSize), asBytes(account));
  if (!opened) return fail(errHistoryUnavailable);
  SecretBytes key(std::move(*opened));
  if (key.size() != kHistoryKeySize) return fail(errHistoryUnavailable);
  return key;
}

}  // namespace mervik
