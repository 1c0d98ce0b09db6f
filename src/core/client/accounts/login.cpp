// Signing in (in the browser or by e-mail) and signing out of the active account. At most one
// sign-in runs per client (ClientAccounts keeps it), and starting another cancels it.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_info.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/accounts/browser_login.hpp"
#include "core/client/client.hpp"
#include "util/log.hpp"

namespace mervik {

const Error errLoginCancelled("Вход отменён");

namespace {

constexpr std::chrono::minutes kLoginTimeLimit{5};

// One error for several failures: their texts line by line; `is` sees the first one.
Error joinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& err : errors) {
    if (!text.empty()) text += '\n';
    text += err.text();
  }
  return Error(std::move(text), errors.front());
}

}  // namespace

void Client::CancelLogin() {
  std::lock_guard lock(mu_);
  accounts_.cancelLoginLocked();
}

Result<std::string> Client::Login() {
  auto service = accounts_.website();
  if (!service) return fail(service.error());

  Context ctx = ctx_.withTimeout(kLoginTimeLimit);
  bool choose = false;
  {
    std::lock_guard lock(mu_);
    choose = !accounts_.store().Accounts.empty();
    accounts_.beginLoginLocked(ctx);
  }
  CancelOnExit cancelOnExit(ctx);

  // With accounts saved, the website offers to pick one of them instead of typing a password.
  auto open = [&](const std::string& address) {
    if (platform_.OpenURL) platform_.OpenURL(choose ? address + "&choose=1" : address);
  };
  auto exchange = [&](const Context& exchangeCtx, const std::string& code, const std::string& verifier,
                      std::uint16_t port) { return service->Exchange(exchangeCtx, code, verifier, port); };
  auto token = browserLogin(ctx, service->AuthOrigin(), open, exchange);
  return rememberLogin(ctx, *service, std::move(token));
}

Result<EmailStep> Client::EmailLogin(const EmailRequest& request) {
  auto service = accounts_.website();
  if (!service) return fail(service.error());

  Context ctx = ctx_.withCancel();
  {
    std::lock_guard lock(mu_);
    accounts_.beginLoginLocked(ctx);
  }
  CancelOnExit cancelOnExit(ctx);

  auto response = service->EmailLogin(ctx, request);
  if (response && !response->Token.empty()) {
    auto id = rememberLogin(ctx, *service, response->Token);
    if (!id) return fail(id.error());
    EmailStep step;
    step.ID = *id;
    return step;
  }

  std::lock_guard lock(mu_);
  // Whatever the website said, a step that was cancelled meanwhile must not go on.
  if (ctx.done()) return fail(errLoginCancelled);
  accounts_.endLoginLocked();
  if (!response) return fail(response.error());
  EmailStep step;
  step.Ticket = response->Ticket;
  step.TOTPRequired = response->TOTPRequired;
  step.Sent = response->Sent;
  return step;
}

