#pragma once
// The website side of the service: accounts with passwords and two-factor settings, sign-in
// sessions with their tokens (and PIN-unlocked access tokens), e-mail sign-in steps, the browser
// sign-in page and its one-time codes, and the desktop API under "/api/desktop/" that the
// client's account package calls. E-mail is never sent: codes go to the MailOutbox.
// Thread-safe; one lock guards all of it, and hooks run after it is released.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/clock.hpp"
#include "net/web_listener.hpp"
#include "devserver/site/mail_outbox.hpp"
#include "devserver/store/record_store.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

struct SiteAccount {
  std::string id;     // the subject: 24 lower-case hexadecimal digits
  std::string email;  // lower case
  std::string passwordSalt;  // hex
  std::string passwordHash;  // hex, PBKDF2-HMAC-SHA-256
  std::int64_t created = 0;  // Unix seconds

  bool totpEnabled = false;
  std::string totpSecret;          // Base32
  std::int64_t totpLastStep = -1;  // a code is accepted once: later codes must be of a later step
  std::vector<std::string> recoveryHashes;  // SHA-256 hex of the unused recovery codes
  std::string backupEmail;                  // confirmed backup address
  int totpFailures = 0;
  std::int64_t totpRetryAfter = 0;

  // A two-factor setup in progress: the confirmed address and the secret not yet enabled.
  std::string setupEmail;
  std::string setupSecret;
  std::vector<std::string> setupRecoveryHashes;
  std::int64_t setupStarted = 0;
};

struct SiteSession {
  std::string id;
  std::string accountId;
  std::string tokenHash;  // SHA-256 hex of the sign-in token
  std::string device;
  std::string ip;
  std::int64_t created = 0;   // Unix seconds
  std::int64_t lastUsed = 0;  // Unix seconds
  std::int64_t expires = 0;   // Unix seconds
  std::string pinProof;       // empty: the session is not PIN-protected
  std::map<std::string, std::int64_t> accessTokens;  // SHA-256 hex → expiry (Unix seconds)
  int pinFailures = 0;
  std::int64_t pinRetryAfter = 0;
};

// Who a chat handshake credential belongs to.
struct SessionIdentity {
  std::string sessionId;
  std::string accountId;
  std::string email;
};

// A new sign-in, for the service account's notice in the chat.
struct SignInEvent {
  std::string accountId;
  std::string sessionId;
  std::string device;
  std::string ip;
  std::int64_t time = 0;  // Unix milliseconds
};

class Website {
 public:
  static constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;
  static constexpr std::int64_t kAccessLifetime = 24 * 3600;
  static constexpr std::int64_t kCodeLifetime = 5 * 60;     // e-mail codes
  static constexpr std::int64_t kTicketLifetime = 15 * 60;  // steps of one sign-in
  static constexpr std::int64_t kSetupLifetime = 10 * 60;   // from two-factor setup to enabling
  static constexpr std::int64_t kResendDelay = 60;          // between two codes to one address
  static constexpr std::int64_t kBrowserCodeLifetime = 5 * 60;

  // `store`, `clock` and `mail` must outlive the website.
  Website(RecordStore& store, Clock& clock, MailOutbox& mail);

  // Reads the accounts, sessions and browsers kept in the store.
  [[nodiscard]] Result<void> load();
  // Forgets everything (the store is cleared by its owner).
  void reset();
  // The origin requests with a body must come from ("http://127.0.0.1:port").
  void setOrigin(std::string origin);

  // GET and POST under "/api/desktop/".
  WebResponse handleApi(const WebRequest& request);
  // The browser sign-in page "/register" and the JSON steps it calls under "/register/".
  WebResponse handleRegister(const WebRequest& request);

  // The account behind the session credential of a chat handshake, or nullopt (answered 401):
  // unknown, ended or expired tokens, and the sign-in token of a PIN-protected session (the
  // chat needs the access token that unlocking gave). Records the device and address.
  std::optional<SessionIdentity> chatIdentity(std::string_view token, std::string_view device, std::string_view ip);

  // For the control API and the demo data.
  [[nodiscard]] Result<std::string> createAccount(std::string_view email, std::string_view password);
  // A new sign-in session's token for `accountId`.
  [[nodiscard]] Result<std::string> issueToken(std::string_view accountId, std::string_view device, std::string_view ip);
  std::optional<std::string> accountIdByEmail(std::string_view email) const;
  std::optional<std::string> accountEmail(std::string_view accountId) const;
  // Ends every session of the account (their chat connections close through the hook).
  void endSessions(std::string_view accountId);
  // The sign-in and access tokens issued most recently (at most kRecentTokens, oldest first),
  // kept in memory only, so tests can look for them where the client must never write them.
  static constexpr std::size_t kRecentTokens = 64;
  std::vector<std::string> recentTokens() const;

  // Runs (outside the lock) with the id of each session that ended: logout, revocation, a
  // two-factor reset, expiry.
  void setSessionEndedHook(std::function<void(const std::string& sessionId)> hook);
  // Runs (outside the lock) after every new sign-in session.
  void setSignInHook(std::function<void(const SignInEvent& event)> hook);

