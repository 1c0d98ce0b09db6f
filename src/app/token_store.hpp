#pragma once
// The host side of the saved accounts: one protected value per website origin in the user's
// store, readable only by the same user.

#include <memory>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/user_store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// Data to protect or unprotect is empty (this includes a stored value of zero length).
extern const Error errEmptySignInKey;  // "Пустой ключ входа"

// Keeps the accounts text of each website origin under the origin's name, sealed with the
// user's data protection. Thread-safe as far as the store and the protection are (the platform
// implementations are); several processes may use one store.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<UserStore> store, std::shared_ptr<DataProtection> protection);

  // The stored text for `name`, or "" when nothing is stored. A value that cannot be opened
  // (damaged, sealed for another user) or has zero length fails.
  [[nodiscard]] Result<std::string> readToken(const std::string& name);
  // Stores `text` sealed under `name`; an empty text removes the value (a missing one is fine).
  [[nodiscard]] Result<void> storeToken(const std::string& name, const std::string& text);
  // Seals (`protect`) or opens `data` for the current user; empty data fails with
  // errEmptySignInKey.
  [[nodiscard]] Result<Bytes> protectUserData(ByteView data, bool protect);

 private:
  std::shared_ptr<UserStore> store_;
  std::shared_ptr<DataProtection> protection_;
};

}  // namespace mervik
