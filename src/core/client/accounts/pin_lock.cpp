// The PIN lock of protected accounts: switching the active account (with its unlock online or
// offline), the re-check of an account's protection after a refusal, PIN changes, and the
// website account operations that need the unlocked credential.

#include <chrono>
#include <optional>

#include "core/account/pin_proof.hpp"
#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/client.hpp"
#include "core/client/history/history_keys.hpp"
#include "util/log.hpp"

namespace mervik {

// Checks PINs and moves account state between the website, the saved store and the history, with
// the client lock held for the whole of a switch or PIN change. A switch tests the PIN first
// (against the mobile record, the wrapped history key or the website), then saves the store, and
// only then replaces the connection, history key, access token and lock flag. An offline unlock
// leaves a proof that Connect later trades for an access token. A relogin refusal from the website
// leads to a fresh look at the account's protection, whose result is saved and returned as an
// error naming the next step. Session and two-factor calls take the lock just to copy the
// credential.
const Error errNewPINFormat("Введите от 6 до 12 цифр");
const Error errGuardChanged("Защита аккаунта изменилась. Выберите аккаунт ещё раз");
const Error errReconnectFailed("Не удалось восстановить соединение с сервером");

namespace {

// Other windows hold the counters file only for a read and a write.
constexpr std::chrono::seconds kAttemptsLockWait{2};

// Whole seconds, the unit of `retryAfter`; the fraction is dropped, so 100.9 s becomes 100.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The saved record carries its own copy of the counters, which SwitchAccount merges with the
// shared file through strictest().
AttemptCounters recordCounters(const savedAccount& record) {
  return AttemptCounters{record.OfflineFailures, record.OfflineRetryAfter};
}

}  // namespace

// Works on a copy of the record and returns early on each failure, so a refused PIN leaves the
// active account, connection and history key in place. The exception is an online relogin refusal,
// where refreshGuardLocked may lock and disconnect the active account.
Result<void> Client::SwitchAccount(const std::string& id, const std::string& pin) {
  std::lock_guard lock(mu_);
  // The window keeps its claim only on the account that is active when this ends.
  struct KeepActiveClaim {
    Client& client;
    // Declared after the lock guard, so this destructor runs before the mutex is released, on
    // early returns too.
    ~KeepActiveClaim() { client.accounts_.keepWindowAccountLocked(); }
  } keepActiveClaim{*this};

  if (auto held = AccountWindow::hold(platform_.Window.get(), id); !held) return fail(held.error());
  // The lookup below must see the reloaded store, as the whole store is written back later and a
  // stale copy would be saved over newer data.
  if (auto reloaded = accounts_.reloadLocked(); !reloaded) return fail(reloaded.error());
  savedAccount record;
  if (!id.empty()) {
    auto found = accounts_.store().Accounts.find(id);
    if (found == accounts_.store().Accounts.end()) return fail(errAccountNotFound);
    record = found->second;
  }
  const bool mobile = platform_.Device == kMobileDevice;
  // Website protection is not unlocked with a PIN on mobile; such an account needs a new sign-in.
  if (mobile && !id.empty() && (record.Protected || record.Expired)) return fail(errReloginRequired);
  // Choosing the account that is already active and unlocked succeeds without looking at the PIN
  // and keeps the connection.
  if (id == accounts_.store().Active && !accounts_.locked()) return {};

  // The "_legacy" account has no history key of its own to check the PIN against.
  const bool offline = !mobile && record.Protected && !record.Expired && !record.HistoryKey.empty() &&
                       !platform_.HistoryDir.empty() && id != kLegacyAccountID;
  const bool localPIN = mobile && record.LocalPIN && !record.LocalPIN->is_null();
  const std::int64_t now = unixSeconds(settings_.now());
  std::optional<OfflineAttempts> attempts;  // set in offline mode
  std::string attemptsKey;
  // Stays empty after an offline unlock; Connect then gets the token with the pending proof.
  std::string access;

  if (localPIN) {
    auto checked = checkMobilePINLocked(id, pin, record);
    if (!checked) return fail(checked.error());
    // The checked value, with its counters reset, reaches the store when the record is saved
    // below.
    record.LocalPIN = std::move(*checked);
  } else if (record.Protected) {
    // A malformed PIN is refused before any test, so it does not count as a wrong attempt.
    if (!validPIN(pin)) return fail(errPINRequired);
    if (offline) {
      auto opened = accounts_.offlineAttemptsLocked();
      if (!opened) return fail(opened.error());
      attempts = std::move(*opened);
      // Accounts are kept per website; without one the id alone names the account.
      auto service = accounts_.website();
      attemptsKey = offlineAttemptsKey(service ? service->Origin : std::string(), id);
      auto shared = attempts->read(attemptsKey);
      if (!shared) return fail(shared.error());
      // The stricter of the two copies decides, so losing or resetting one of them does not
      // shorten the wait. An attempt refused here is not counted.
      if (!attemptAllowed(strictest(*shared, recordCounters(record)), now)) return fail(errTooEarly);
    } else {
      auto service = accounts_.website();
      if (!service) return fail(service.error());
      auto proof = pinProof(record.Token, pin, settings_.pinProofIterations);
      if (!proof) return fail(proof.error());
      auto unlocked = service->PIN(ctx_, record.Token, PINFields{{"action", "unlock"}, {"proof", *proof}});
      if (!unlocked) {
        // The website no longer accepts the token as it stands, so the protection state is re-read
        // and its verdict returned instead of the plain refusal.
        if (is(unlocked.error(), errReloginRequired)) return fail(refreshGuardLocked(id));
        return fail(unlocked.error());
      }
      access = unlocked->Token;
    }
  }

  std::optional<SecretBytes> key;
  std::string pendingProof;
  // The conditions for `offline` include all of these, so an offline switch always enters this
  // block. That matters because unwrapping the history key is its PIN test.
  if (!id.empty() && id != kLegacyAccountID && !platform_.HistoryDir.empty()) {
    auto unlocked = unlockHistoryKey(id, pin, record, settings_.historyPinIterations);
    if (!unlocked) {
      if (!offline) return fail(unlocked.error());
      // The merge is repeated on the counters read under the file lock, since another window may
      // have counted a failure after the read above. With 4 shared failures and 3 in the record,
      // the result is 5 failures and a wait of 60 s; the 11th would give 3840 s and is cut to 3600
      // s.
      auto counted = attempts->update(ctx_.withTimeout(kAttemptsLockWait), attemptsKey, [&](AttemptCounters shared) {
        return countWrongAttempt(strictest(shared, recordCounters(record)), now);
      });
      if (!counted) return fail(counted.error());
      // Copies the new count into the saved record too, so both copies hold the wait before the
      // error is returned.
      accountStore next = accounts_.store();
      next.Accounts[id].OfflineFailures = counted->failures;
      next.Accounts[id].OfflineRetryAfter = counted->retryAfter;
      if (auto saved = accounts_.saveLocked(next); !saved) return fail(saved.error());
      return fail(errWrongPIN);
    }
    key = std::move(*unlocked);
    if (offline) {
      // Proves the PIN to the website at the next connection, with nothing of the PIN kept.
      auto proof = pinProof(record.Token, pin, settings_.pinProofIterations);
      if (!proof) return fail(proof.error());
      pendingProof = std::move(*proof);
    }
  }

  accountStore next = accounts_.store();
  if (!id.empty()) {
    record.OfflineFailures = 0;
    record.OfflineRetryAfter = 0;
    next.Accounts[id] = record;
  }
  next.Active = id;
  // The last step that can fail the switch. The running state below is touched only after the
  // store is saved, so the saved and live active account agree.
  if (auto saved = accounts_.saveLocked(next); !saved) return fail(saved.error());
  if (attempts) {
    auto reset = attempts->update(ctx_.withTimeout(kAttemptsLockWait), attemptsKey,
                                  [](AttemptCounters) { return AttemptCounters{}; });
    if (!reset) {
      // The saved record is reset already; the stale shared entry only adds a wait.
      logf("Resetting the PIN attempt counters failed: %s", reset.error().text().c_str());
    }
  }

  accounts_.cancelLoginLocked();
  // A Connect still dialling with the previous credential compares this version before installing
  // its connection and gives up when it differs.
  accounts_.newAuthVersionLocked();
  disconnectLocked();
  // Replaces the previous account's key and proof; both are empty when the new account has no
  // history key to open.
  history_.unlockOfflineLocked(std::move(key), std::move(pendingProof));
  accounts_.setAccess(std::move(access));
  accounts_.setLocked(false);
  return {};
}

// Edits a copy of the store, saves it, and then brings the running client in line if the account
// is active. Website errors other than a relogin refusal return before anything is saved.
Error Client::refreshGuardLocked(const std::string& id) {
  // The window keeps its claim only on the account that is active when this ends.
  struct KeepActiveClaim {
    Client& client;
    ~KeepActiveClaim() { client.accounts_.keepWindowAccountLocked(); }
  } keepActiveClaim{*this};
  accountStore next = accounts_.store();
  auto found = next.Accounts.find(id);
  if (found == next.Accounts.end()) return errAccountNotFound;
  savedAccount& record = found->second;
  auto service = accounts_.website();
  if (!service) return service.error();

  auto status = service->PIN(ctx_, record.Token, PINFields{{"action", "status"}});
  if (!status) return status.error();
  if (status->Protected) {
    record.Expired = status->Expired;
  } else {
    // An unprotected status does not tell whether the token is still valid, so a lookup decides.
    // Success on an account saved as protected means the PIN was removed, and ends in
    // errGuardChanged below.
    auto identity = service->Lookup(ctx_, record.Token);
    // The website still knows the token and nothing about the protection changed: the trouble
    // lies with the chat server or the network.
    if (identity && !record.Protected) return errReconnectFailed;
    if (!identity && !is(identity.error(), errReloginRequired)) return identity.error();
    record.Expired = !identity;
  }
  record.Protected = status->Protected;
  // Copied out because `record` refers into `next`, and the erase below would leave it dangling.
  const bool expired = record.Expired;
  const bool isProtected = record.Protected;

  if (expired && id == kLegacyAccountID) {
    next.Accounts.erase(found);
    if (next.Active == id) next.Active.clear();
  }
  // Compared with the current store before the save, as `next.Active` may just have been cleared.
  const bool active = id == accounts_.store().Active;
  if (auto saved = accounts_.saveLocked(next); !saved) return saved.error();
  if (active) {
    history_.closeLocked();
    accounts_.setAccess({});
    accounts_.setLocked(isProtected);
    accounts_.newAuthVersionLocked();
    disconnectLocked();
  }
  // Expiry comes first: an account both expired and protected needs a sign-in, and a PIN would not
  // help.
  if (expired) return errReloginRequired;
  if (isProtected) return errPINRequired;
  return errGuardChanged;
}

// Builds one website request from the two PINs: "enable" for a first PIN, "change" for a new one
// on a protected account, "disable" for an empty new one. The website, the history key and the
// saved record are changed in that order.
Result<void> Client::SetAccountPIN(const std::string& id, const std::string& currentPIN, const std::string& newPIN) {
  std::lock_guard lock(mu_);
  auto found = accounts_.store().Accounts.find(id);
  if (accounts_.locked() || id.empty() || id != accounts_.store().Active || found == accounts_.store().Accounts.end()) {
    return fail(errPINRequired);
  }
  // A copy, so the store stays unchanged until the website has agreed.
  savedAccount record = found->second;
  if (platform_.Device == kMobileDevice) return setMobilePINLocked(id, currentPIN, newPIN, std::move(record));

  PINFields fields{{"action", "enable"}};
  if (record.Protected) {
    if (!validPIN(currentPIN)) return fail(errPINRequired);
    auto proof = pinProof(record.Token, currentPIN, settings_.pinProofIterations);
    if (!proof) return fail(proof.error());
    fields["action"] = "change";
    fields["proof"] = std::move(*proof);
  }
  if (newPIN.empty()) {
    // Removing a PIN that does not exist succeeds without a request.
    if (!record.Protected) return {};
    fields["action"] = "disable";
  } else {
    if (!validPIN(newPIN)) return fail(errNewPINFormat);
    auto proof = pinProof(record.Token, newPIN, settings_.pinProofIterations);
    if (!proof) return fail(proof.error());
    fields["new"] = std::move(*proof);
  }

  auto service = accounts_.website();
  if (!service) return fail(service.error());
  // The key is rewrapped before the website hears of the new PIN, and installed only after it
  // agreed, so a refusal leaves the history as it was.
  auto prepared = history_.preparePINLocked(id, newPIN, record);
  if (!prepared) return fail(prepared.error());
  auto changed = service->PIN(ctx_, record.Token, fields);
  if (!changed) {
    history_.discardLocked(*prepared);
    return fail(changed.error());
  }

  history_.installLocked(std::move(*prepared));
  history_.clearPendingProofLocked();
  // The answer to the PIN change carries a token, which becomes the access token for later
  // requests.
  accounts_.setAccess(changed->Token);
  record.Protected = !newPIN.empty();
  accountStore next = accounts_.store();
  next.Accounts[id] = std::move(record);
  if (auto saved = accounts_.saveLocked(next); !saved) {
    // The website has already switched to the new PIN, so the new state is handed over as unsaved
    // instead of being dropped with the error.
    accounts_.keepUnsavedLocked(std::move(next));
    return fail(saved.error());
  }
  return {};
}

// Returns a copy of the credential, so callers make their website request after the lock is
// released. A locked client is reported before a wrong or missing account.
Result<std::string> Client::securityToken(const std::string& id) {
  std::lock_guard lock(mu_);
  if (accounts_.locked()) return fail(errPINRequired);
  if (id.empty() || id != accounts_.store().Active || accounts_.activeRecord() == nullptr) {
    return fail(errReloginRequired);
  }
  std::string credential = accounts_.credential();
  if (credential.empty()) return fail(errReloginRequired);
  return credential;
}

// An expired credential is simply returned as the website's error here; the protection state is
// not re-read as it is in SwitchAccount.
Result<std::vector<Session>> Client::AccountSessions(const std::string& id) {
  auto credential = securityToken(id);
  if (!credential) return fail(credential.error());
  auto service = accounts_.website();
  if (!service) return fail(service.error());
  return service->Sessions(ctx_, *credential);
}

Result<void> Client::RevokeSession(const std::string& id, const std::string& sessionID) {
  auto credential = securityToken(id);
  if (!credential) return fail(credential.error());
  auto service = accounts_.website();
  if (!service) return fail(service.error());
  return service->RevokeSession(ctx_, *credential, sessionID);
}

Result<TOTPResult> Client::AccountTOTP(const std::string& id, const std::string& action, const std::string& value) {
  auto credential = securityToken(id);
  if (!credential) return fail(credential.error());
  auto service = accounts_.website();
  if (!service) return fail(service.error());
  return service->TOTP(ctx_, *credential, action, value);
}

}  // namespace mervik
