// The Client's side of the mobile local PIN: testing it on unlock, setting and removing it, and
// the re-check of the account after the chat server refused its token.

#include <chrono>

#include "core/account/shared_errors.hpp"
#include "core/client/client.hpp"
#include "core/client/history/history_keys.hpp"
#include "core/client/accounts/mobile_pin.hpp"

namespace mervik {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A correct PIN returns the record with its counters cleared but saves nothing: storing it is up
// to the caller. A wrong PIN is counted and saved here, before the error is returned.
Result<boost::json::value> Client::checkMobilePINLocked(const std::string& id, const std::string& pin,
                                                        const savedAccount& record) {
  if (!record.LocalPIN) return fail(errPINRequired);
  auto local = MobilePIN::fromJson(*record.LocalPIN);
  if (!local) return fail(local.error());
  const std::int64_t now = unixSeconds(settings_.now());
  // Tested before the PIN is hashed; an attempt made too early leaves the counters as they are, so
  // it does not lengthen the wait.
  if (!attemptAllowed(AttemptCounters{local->Failures, local->RetryAfter}, now)) return fail(errTooEarly);
  // A PIN of the wrong form is refused without counting as a wrong attempt.
  if (!validPIN(pin)) return fail(errPINRequired);
  auto matches = mobilePINMatches(*local, pin, settings_.pinProofIterations);
  if (!matches) return fail(matches.error());
  if (*matches) {
    local->Failures = 0;
    local->RetryAfter = 0;
    return local->toJson();
  }
  // With 4 failures on record, a wrong PIN makes 5 and sets the retry time to now + 60 seconds.
  const AttemptCounters counted = countWrongAttempt(AttemptCounters{local->Failures, local->RetryAfter}, now);
  local->Failures = counted.failures;
  local->RetryAfter = counted.retryAfter;
  accountStore next = accounts_.store();
  next.Accounts[id] = record;
  next.Accounts[id].LocalPIN = local->toJson();
  // If the count cannot be saved, the caller gets the save error instead of errWrongPIN.
  if (auto saved = accounts_.saveLocked(next); !saved) return fail(saved.error());
  return fail(errWrongPIN);
}

// An empty `newPIN` removes the PIN. The order is check, prepare the history, save the account,
// install the history: a failure before the save leaves the stored PIN in place, though a wrong
// current PIN is still counted.
Result<void> Client::setMobilePINLocked(const std::string& id, const std::string& currentPIN,
                                        const std::string& newPIN, savedAccount record) {
  if (record.Protected || record.Expired) return fail(errReloginRequired);
  if (!newPIN.empty() && !validPIN(newPIN)) return fail(errNewPINFormat);
  if (record.LocalPIN && !record.LocalPIN->is_null()) {
    auto checked = checkMobilePINLocked(id, currentPIN, record);
    if (!checked) return fail(checked.error());
    record.LocalPIN = std::move(*checked);
  }
  // Prepared while `record` still carries the old LocalPIN; the new one is set only below.
  auto prepared = history_.preparePINLocked(id, newPIN, record);
  if (!prepared) return fail(prepared.error());
  if (newPIN.empty()) {
    record.LocalPIN.reset();
  } else {
    auto local = newMobilePIN(newPIN, settings_.pinProofIterations);
    if (!local) return fail(local.error());
    record.LocalPIN = local->toJson();
  }
  accountStore next = accounts_.store();
  next.Accounts[id] = std::move(record);
  if (auto saved = accounts_.saveLocked(next); !saved) {
    // The account still has its old PIN, so the prepared history must not be installed.
    history_.discardLocked(*prepared);
    return fail(saved.error());
  }
  history_.installLocked(std::move(*prepared));
  return {};
}

// The result is an error in every case and tells the caller why the session stopped:
// errReconnectFailed means the website still accepts the token, so the account stays as it is.
Error Client::refreshMobileSessionLocked() {
  // A copy, because the save below replaces the store this id comes from.
  const std::string id = accounts_.store().Active;
  auto found = accounts_.store().Accounts.find(id);
  if (found == accounts_.store().Accounts.end()) return errReloginRequired;
  auto service = accounts_.website();
  if (!service) return service.error();
  auto identity = service->Lookup(ctx_, found->second.Token);
  if (identity) return errReconnectFailed;
  // Only a refused token expires the account; another failure, such as a lost connection, proves
  // nothing about it and is passed on unchanged.
  if (!is(identity.error(), errReloginRequired)) return identity.error();

  accountStore next = accounts_.store();
  if (id == kLegacyAccountID) {
    // A legacy record is dropped, while one with a real id is kept and marked expired, so a new
    // sign-in to that account finds its name and local PIN again.
    next.Accounts.erase(id);
    next.Active.clear();
  } else {
    next.Accounts[id].Expired = true;
  }
  if (auto saved = accounts_.saveLocked(next); !saved) return saved.error();
  history_.closeLocked();
  accounts_.newAuthVersionLocked();
  disconnectLocked();
  return errReloginRequired;
}

}  // namespace mervik
