// A saved-accounts entry (the text the protected account store holds) on any bytes: reading it
// never crashes, writing what was read and reading that again gives the same accounts (for UTF-8
// text), and each
// account's stored history key either unlocks to 32 bytes or is refused as unavailable (or as
// needing the PIN), never misread. A record without a key gets a fresh one that unlocks again.

#include <cstdlib>
#include <string>

#include "core/account/shared_errors.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/history/history_keys.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One PBKDF2 round: the fuzzer explores the format, not the key stretching.
constexpr std::uint32_t kIterations = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mervik::accountStore store = mervik::restoreAccounts(text);
  const std::string written = mervik::accountStoreJson(store);
  const mervik::accountStore again = mervik::restoreAccounts(written);
  // JSON texts are UTF-8: a bare old token with other bytes cannot survive being written as
  // JSON (no real token has them); everything else read comes back the same.
  if (mervik::validUtf8(text)) {
    check(again == store);
    check(mervik::accountStoreJson(again) == written);
  }

  std::size_t tried = 0;
  for (const auto& [id, record] : store.Accounts) {
    if (++tried > 4) break;
    for (const std::string_view pin : {std::string_view(), std::string_view("123456")}) {
      mervik::savedAccount copy = record;
      const bool hadKey = !copy.HistoryKey.empty();
      auto key = mervik::unlockHistoryKey(id, pin, copy, kIterations);
      if (key) {
        check(key->size() == mervik::kHistoryKeySize);
        if (!hadKey) {
          check(!copy.HistoryKey.empty());
          auto reopened = mervik::unlockHistoryKey(id, pin, copy, kIterations);
          check(reopened && reopened->view().size() == key->size() &&
                std::equal(key->view().begin(), key->view().end(), reopened->view().begin()));
        }
      } else {
        check(mervik::is(key.error(), mervik::errHistoryUnavailable) || mervik::is(key.error(), mervik::errPINRequired));
      }
    }
  }
  return 0;
}
