/*
 * Moves sign-in texts between their plain form and the sealed form kept in the user's store.
 * Reading and writing both pass through protectUserData, so the two directions share its refusal
 * of empty data.
 */
#include "app/token_store.hpp"

namespace mervik {

const Error errEmptySignInKey("Пустой ключ входа");

TokenStore::TokenStore(std::shared_ptr<UserStore> store, std::shared_ptr<DataProtection> protection)
    : store_(std::move(store)), protection_(std::move(protection)) {}

Result<std::string> TokenStore::readToken(const std::string& name) {
  auto stored = store_->read(name);
  if (!stored) return fail(stored.error());
  // Nothing stored has to return before the unsealing, which would turn it into errEmptySignInKey.
  // A stored value of zero length does go on and fails there.
  if (!stored->has_value()) return std::string();
  auto plain = protectUserData(**stored, false);
  if (!plain) return fail(plain.error());
  return toText(*plain);
}

Result<void> TokenStore::storeToken(const std::string& name, const std::string& text) {
  // An empty text cannot be sealed, so it is handled first as a removal; readToken then gives ""
  // again.
  if (text.empty()) return store_->remove(name);
  auto sealed = protectUserData(asBytes(text), true);
  if (!sealed) return fail(sealed.error());
  return store_->write(name, *sealed);
}

Result<Bytes> TokenStore::protectUserData(ByteView data, bool protect) {
  if (data.empty()) return fail(errEmptySignInKey);
  return protect ? protection_->protect(data) : protection_->unprotect(data);
}

}  // namespace mervik