 private:
  enum class TokenKind { SignIn, Access };
  struct TokenRef {
    std::string sessionId;
    TokenKind kind = TokenKind::SignIn;
  };
  // What a request may do with its credential.
  enum class Need {
    Lookup,    // any live token
    Pin,       // the PIN endpoint: also an expired PIN-protected session
    Security,  // sessions, two-factor, chat: the access token of a protected session
  };
  struct Resolved {
    SiteSession* session = nullptr;
    TokenKind kind = TokenKind::SignIn;
    bool expired = false;
  };
  struct MailCode {
    std::string code;
    std::int64_t sentAt = 0;
    int failures = 0;
  };
  struct Ticket {
    enum class Kind { Signup, SecondFactor } kind = Kind::Signup;
    std::string email;      // Signup
    std::string accountId;  // SecondFactor
    std::optional<MailCode> code;
    std::int64_t expires = 0;
  };
  struct BrowserCode {
    std::string accountId;
    std::string challenge;
    std::int64_t port = 0;
    std::int64_t expires = 0;
  };
  struct Throttle {
    int failures = 0;
    std::int64_t retryAfter = 0;
  };
  // Hooks to run once the lock is released.
  struct Pending {
    std::vector<std::string> endedSessions;
    std::vector<SignInEvent> signIns;
  };

  // website.cpp
  WebResponse sessionLookup(const WebRequest& request);
  WebResponse exchange(const WebRequest& request);
  WebResponse logout(const WebRequest& request);
  WebResponse sessions(const WebRequest& request);
  std::optional<Resolved> resolveLocked(std::string_view token, Need need, Pending& pending);
  std::string issueSessionLocked(const std::string& accountId, std::string_view device, std::string_view ip,
                                 Pending& pending);
  std::string newAccessTokenLocked(SiteSession& session);
  void rememberTokenLocked(const std::string& token);
  // Takes the id by value: callers often pass the id inside the session being removed.
  void endSessionLocked(std::string sessionId, Pending& pending);
  std::optional<std::string> createAccountLocked(std::string_view email, std::string_view password);
  bool checkPasswordLocked(const SiteAccount& account, std::string_view password) const;
  void saveAccountLocked(const SiteAccount& account);
  void saveSessionLocked(const SiteSession& session);
  void commitLocked();
  void runHooks(Pending& pending);
  bool originAllowed(const WebRequest& request) const;

  // website_email.cpp
  WebResponse email(const WebRequest& request);
  // Sends a fresh code to `to` (nullopt), or the refusal: too soon after the last one, mail down.
  std::optional<WebResponse> sendCodeLocked(const std::string& to, const std::string& purpose, MailCode& code);

  // website_security.cpp
  WebResponse pin(const WebRequest& request);
  WebResponse totp(const WebRequest& request);
  // True when `code` is a valid authenticator code (not used before) or an unused recovery
  // code of `account`, which is then used up.
  bool acceptSecondFactorLocked(SiteAccount& account, std::string_view code);

  // register_page.cpp
  WebResponse registerPage() const;
  WebResponse registerAccounts(const WebRequest& request);
  WebResponse registerLogin(const WebRequest& request);
  WebResponse registerChoose(const WebRequest& request);
  std::string browserCodeLocked(const std::string& accountId, const std::string& challenge, std::int64_t port);
  // The browser's cookie (a new one when it has none we know) with `accountId` remembered.
  std::string browserCookieLocked(const WebRequest& request, const std::string& accountId);
  std::vector<std::string> browserAccountsLocked(const WebRequest& request) const;

  RecordStore& store_;
  Clock& clock_;
  MailOutbox& mail_;

  mutable std::mutex mu_;
  std::string origin_;
  std::map<std::string, SiteAccount> accounts_;
  std::map<std::string, std::string> accountByEmail_;
  std::map<std::string, SiteSession> sessions_;
  std::map<std::string, TokenRef> tokens_;  // SHA-256 hex of a token → its session
  std::deque<std::string> recentTokens_;
  std::map<std::string, Ticket> tickets_;
  std::map<std::string, BrowserCode> browserCodes_;
  std::map<std::string, std::set<std::string>> browsers_;  // SHA-256 hex of a browser cookie → accounts
  std::map<std::string, Throttle> loginThrottle_;  // by e-mail address
  std::map<std::string, std::int64_t> lastMailTo_;  // address → Unix seconds of the last code
  std::map<std::string, MailCode> backupCodes_;     // account id → code sent to its setupEmail candidate
  std::map<std::string, std::string> backupCandidates_;  // account id → address the code went to
  RecordBatch batch_;

  std::function<void(const std::string&)> sessionEndedHook_;
  std::function<void(const SignInEvent&)> signInHook_;
};

// Lower-cased address when `email` looks like one (a local part, "@", a dotted domain, no
// spaces or control characters, at most 254 bytes); nullopt otherwise.
std::optional<std::string> normalizeEmail(std::string_view email);
// Percent-decoding of a header value such as X-Mervik-Device (broken escapes are kept as is).
std::string percentDecode(std::string_view text);
// `n` random decimal digits (e-mail codes).
std::string randomDigits(std::size_t n);
// SHA-256 of `text` in lower-case hex.
std::string sha256Hex(std::string_view text);

}  // namespace mervik::devserver
