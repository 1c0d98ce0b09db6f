// The e-mail sign-in steps of the desktop API ("/api/desktop/email"): "login", "send",
// "verify", "totp", "sendReset" and "reset".

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "devserver/site/website.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// The fifth wrong entry of a mailed code uses it up; "verify" then drops the whole ticket, while
// "reset" drops just the code.
constexpr int kCodeAttempts = 5;
constexpr int kLoginAttempts = 5;

// The short code goes under "error" so the client can tell apart answers that share a status, such
// as 410 "ticket" and 410 "code".
WebResponse emailError(int status, std::string_view code) {
  return jsonResponse(status, json::object{{"error", code}});
}

WebResponse tooMany(std::int64_t waitSeconds) {
  // Retry-After is kept at 1 or more, so a client is not told to retry at once.
  WebResponse r = jsonResponse(429, json::object{{"error", "rate"}});
  r.headers.set("Retry-After", std::to_string(std::max<std::int64_t>(1, waitSeconds)));
  return r;
}

// Counts characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  // For example "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not,
  // giving one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string randomDigits(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    for (std::uint8_t b : randomBytes(16)) {
      // 250 is the largest multiple of 10 that fits a byte, so each digit comes from exactly 25
      // byte values. Bytes 250 to 255 are skipped because they would favour 0 to 5; byte 137 gives
      // '7'. The outer loop draws again if a batch runs short.
      if (b < 250 && out.size() < n) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

// Mails a new code and fills in the caller's MailCode; nullopt means it was sent, a response means
// it was refused. The caller holds mu_ and stores the code itself, so a refusal leaves an earlier
// stored code in force.
std::optional<WebResponse> Website::sendCodeLocked(const std::string& to, const std::string& purpose, MailCode& code) {
  const std::int64_t now = clock_.unixSeconds();
  // The delay is kept per address and not per purpose, so a sign-up mail also holds back a reset
  // or backup mail to the same address.
  if (auto it = lastMailTo_.find(to); it != lastMailTo_.end() && now < it->second + kResendDelay) {
    return tooMany(it->second + kResendDelay - now);
  }
  // Checked before lastMailTo_ is written, so an outage does not start the resend delay.
  if (mail_.outage()) return emailError(503, "mail");
  code.code = randomDigits(8);
  code.sentAt = now;
  code.failures = 0;
  lastMailTo_[to] = now;
  mail_.send({to, purpose, code.code, clock_.unixMillis()});
  return std::nullopt;
}

