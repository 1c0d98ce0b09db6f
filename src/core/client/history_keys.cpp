/*
 * Creates, wraps and unwraps the history key, kept as unpadded base64 text in an account record,
 * and builds the AES-GCM boxes. unlockHistoryKey makes a key when the record has none; otherwise
 * it decodes the stored one and, for a protected record, opens it with a box derived from the PIN.
 * wrapHistoryKey writes the text unlockHistoryKey reads, so both must agree on layout, PIN label
 * and iteration count.
 */
#include "core/client/history_keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/account/shared_errors.hpp"
#include "util/base64.hpp"
#include "util/crypto/kdf.hpp"
#include "util/random.hpp"

namespace mervik {

const Error errHistoryUnavailable("Локальная история недоступна");

// A key that AesGcm rejects ends the process, so callers must pass one of valid length.
AesGcm historyBox(ByteView key) {
  auto box = AesGcm::create(key);
  if (!box) {
    std::fprintf(stderr, "history box: %s\n", box.error().text().c_str());
    std::abort();
  }
  return std::move(*box);
}

// The label goes before the salt in the PBKDF2 input; changing it or the iterations yields another
// key, and earlier wraps no longer open.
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

// A LocalPIN holding JSON null counts as unset.
bool historyKeyProtected(const savedAccount& record) {
  return record.Protected || (record.LocalPIN && !record.LocalPIN->is_null());
}

Result<std::string> wrapHistoryKey(std::string_view account, std::string_view pin, ByteView key,
                                   std::uint32_t iterations) {
  if (pin.empty()) return base64Encode(key, Base64Alphabet::Standard, Base64Padding::Unpadded);
  Bytes salt = randomBytes(kHistoryPinSaltSize);
  auto box = pinBox(pin, salt, iterations);
  if (!box) return fail(box.error());
  // Layout is salt ‖ sealed key; the salt stays readable because unlocking needs it to derive the
  // box.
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
    // Only the in-memory record changes here; the caller has to save it, or the new key is lost.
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
  // The account is associated data, so a wrap made for another account fails here just as a wrong
  // PIN does.
  auto opened = box->open(stored.view().subspan(kHistoryPinSaltSize), asBytes(account));
  if (!opened) return fail(errHistoryUnavailable);
  SecretBytes key(std::move(*opened));
  if (key.size() != kHistoryKeySize) return fail(errHistoryUnavailable);
  return key;
}

}  // namespace mervik