Result<std::string> Client::rememberLogin(const Context& ctx, const Service& service, Result<std::string> token) {
  std::optional<Identity> identity;
  std::optional<Error> failure;
  if (token) {
    auto found = service.Lookup(ctx, *token);
    if (found) {
      identity = std::move(*found);
    } else {
      failure = found.error();
    }
  } else {
    failure = token.error();
  }

  std::lock_guard lock(mu_);
  // A cancelled sign-in fails the same way whether its wait, exchange or lookup noticed it.
  if (ctx.done()) return fail(errLoginCancelled);
  accounts_.endLoginLocked();
  if (failure) return fail(*failure);

  struct KeepActiveClaim {
    Client& client;
    ~KeepActiveClaim() { client.accounts_.keepWindowAccountLocked(); }
  } keepActiveClaim{*this};

  AccountWindow* window = platform_.Window.get();
  const std::string& subject = identity->Subject;
  if (auto held = AccountWindow::hold(window, subject); !held) return fail(held.error());
  if (auto reloaded = accounts_.reloadLocked(); !reloaded) return fail(reloaded.error());
  accountStore next = accounts_.store();

  if (auto legacy = next.Accounts.find(kLegacyAccountID); legacy != next.Accounts.end()) {
    if (auto held = AccountWindow::hold(window, kLegacyAccountID); !held) return fail(held.error());
    auto legacyIdentity = service.Lookup(ctx, legacy->second.Token);
    if (!legacyIdentity && !is(legacyIdentity.error(), errReloginRequired)) return fail(legacyIdentity.error());
    savedAccount legacyRecord = std::move(legacy->second);
    next.Accounts.erase(legacy);
    std::string realId;
    if (legacyIdentity) {
      realId = legacyIdentity->Subject;
      legacyRecord.Name = legacyIdentity->Email;
      next.Accounts[realId] = std::move(legacyRecord);
    }
    if (next.Active == kLegacyAccountID) next.Active = realId;
  }

  savedAccount record = next.Accounts[subject];
  if (record.Name.empty()) record.Name = identity->Email;
  const bool mobile = platform_.Device == kMobileDevice;
  const bool wasExpired = record.Expired;
  if (!record.Protected || mobile) {
    record.Token = *token;
    record.Protected = false;
  } else {
    // The stored token stays the account's credential; the website learns of the new sign-in.
    auto renewed = service.PIN(ctx, record.Token, PINFields{{"action", "renew"}, {"fresh", *token}});
    if (!renewed) return fail(renewed.error());
  }
  record.Expired = false;
  const bool localPIN = record.LocalPIN && !record.LocalPIN->is_null();
  next.Accounts[subject] = std::move(record);
  if (auto saved = accounts_.saveLocked(next); !saved) return fail(saved.error());

  // On a mobile host an expired active account must be unlocked with its local PIN again.
  if (mobile && subject == accounts_.store().Active && wasExpired && localPIN) {
    accounts_.setAccess({});
    accounts_.setLocked(true);
    accounts_.newAuthVersionLocked();
    disconnectLocked();
    history_.closeLocked();
  }
  return subject;
}

Result<void> Client::Logout() {
  auto service = accounts_.website();
  if (!service) return fail(service.error());

  std::vector<Error> failures;
  std::string credential;
  LogoutPaths paths;
  {
    std::lock_guard lock(mu_);
    if (accounts_.locked()) return fail(errPINRequired);
    accounts_.cancelLoginLocked();

    const savedAccount* active = accounts_.activeRecord();
    const savedAccount record = active != nullptr ? *active : savedAccount{};
    credential = accounts_.credential();
    paths = logoutPathsLocked(record);

    accountStore next = accounts_.store();
    next.Accounts.erase(next.Active);
    next.Active.clear();
    if (auto saved = accounts_.saveLocked(next); !saved) return fail(saved.error());

    accounts_.newAuthVersionLocked();
    accounts_.setAccess({});
    disconnectLocked();
    history_.closeLocked();  // the file must be closed before it is deleted

    std::error_code ec;
    if (paths.historyFile) {
      // remove() reports no error for a file that is not there.
      if (std::filesystem::remove(*paths.historyFile, ec); ec) {
        logf("Deleting the local history %s failed: %s", paths.historyFile->c_str(), ec.message().c_str());
        failures.emplace_back("Не удалось удалить локальную историю");
      }
    }
    AccountWindow::Close(platform_.Window.get());
  }

  if (paths.attachmentDir) {
    // Outside the client lock: transfers of the ended file session may still hold the folder
    // for reading, and they may need the client lock to finish.
    std::unique_lock writing(attachmentDirLock());
    std::error_code ec;
    if (std::filesystem::remove_all(*paths.attachmentDir, ec); ec) {
      logf("Deleting the attachment folder %s failed: %s", paths.attachmentDir->c_str(), ec.message().c_str());
      failures.emplace_back("Не удалось удалить сохранённые вложения");
    }
  }

  if (!credential.empty()) {
    if (auto ended = service->Logout(ctx_, credential); !ended) failures.push_back(ended.error());
  }
  if (!failures.empty()) return fail(joinErrors(failures));
  return {};
}

}  // namespace mervik