WebResponse Website::email(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return emailError(400, "request");
  const std::string action = getString(*body, "action");
  const std::string rawEmail = getString(*body, "email");
  const std::string password = getString(*body, "password");
  const std::string ticketId = getString(*body, "ticket");
  const std::string code = getString(*body, "code");
  const std::string device = percentDecode(request.header("X-Mervik-Device"));
  const std::int64_t now = clock_.unixSeconds();

  // Filled while mu_ is held and handed to runHooks after the lock is released.
  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    // Tickets of finished or abandoned sign-ins do not pile up.
    std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expires <= now; });
    // Finds the request's ticket if it has the wanted kind. Expired tickets were swept just above,
    // so no expiry test is needed here. The kind test keeps a sign-up ticket from serving as proof
    // of a password. The pointer refers into tickets_ and must not be used once the entry is
    // erased.
    auto liveTicket = [&](Ticket::Kind kind) -> Ticket* {
      auto it = tickets_.find(ticketId);
      if (ticketId.empty() || it == tickets_.end() || it->second.kind != kind) return nullptr;
      return &it->second;
    };
    auto signIn = [&](const std::string& accountId) {
      answer = jsonResponse(200, json::object{{"token", issueSessionLocked(accountId, device, request.peerAddress, pending)}});
    };

    if (action == "login") {
      auto email = normalizeEmail(rawEmail);
      if (!email) {
        answer = emailError(400, "email");
      } else if (auto& t = loginThrottle_[*email]; t.retryAfter > now) {
        // While the wait runs the password is not looked at, so even the right one gets 429.
        answer = tooMany(t.retryAfter - now);
      } else {
        auto id = accountByEmail_.find(*email);
        if (id == accountByEmail_.end() || !checkPasswordLocked(accounts_.at(id->second), password)) {
          // Unknown addresses and wrong passwords count alike and give the same answer. The count
          // survives the wait: a fifth failure at 100 blocks until 130, and a sixth at 130 blocks
          // again until 160. A right password clears it.
          if (++t.failures >= kLoginAttempts) t.retryAfter = now + 30;
          answer = emailError(403, "credentials");
        } else {
          t = {};
          const SiteAccount& account = accounts_.at(id->second);
          if (account.totpEnabled) {
            // The password was right but no session is issued yet; the ticket carries that fact to
            // "totp", "sendReset" and "reset".
            const std::string ticket = randomToken();
            Ticket next;
            next.kind = Ticket::Kind::SecondFactor;
            next.accountId = account.id;
            next.expires = now + kTicketLifetime;
            tickets_[ticket] = std::move(next);
            answer = jsonResponse(200, json::object{{"ticket", ticket}, {"totpRequired", true}});
          } else {
            signIn(account.id);
          }
        }
      }
    } else if (action == "send") {
      auto email = normalizeEmail(rawEmail);
      if (!email) {
        answer = emailError(400, "email");
      } else if (accountByEmail_.contains(*email)) {
        answer = emailError(409, "registered");
      } else {
        Ticket next;
        next.kind = Ticket::Kind::Signup;
        next.email = *email;
        next.expires = now + kTicketLifetime;
        MailCode mailCode;
        if (auto refused = sendCodeLocked(*email, "signup", mailCode)) {
          answer = std::move(*refused);
        } else {
          next.code = mailCode;
          // The ticket is stored after the mail was accepted for sending, so a refused send leaves
          // none behind.
          const std::string ticket = randomToken();
          tickets_[ticket] = std::move(next);
          answer = jsonResponse(200, json::object{{"ticket", ticket}});
        }
      }
    } else if (action == "verify") {
      auto email = normalizeEmail(rawEmail);
      Ticket* ticket = liveTicket(Ticket::Kind::Signup);
      const std::size_t length = characters(password);
      if (!email) {
        answer = emailError(400, "email");
      } else if (ticket == nullptr || ticket->email != *email || !ticket->code) {
        // The address must be the one the code was mailed to, otherwise a code for one mailbox
        // could register another.
        answer = emailError(410, "ticket");
      } else if (ticket->code->sentAt + kCodeLifetime <= now) {
        tickets_.erase(ticketId);
        answer = emailError(410, "code");
      } else if (ticket->code->code != code) {
        if (++ticket->code->failures >= kCodeAttempts) tickets_.erase(ticketId);
        answer = emailError(403, "code");
      } else if (length < 10 || length > 128) {
        // Tested after the code and without erasing the ticket, so the user can send a better
        // password with the same code.
        answer = emailError(400, "password");
      } else if (accountByEmail_.contains(*email)) {
        // Asked again because the address may have been registered since "send" checked it.
        tickets_.erase(ticketId);
        answer = emailError(409, "registered");
      } else {
        // The ticket is spent before the account is created, so a failure there means starting
        // again with a new code.
        tickets_.erase(ticketId);
        if (auto id = createAccountLocked(*email, password)) {
          signIn(*id);
        } else {
          answer = emailError(500, "internal");
        }
      }
    } else if (action == "totp") {
      Ticket* ticket = liveTicket(Ticket::Kind::SecondFactor);
      if (ticket == nullptr || !accounts_.contains(ticket->accountId)) {
        answer = emailError(410, "ticket");
      } else {
        SiteAccount& account = accounts_.at(ticket->accountId);
        if (account.totpRetryAfter > now) {
          answer = tooMany(account.totpRetryAfter - now);
        } else if (!account.totpEnabled || acceptSecondFactorLocked(account, code)) {
          const std::string accountId = account.id;
          tickets_.erase(ticketId);
          signIn(accountId);
        } else {
          answer = emailError(403, "code");
        }
        // Saved on refusals too, since acceptSecondFactorLocked changes the failure count and wait
        // as well as the last step and the recovery codes.
        saveAccountLocked(account);
      }
    } else if (action == "sendReset") {
      Ticket* ticket = liveTicket(Ticket::Kind::SecondFactor);
      if (ticket == nullptr || !accounts_.contains(ticket->accountId)) {
        answer = emailError(410, "ticket");
      } else if (const SiteAccount& account = accounts_.at(ticket->accountId); account.backupEmail.empty()) {
        answer = emailError(409, "noEmail");
      } else {
        MailCode mailCode;
        if (auto refused = sendCodeLocked(account.backupEmail, "reset", mailCode)) {
          answer = std::move(*refused);
        } else {
          // The code is attached to the existing sign-in ticket, replacing any earlier code and
          // its failures, and the ticket's lifetime starts over to leave time for the mail.
          ticket->code = mailCode;
          ticket->expires = now + kTicketLifetime;
          answer = jsonResponse(200, json::object{{"ticket", ticketId}, {"sent", true}});
        }
      }
    } else if (action == "reset") {
      Ticket* ticket = liveTicket(Ticket::Kind::SecondFactor);
      if (ticket == nullptr || !ticket->code || !accounts_.contains(ticket->accountId)) {
        answer = emailError(410, "ticket");
      } else if (ticket->code->sentAt + kCodeLifetime <= now) {
        // Unlike in "verify", the ticket stays: the user can still enter a two-factor code or ask
        // for another mail.
        ticket->code.reset();
        answer = emailError(410, "code");
      } else if (ticket->code->code != code) {
        if (++ticket->code->failures >= kCodeAttempts) ticket->code.reset();
        answer = emailError(403, "code");
      } else {
        // The reset turns two-factor authentication off and ends the account's other sessions.
        SiteAccount& account = accounts_.at(ticket->accountId);
        account.totpEnabled = false;
        account.totpSecret.clear();
        account.recoveryHashes.clear();
        account.totpFailures = 0;
        account.totpRetryAfter = 0;
        saveAccountLocked(account);
        const std::string accountId = account.id;
        tickets_.erase(ticketId);
        // The ids are collected first so that endSessionLocked does not run while sessions_ is
        // being iterated. The new session is issued after this, which keeps it out of the list.
        std::vector<std::string> others;
        for (const auto& [id, s] : sessions_) {
          if (s.accountId == accountId) others.push_back(id);
        }
        for (const auto& id : others) endSessionLocked(id, pending);
        logf("devserver: two-factor authentication of %s was reset by e-mail", accountId.c_str());
        signIn(accountId);
      }
    } else {
      answer = emailError(400, "action");
    }
    commitLocked();
  }
  runHooks(pending);
  return answer;
}

}  // namespace mervik::devserver
