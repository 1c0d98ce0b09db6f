// A saved-accounts entry (the text the protected account store holds) on any bytes: reading it
// never crashes, writing what was read and reading that again gives the same accounts (for UTF-8
// text; doubles in the mobile PIN record may move by an ulp), and each
// account's stored history key either unlocks to 32 bytes or is refused as unavailable (or as
// needing the PIN), never misread. A record without a key gets a fresh one that unlocks again.

#include <algorithm>
#include <cmath>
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

// Equal JSON, but for doubles within a few units in the last place: Boost.JSON 1.81 reads
// decimal numbers without exact rounding, so a written double may come back one ulp off.
bool nearlyEqual(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_object() && b.is_object()) {
    const auto &o = a.get_object(), &p = b.get_object();
    if (o.size() != p.size()) return false;
    for (const auto& member : o) {
      const auto* other = p.if_contains(member.key());
      if (other == nullptr || !nearlyEqual(member.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!nearlyEqual(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool sameStore(const mervik::accountStore& a, const mervik::accountStore& b) {
  if (a.Active != b.Active || a.Accounts.size() != b.Accounts.size()) return false;
  for (const auto& [id, record] : a.Accounts) {
    auto other = b.Accounts.find(id);
    if (other == b.Accounts.end()) return false;
    mervik::savedAccount x = record, y = other->second;
    if (x.LocalPIN.has_value() != y.LocalPIN.has_value()) return false;
    if (x.LocalPIN && !nearlyEqual(*x.LocalPIN, *y.LocalPIN)) return false;
    x.LocalPIN.reset();
    y.LocalPIN.reset();
    if (!(x == y)) return false;
  }
  return true;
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
  if (mervik::validUtf8(text)) check(sameStore(again, store));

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
