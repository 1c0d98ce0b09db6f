// The PIN and two-factor endpoints of the desktop API ("/api/desktop/pin", "/api/desktop/totp").
// The website never sees a PIN: the client sends proofs (PBKDF2 of the PIN salted with the
// session's sign-in token), which are kept per session and compared in constant time.

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "devserver/site/qr_code.hpp"
#include "devserver/site/totp.hpp"
#include "devserver/site/website.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

constexpr int kFreeAttempts = 5;
constexpr int kRecoveryCodes = 8;

WebResponse tooMany(std::int64_t waitSeconds) {
  WebResponse r = jsonResponse(429, json::object{});
  r.headers.set("Retry-After", std::to_string(std::max<std::int64_t>(1, waitSeconds)));
  return r;
}

// Takes exactly 43 characters of the unpadded base64url alphabet. A missing field arrives empty
// and fails, which matters because an empty pinProof means that the session has no PIN.
bool validProof(std::string_view proof) {
  if (proof.size() != 43) return false;
  for (char c : proof) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not show how much of a guess was right. The early return on length tells little, as proofs have
// 43 characters and mailed codes 8.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// After the free attempts each failure doubles the wait, from 60 s up to an hour.
std::int64_t pinWait(int failures) {
  if (failures < kFreeAttempts) return 0;
  std::int64_t wait = 60;
  // Five failures give 60 s, six 120 s, and ten 1920 s. The eleventh would give 3840 s and is cut
  // to 3600.
  for (int i = kFreeAttempts; i < failures && wait < 3600; ++i) wait *= 2;
  return std::min<std::int64_t>(wait, 3600);
}

std::string recoveryCode() {
  // The alphabet leaves out I, O, 0 and 1, which are easy to misread. It has 32 characters and 256
  // is a multiple of 32, so the remainder favours none of them.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  const Bytes random = randomBytes(16);
  for (std::size_t i = 0; i < random.size(); ++i) {
    // Sixteen characters in groups of four, 19 with the hyphens.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kAlphabet[random[i] % kAlphabet.size()]);
  }
  return out;
}

// Brings typed input to the form that was hashed at setup: "abcd efgh" becomes "ABCDEFGH". Hyphens
// are kept because the stored hashes cover them.
std::string normalizeRecovery(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace

// Accepts a current TOTP code or an unused recovery code and updates the failure count itself. The
// caller holds mu_, has to check totpRetryAfter beforehand, and must save the account afterwards
// whatever the result.
bool Website::acceptSecondFactorLocked(SiteAccount& account, std::string_view code) {
  const std::int64_t now = clock_.unixSeconds();
  bool accepted = false;
  if (auto key = base32Decode(account.totpSecret); key && code.size() == 6) {
    // A code works once: after step 100 is accepted, the same code matches step 100 again, which
    // is not greater, and is refused. Codes of earlier steps are refused too.
    if (auto step = totpMatch(*key, code, now); step && *step > account.totpLastStep) {
      account.totpLastStep = *step;
      accepted = true;
    }
  }
  if (!accepted && !code.empty()) {
    const std::string hash = sha256Hex(normalizeRecovery(code));
    if (auto it = std::find(account.recoveryHashes.begin(), account.recoveryHashes.end(), hash);
        it != account.recoveryHashes.end()) {
      // Erasing the hash makes the recovery code single-use.
      account.recoveryHashes.erase(it);
      accepted = true;
    }
  }
  if (accepted) {
    account.totpFailures = 0;
    account.totpRetryAfter = 0;
  } else if (++account.totpFailures >= kFreeAttempts) {
    // The fifth failure waits 30 s, the sixth 60 s, the ninth 480 s; from the tenth on 30 << 5 =
    // 960 is cut to 900. Limiting the shift to 5 keeps it in range however high the count grows.
    account.totpRetryAfter = now + std::min<std::int64_t>(30LL << std::min(account.totpFailures - kFreeAttempts, 5), 900);
  }
  return accepted;
}

WebResponse Website::pin(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return WebResponse::text(400, "the body must be a JSON object\n");
  const std::string action = getString(*body, "action");
  const std::string proof = getString(*body, "proof");
  const std::string newProof = getString(*body, "new");
  const std::string fresh = getString(*body, "fresh");
  const std::int64_t now = clock_.unixSeconds();

  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    auto r = resolveLocked(bearerToken(request), Need::Pin, pending);
    if (!r) {
      commitLocked();
      return jsonResponse(401, json::object{});
    }
    SiteSession& s = *r->session;
    // An empty token tells the client that no new access token was issued. The lambda reads the
    // session and r->expired when called, so changes must be made before calling it.
    auto result = [&](const std::string& token) {
      json::object o;
      o["token"] = token;
      o["protected"] = !s.pinProof.empty();
      o["expired"] = r->expired;
      return jsonResponse(200, o);
    };
    // These three share one check of the current PIN, so they also share its failure count and
    // wait.
    const bool checksProof = action == "change" || action == "disable" || action == "unlock";

    if (action == "status") {
      answer = result("");
    } else if (action == "renew") {
      // A fresh sign-in of the same account revives this session; the client keeps its stored
      // token (the PIN proofs are bound to it), so the fresh session is folded into this one.
      auto ref = tokens_.find(sha256Hex(fresh));
      auto freshSession = ref == tokens_.end() ? sessions_.end() : sessions_.find(ref->second.sessionId);
      // The first test must stay first: it also covers an unknown token, where ref cannot be
      // dereferenced. The others demand a live sign-in session of the same account, other than
      // this one, as folding a session into itself would end it.
      if (freshSession == sessions_.end() || ref->second.kind != TokenKind::SignIn || freshSession->second.id == s.id ||
          freshSession->second.accountId != s.accountId || freshSession->second.expires <= now) {
        answer = jsonResponse(403, json::object{});
      } else {
        // The expiry is taken over before the fresh session is ended, while its entry is still
        // there to read.
        s.expires = freshSession->second.expires;
        s.lastUsed = now;
        endSessionLocked(freshSession->second.id, pending);
        r->expired = false;
        answer = result("");
      }
    } else if (r->expired) {
      // "status" and "renew" are handled above because they must work on an expired session; the
      // actions below need a live one.
      answer = jsonResponse(401, json::object{});
    } else if (action == "enable") {
      if (!s.pinProof.empty()) {
        // An existing PIN cannot be overwritten here; "change" does that and asks for the old
        // proof.
        answer = jsonResponse(409, json::object{});
      } else if (!validProof(newProof)) {
        answer = WebResponse::text(400, "a PIN proof is required\n");
      } else {
        s.pinProof = newProof;
        s.pinFailures = 0;
        s.pinRetryAfter = 0;
        answer = result(newAccessTokenLocked(s));
      }
    } else if (checksProof) {
      if (s.pinProof.empty()) {
        answer = jsonResponse(409, json::object{});
      } else if (s.pinRetryAfter > now) {
        // Tested before the proof, so during the wait a right PIN is refused as well.
        answer = tooMany(s.pinRetryAfter - now);
      } else if (!validProof(proof) || (action == "change" && !validProof(newProof))) {
        // A malformed proof is a client error and does not count as a failed attempt.
        answer = WebResponse::text(400, "a PIN proof is required\n");
      } else if (!sameText(proof, s.pinProof)) {
        // At 11 failures pinWait reaches its one-hour limit, so counting further would change
        // nothing.
        s.pinFailures = std::min(s.pinFailures + 1, 11);
        if (const auto wait = pinWait(s.pinFailures); wait > 0) s.pinRetryAfter = now + wait;
        answer = jsonResponse(403, json::object{});
      } else {
        s.pinFailures = 0;
        s.pinRetryAfter = 0;
        if (action == "change") {
          s.pinProof = newProof;
          answer = result(newAccessTokenLocked(s));
        } else if (action == "disable") {
          s.pinProof.clear();
          // The session's own list tells which entries of tokens_ belong to it, so they are
          // removed before the list is cleared.
          for (const auto& [hash, expiry] : s.accessTokens) tokens_.erase(hash);
          s.accessTokens.clear();
          answer = result("");
        } else {
          answer = result(newAccessTokenLocked(s));
        }
      }
    } else {
      answer = WebResponse::text(400, "unknown PIN action\n");
    }
    saveSessionLocked(s);
    commitLocked();
  }
  runHooks(pending);
  return answer;
}

// Turning two-factor authentication on takes three calls in order: "email" mails a code to a
// backup address, "setup" checks that code and hands out a secret, "enable" checks a TOTP code
// made from the secret. Until then the new values stay in the setup fields and sign-in is
// unaffected.
WebResponse Website::totp(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return WebResponse::text(400, "the body must be a JSON object\n");
  const std::string action = getString(*body, "action");
  const std::string code = getString(*body, "code");
  const std::string address = getString(*body, "email");
  const std::int64_t now = clock_.unixSeconds();

  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    auto r = resolveLocked(bearerToken(request), Need::Security, pending);
    if (!r) {
      commitLocked();
      return jsonResponse(401, json::object{});
    }
    SiteAccount& a = accounts_.at(r->session->accountId);
    auto result = [&a](json::object extra = {}) {
      json::object o;
      o["enabled"] = a.totpEnabled;
      for (auto& [k, v] : extra) o[k] = std::move(v);
      return jsonResponse(200, o);
    };
    // Uses the same counter and waits as acceptSecondFactorLocked, so wrong codes entered here
    // also delay the second step of a sign-in.
    auto countFailure = [&a, now] {
      if (++a.totpFailures >= kFreeAttempts) {
        a.totpRetryAfter = now + std::min<std::int64_t>(30LL << std::min(a.totpFailures - kFreeAttempts, 5), 900);
      }
    };
    const bool checksCode = action == "setup" || action == "enable" || action == "disable";

    if (action == "status") {
      answer = result();
    } else if (checksCode && a.totpRetryAfter > now) {
      answer = tooMany(a.totpRetryAfter - now);
    } else if (action == "email") {
      auto normalized = normalizeEmail(address);
      if (a.totpEnabled) {
        answer = jsonResponse(409, json::object{});
      } else if (!normalized || *normalized == a.email) {
        // The backup address must differ from the sign-in address; both are compared in normalized
        // form.
        answer = jsonResponse(422, json::object{});
      } else {
        MailCode mailCode;
        if (auto refused = sendCodeLocked(*normalized, "backup", mailCode)) {
          answer = std::move(*refused);
        } else {
          // Stored after the mail went out, so a refused send leaves the previous code and
          // candidate address usable.
          backupCodes_[a.id] = mailCode;
          backupCandidates_[a.id] = *normalized;
          answer = result();
        }
      }
    } else if (action == "setup") {
      auto pendingCode = backupCodes_.find(a.id);
      if (a.totpEnabled) {
        answer = jsonResponse(409, json::object{});
      } else if (pendingCode == backupCodes_.end()) {
        answer = jsonResponse(428, json::object{});
      } else if (pendingCode->second.sentAt + kCodeLifetime <= now) {
        backupCodes_.erase(pendingCode);
        answer = jsonResponse(410, json::object{});
      } else if (!sameText(pendingCode->second.code, code)) {
        // A wrong code counts twice, against this mailed code and against the account, so asking
        // for a new code does not reset the account's wait.
        if (++pendingCode->second.failures >= kFreeAttempts) backupCodes_.erase(pendingCode);
        countFailure();
        answer = jsonResponse(403, json::object{});
      } else {
        backupCodes_.erase(pendingCode);
        a.setupEmail = backupCandidates_[a.id];
        backupCandidates_.erase(a.id);
        // Twenty random bytes become 32 base32 characters. Running "setup" again replaces the
        // secret and the recovery codes.
        a.setupSecret = base32Encode(randomBytes(20));
        a.setupStarted = now;
        a.setupRecoveryHashes.clear();
        json::array codes;
        for (int i = 0; i < kRecoveryCodes; ++i) {
          const std::string c = recoveryCode();
          // Just the hash is kept, so this answer is the one chance to show the codes.
          // recoveryCode already yields the form normalizeRecovery produces, which lets the hashes
          // match later.
          a.setupRecoveryHashes.push_back(sha256Hex(c));
          codes.emplace_back(c);
        }
        // The picture is optional: if encoding or rendering fails, "qr" is left out and the user
        // can type the secret.
        std::string qr;
        if (auto encoded = QrCode::encode(asBytes(otpauthUri("Mervik", a.email, a.setupSecret)))) {
          if (auto png = renderQrPng(*encoded)) qr = base64Encode(*png);
        }
        json::object extra{{"secret", a.setupSecret}, {"recoveryCodes", std::move(codes)}};
        if (!qr.empty()) extra["qr"] = qr;
        answer = result(std::move(extra));
      }
    } else if (action == "enable") {
      if (a.totpEnabled) {
        answer = jsonResponse(409, json::object{});
      } else if (a.setupSecret.empty()) {
        answer = jsonResponse(428, json::object{});
      } else if (a.setupStarted + kSetupLifetime <= now) {
        a.setupSecret.clear();
        a.setupRecoveryHashes.clear();
        answer = jsonResponse(410, json::object{});
      } else {
        auto key = base32Decode(a.setupSecret);
        auto step = key ? totpMatch(*key, code, now) : std::nullopt;
        if (!step) {
          // The setup is kept after a wrong code, so the user can try the next one until it
          // expires.
          countFailure();
          answer = jsonResponse(403, json::object{});
        } else {
          a.totpEnabled = true;
          a.totpSecret = a.setupSecret;
          // Recording the step keeps the code that enabled the feature from being used again to
          // sign in.
          a.totpLastStep = *step;
          a.recoveryHashes = a.setupRecoveryHashes;
          a.backupEmail = a.setupEmail;
          a.setupSecret.clear();
          a.setupRecoveryHashes.clear();
          a.setupEmail.clear();
          a.totpFailures = 0;
          logf("devserver: two-factor authentication enabled for %s", a.id.c_str());
          answer = result();
        }
      }
    } else if (action == "disable") {
      if (!a.totpEnabled) {
        // Disabling what is already off succeeds without a code.
        answer = result();
      } else if (!acceptSecondFactorLocked(a, code)) {
        // No countFailure here, because acceptSecondFactorLocked has already counted the failure.
        answer = jsonResponse(403, json::object{});
      } else {
        a.totpEnabled = false;
        a.totpSecret.clear();
        a.recoveryHashes.clear();
        answer = result();
      }
    } else {
      answer = WebResponse::text(400, "unknown two-factor action\n");
    }
    saveAccountLocked(a);
    commitLocked();
  }
  runHooks(pending);
  return answer;
}

}  // namespace mervik::devserver
