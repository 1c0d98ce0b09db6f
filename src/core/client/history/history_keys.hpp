#pragma once
// The history key of a saved account: 32 random bytes that encrypt its local history, kept in
// the account record either raw or wrapped under the account PIN, and the ciphers built on it.
// All functions here are pure and safe to call from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/accounts/accounts.hpp"
#include "util/bytes.hpp"
#include "util/crypto/aes_gcm.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

// "Локальная история недоступна": the history cannot be opened, read or unlocked.
extern const Error errHistoryUnavailable;

inline constexpr std::size_t kHistoryKeySize = 32;
inline constexpr std::size_t kHistoryPinSaltSize = 16;
// salt ‖ nonce ‖ encrypted key ‖ tag.
inline constexpr std::size_t kWrappedHistoryKeySize = kHistoryPinSaltSize + AesGcm::kNonceSize + kHistoryKeySize + AesGcm::kTagSize;
inline constexpr std::uint32_t kHistoryPinIterations = 600'000;
// Prefixed to the PIN salt in the PBKDF2 salt; 22 ASCII bytes, never to change.
inline constexpr std::string_view kHistoryPinLabel = "Mervik history PIN v1:";
static_assert(kHistoryPinLabel.size() == 22);

// AES-256-GCM for history values: the same sealed form as AesGcm::seal and AesGcm::open
// (random 12-byte nonce ‖ ciphertext ‖ 16-byte tag, so either opens what the other sealed), made
// for many small values under one key. The cipher is fetched once per process and the box keeps
// its keyed cipher contexts, so a value costs a nonce set-up rather than a cipher look-up and a
// key expansion. The key lives only inside those contexts (cleansed when the box ends). Calls
// on one box may come from several threads; they take turns. Move-only; a moved-from box may
// only be destroyed or assigned to.
class HistoryBox {
 public:
  HistoryBox(HistoryBox&&) noexcept;
  HistoryBox& operator=(HistoryBox&&) noexcept;
  HistoryBox(const HistoryBox&) = delete;
  HistoryBox& operator=(const HistoryBox&) = delete;
  ~HistoryBox();

  // random nonce ‖ ciphertext ‖ tag of `plaintext`, authenticating `aad` as well.
  Bytes seal(ByteView plaintext, ByteView aad) const;
  // The plaintext of a sealed value; errDecryptionFailed when it is shorter than nonce and tag,
  // was altered, or was sealed under another key or another `aad`.
  [[nodiscard]] Result<Bytes> open(ByteView sealed, ByteView aad) const;

 private:
  friend HistoryBox historyBox(ByteView key);
  struct State;
  explicit HistoryBox(std::unique_ptr<State> state);
  State& state() const;
  std::unique_ptr<State> state_;
};

// The cipher of history values under a 32-byte key. Any other size is a programming error
// and stops the process.
HistoryBox historyBox(ByteView key);

// The cipher that wraps the history key under `pin`, with `salt` (16 bytes) as the PIN salt.
// `iterations` exists for tests only; real use keeps the default. The derived key is wiped.
[[nodiscard]] Result<AesGcm> pinBox(std::string_view pin, ByteView salt, std::uint32_t iterations = kHistoryPinIterations);

// True when `pin` is 6 to 12 ASCII digits.
bool validHistoryPin(std::string_view pin);

// True when the account's history key is stored wrapped under a PIN.
bool historyKeyProtected(const savedAccount& record);

// The stored text of `key` for account `account`: unpadded standard Base64 of the raw key when
// `pin` is empty, else of the 76-byte form wrapped under `pin` with `account` as associated data.
[[nodiscard]] Result<std::string> wrapHistoryKey(std::string_view account, std::string_view pin, ByteView key,
                                                 std::uint32_t iterations = kHistoryPinIterations);

// The history key of `record` (the saved account `account`). A protected account needs a valid
// PIN (errPINRequired otherwise, checked before anything is decoded); a stored key that does not
// decode or open gives errHistoryUnavailable. A record without a key gets a new one, wrapped as
// the account requires and written into `record` (the caller saves it).
[[nodiscard]] Result<SecretBytes> unlockHistoryKey(std::string_view account, std::string_view pin, savedAccount& record,
                                                   std::uint32_t iterations = kHistoryPinIterations);

}  // namespace mervik
