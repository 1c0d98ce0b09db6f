#pragma once
// Service: the Mervik website this program talks to, and the operations of its desktop API
// (sign-in by e-mail, code exchange, token lookup, sign-out, PIN, sessions, two-factor
// authentication). Every operation is one independent request; Service holds no state besides
// the origin, so one value may be used from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/email_login.hpp"
#include "core/account/identity.hpp"
#include "core/account/pin.hpp"
#include "core/account/sessions.hpp"
#include "core/account/totp.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The whole of one website request may take this long, connecting included.
inline constexpr std::chrono::milliseconds kWebsiteTimeLimit{8000};

// How the website is reached. Callers keep the defaults; tests shorten the limit.
struct WebsiteOptions {
  std::chrono::milliseconds timeLimit = kWebsiteTimeLimit;
};

// The https origin of the service's main host: the website everybody uses unless told otherwise.
std::string defaultWebsiteOrigin();
// The https origin of the service's sign-in host.
std::string signinOrigin();

struct Service {
  // Scheme, host and optional port, without path ("https://mervik.app", "http://127.0.0.1:8080").
  // Also the name under which accounts of this website are stored.
  std::string Origin;

  // Where sign-in requests go: the sign-in origin for the default website, otherwise Origin.
  std::string AuthOrigin() const;

  // The operations below fail with a Russian text meant for the user: errWebsiteUnreachable when
  // the website gives no answer in time or ctx ends first, errReloginRequired when it no longer
  // accepts the token, or the message the website's answer maps to.

  // One step of the e-mail sign-in (no token needed). An answer that carries neither token nor
  // ticket and says no mail was sent is errReloginRequired.
  [[nodiscard]] Result<EmailResponse> EmailLogin(const Context& ctx, const EmailRequest& request,
                                                 const WebsiteOptions& options = {}) const;

  // Who `token` belongs to. An empty token, and an answer without subject or e-mail or already
  // expired, are errReloginRequired.
  [[nodiscard]] Result<Identity> Lookup(const Context& ctx, std::string_view token,
                                        const WebsiteOptions& options = {}) const;

  // Trades the browser sign-in `code` (with its PKCE `verifier` and the loopback `port` that
  // received it) for an account token; an answer without token is errReloginRequired.
  [[nodiscard]] Result<std::string> Exchange(const Context& ctx, std::string_view code, std::string_view verifier,
                                             std::uint16_t port, const WebsiteOptions& options = {}) const;

  // Ends the website session of `token`.
  [[nodiscard]] Result<void> Logout(const Context& ctx, std::string_view token,
                                    const WebsiteOptions& options = {}) const;

  // Sends `fields` (e.g. "action" = "unlock", "proof" = ...) to the PIN endpoint. Server errors
  // count as errWebsiteUnreachable so that a PIN is never taken for wrong while the website is
  // down; too many attempts wrap errTooManyAttempts. The actions "enable", "change" and
  // "unlock" must answer a token.
  [[nodiscard]] Result<PINResult> PIN(const Context& ctx, std::string_view token, const PINFields& fields,
                                      const WebsiteOptions& options = {}) const;

  // The account's sessions on the website, the current one included.
  [[nodiscard]] Result<std::vector<Session>> Sessions(const Context& ctx, std::string_view token,
                                                      const WebsiteOptions& options = {}) const;

  // Ends the session `sessionID` of the account.
  [[nodiscard]] Result<void> RevokeSession(const Context& ctx, std::string_view token, std::string_view sessionID,
                                           const WebsiteOptions& options = {}) const;

  // One step of the two-factor setup: `value` is the authenticator code, or the recovery e-mail
  // address when `action` is "email".
  [[nodiscard]] Result<TOTPResult> TOTP(const Context& ctx, std::string_view token, std::string_view action,
                                        std::string_view value, const WebsiteOptions& options = {}) const;
};

// The origin that serves `endpoint` (a name below "/api/desktop/"): the sign-in origin for the
// default website, except that "sessions", "totp" and "logout" stay on Origin; any other website
// serves everything itself.
std::string baseOrigin(const Service& service, std::string_view endpoint);
// The full address of `endpoint`: baseOrigin + "/api/desktop/" + endpoint.
std::string endpointUrl(const Service& service, std::string_view endpoint);

}  // namespace mervik
