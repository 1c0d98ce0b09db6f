/*
 * Holds accounts and sign-in sessions in memory, mirrors them to a record store and answers the
 * desktop API from them. A presented token is hashed and found in one index, which leads to its
 * session and from there to the account. Handlers share a pattern: under the lock they resolve the
 * token, change the maps, queue record writes and commit the batch; after unlocking they run the
 * hooks collected in Pending. Methods ending in Locked expect the caller to hold the mutex, which
 * isn't recursive. load() rebuilds the maps and the token index from the stored records.
 */
#include "devserver/site/website.hpp"

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "util/base64.hpp"
#include "util/crypto/kdf.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/time_format.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Enough to make guessing slow, few enough that tests creating many accounts stay quick.
constexpr std::uint32_t kPasswordIterations = 20000;
constexpr std::string_view kApiPrefix = "/api/desktop/";

json::array toJsonArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A list that getStrings() can't supply becomes empty instead of failing the whole record.
std::vector<std::string> stringsOf(const json::object& o, std::string_view key) {
  return getStrings(o, key).value_or(std::vector<std::string>{});
}

// The keys must match those accountFromJson() reads, or a value falls back to its default after a
// restart.
std::string accountToJson(const SiteAccount& a) {
  json::object o;
  o["id"] = a.id;
  o["email"] = a.email;
  o["passwordSalt"] = a.passwordSalt;
  o["passwordHash"] = a.passwordHash;
  o["created"] = a.created;
  o["totpEnabled"] = a.totpEnabled;
  o["totpSecret"] = a.totpSecret;
  o["totpLastStep"] = a.totpLastStep;
  o["recoveryHashes"] = toJsonArray(a.recoveryHashes);
  o["backupEmail"] = a.backupEmail;
  o["setupEmail"] = a.setupEmail;
  o["setupSecret"] = a.setupSecret;
  o["setupRecoveryHashes"] = toJsonArray(a.setupRecoveryHashes);
  o["setupStarted"] = a.setupStarted;
  return serializeJson(o);
}

std::optional<SiteAccount> accountFromJson(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed) return std::nullopt;
  const auto& o = *parsed;
  SiteAccount a;
  a.id = getString(o, "id");
  a.email = getString(o, "email");
  a.passwordSalt = getString(o, "passwordSalt");
  a.passwordHash = getString(o, "passwordHash");
  a.created = getInt(o, "created").value_or(0);
  a.totpEnabled = getBool(o, "totpEnabled").value_or(false);
  a.totpSecret = getString(o, "totpSecret");
  // -1 lies before step 0, so with no step recorded the first code counts as later.
  a.totpLastStep = getInt(o, "totpLastStep").value_or(-1);
  a.recoveryHashes = stringsOf(o, "recoveryHashes");
  a.backupEmail = getString(o, "backupEmail");
  a.setupEmail = getString(o, "setupEmail");
  a.setupSecret = getString(o, "setupSecret");
  a.setupRecoveryHashes = stringsOf(o, "setupRecoveryHashes");
  a.setupStarted = getInt(o, "setupStarted").value_or(0);
  // These two are the keys of the account maps; without them the record couldn't be found again.
  if (a.id.empty() || a.email.empty()) return std::nullopt;
  return a;
}

std::string sessionToJson(const SiteSession& s) {
  json::object o;
  o["id"] = s.id;
  o["accountId"] = s.accountId;
  o["tokenHash"] = s.tokenHash;
  o["device"] = s.device;
  o["ip"] = s.ip;
  o["created"] = s.created;
  o["lastUsed"] = s.lastUsed;
  o["expires"] = s.expires;
  o["pinProof"] = s.pinProof;
  json::object access;
  // Only hashes and expiries are written, so an unlocked session survives a restart without its
  // token being stored.
  for (const auto& [hash, expiry] : s.accessTokens) access[hash] = expiry;
  o["accessTokens"] = std::move(access);
  o["pinFailures"] = s.pinFailures;
  o["pinRetryAfter"] = s.pinRetryAfter;
  return serializeJson(o);
}

// The three fields checked at the end are those the session map and token index are keyed or
// joined by. A missing expiry reads as 0, so resolveLocked() treats such a session as expired when
// its token is next presented.
std::optional<SiteSession> sessionFromJson(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed) return std::nullopt;
  const auto& o = *parsed;
  SiteSession s;
  s.id = getString(o, "id");
  s.accountId = getString(o, "accountId");
  s.tokenHash = getString(o, "tokenHash");
  s.device = getString(o, "device");
  s.ip = getString(o, "ip");
  s.created = getInt(o, "created").value_or(0);
  s.lastUsed = getInt(o, "lastUsed").value_or(0);
  s.expires = getInt(o, "expires").value_or(0);
  s.pinProof = getString(o, "pinProof");
  if (auto it = o.find("accessTokens"); it != o.end() && it->value().is_object()) {
    for (const auto& [hash, expiry] : it->value().get_object()) {
      // An entry whose expiry isn't an integer is dropped alone; the rest of the session still
      // loads.
      if (auto e = jsonInt64(&expiry)) s.accessTokens[std::string(hash)] = *e;
    }
  }
  s.pinFailures = static_cast<int>(getInt(o, "pinFailures").value_or(0));
  s.pinRetryAfter = getInt(o, "pinRetryAfter").value_or(0);
  if (s.id.empty() || s.accountId.empty() || s.tokenHash.empty()) return std::nullopt;
  return s;
}

// The body is an empty object; the status alone carries the reason.
WebResponse apiError(int status) { return jsonResponse(status, json::object{}); }

}  // namespace

std::optional<std::string> normalizeEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return std::nullopt;
  std::string out;
  for (char c : email) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const auto at = out.find('@');
  if (at == std::string::npos || at == 0 || out.find('@', at + 1) != std::string::npos) return std::nullopt;
  const std::string_view domain = std::string_view(out).substr(at + 1);
  const auto dot = domain.find('.');
  // Refuses "a@localhost" (no dot), "a@.org" (leading dot) and "a@example." (trailing dot).
  if (domain.empty() || dot == std::string_view::npos || dot == 0 || domain.back() == '.') return std::nullopt;
  return out;
}

// "a%20b" becomes "a b", while "100%" and "%zz" come out as they went in. Decoded text isn't
// scanned again, so "%2541" gives "%41".
std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%41" the test is 2 < 3 and holds, for "%4" it is
    // 2 < 2 and the percent sign is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// tokens_ and browserCodes_ are searched by this hash rather than by the secret itself.
std::string sha256Hex(std::string_view text) { return hexEncode(sha256(asBytes(text))); }

Website::Website(RecordStore& store, Clock& clock, MailOutbox& mail) : store_(store), clock_(clock), mail_(mail) {}

// All three kinds are read before a map is touched, so a failed read leaves memory unchanged.
// Records are added to what is already there; nothing is cleared first.
Result<void> Website::load() {
  auto accounts = store_.load("account");
  if (!accounts) return fail(accounts.error());
  auto sessions = store_.load("session");
  if (!sessions) return fail(sessions.error());
  auto browsers = store_.load("browser");
  if (!browsers) return fail(browsers.error());
  std::lock_guard lock(mu_);
  for (const auto& r : *accounts) {
    if (auto a = accountFromJson(r.json)) {
      accountByEmail_[a->email] = a->id;
      accounts_[a->id] = std::move(*a);
    } else {
      logf("devserver: skipping a damaged account record %s", r.id.c_str());
    }
  }
  // Accounts have to be loaded before this loop, because a session whose account is unknown is
  // dropped; handlers rely on that when they call accounts_.at(). Expired sessions are loaded too
  // and dealt with when their token is next presented.
  for (const auto& r : *sessions) {
    auto s = sessionFromJson(r.json);
    if (!s || !accounts_.contains(s->accountId)) continue;
    tokens_[s->tokenHash] = {s->id, TokenKind::SignIn};
    for (const auto& [hash, expiry] : s->accessTokens) tokens_[hash] = {s->id, TokenKind::Access};
    sessions_[s->id] = std::move(*s);
  }
  for (const auto& r : *browsers) {
    auto o = parseObject(r.json);
    if (!o) continue;
    for (const auto& id : stringsOf(*o, "accounts")) browsers_[r.id].insert(id);
  }
  return {};
}

// Queued writes are dropped as well, or the next commit would put old records back into the store.
// The origin and the hooks stay set.
void Website::reset() {
  std::lock_guard lock(mu_);
  accounts_.clear();
  accountByEmail_.clear();
  sessions_.clear();
  tokens_.clear();
  tickets_.clear();
  browserCodes_.clear();
  browsers_.clear();
  loginThrottle_.clear();
  lastMailTo_.clear();
  backupCodes_.clear();
  backupCandidates_.clear();
  batch_.clear();
}

void Website::setOrigin(std::string origin) {
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

void Website::setSessionEndedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  sessionEndedHook_ = std::move(hook);
}

void Website::setSignInHook(std::function<void(const SignInEvent&)> hook) {
  std::lock_guard lock(mu_);
  signInHook_ = std::move(hook);
}

// Must be called without the lock. The hooks are copied under it and called after its release, so
// a hook may call back into the website without deadlock. Ended sessions are reported before new
// sign-ins, and clearing `pending` keeps a second call from reporting them again.
void Website::runHooks(Pending& pending) {
  std::function<void(const std::string&)> ended;
  std::function<void(const SignInEvent&)> signIn;
  {
    std::lock_guard lock(mu_);
    ended = sessionEndedHook_;
    signIn = signInHook_;
  }
  if (ended) {
    for (const auto& id : pending.endedSessions) ended(id);
  }
  if (signIn) {
    for (const auto& e : pending.signIns) signIn(e);
  }
  pending = {};
}

// Takes the lock itself, so it has to run before a handler does. Until setOrigin() is called,
// origin_ is empty and a request carrying an Origin header is refused.
bool Website::originAllowed(const WebRequest& request) const {
  std::string_view origin = request.header("Origin");
  if (origin.empty()) return true;  // not a browser
  std::lock_guard lock(mu_);
  return origin == origin_;
}

// Fills the batch only; nothing reaches the store until commitLocked(). The account is serialized
// here, so later changes need another save.
void Website::saveAccountLocked(const SiteAccount& account) { batch_.put("account", account.id, accountToJson(account)); }

void Website::saveSessionLocked(const SiteSession& session) { batch_.put("session", session.id, sessionToJson(session)); }

// Writes the queued changes of one request together. When that fails, the error is logged and the
// batch dropped, while memory keeps the change and the request goes on.
void Website::commitLocked() {
  if (batch_.empty()) return;
  if (auto r = store_.apply(batch_.writes()); !r) logf("devserver: saving website records failed: %s", r.error().text().c_str());
  batch_.clear();
}

// Derives the hash again from the stored salt. Iteration count and length (32 bytes, so 64 hex
// digits) must equal those in createAccountLocked(). The count isn't kept in the record, so
// changing kPasswordIterations makes existing passwords fail.
bool Website::checkPasswordLocked(const SiteAccount& account, std::string_view password) const {
  auto salt = hexDecode(account.passwordSalt);
  if (!salt) return false;
  auto hash = pbkdf2Sha256(asBytes(password), *salt, kPasswordIterations, 32);
  if (!hash) return false;
  const std::string computed = hexEncode(*hash);
  // Compare every byte whatever the earlier ones gave.
  if (computed.size() != account.passwordHash.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff, which stays 0 only if the two strings are equal.
  for (std::size_t i = 0; i < computed.size(); ++i) diff |= static_cast<unsigned char>(computed[i] ^ account.passwordHash[i]);
  return diff == 0;
}

// `email` must already be normalized, as it is compared and stored as given. A taken address or a
// failed key derivation gives nullopt, in both cases before a map is changed.
std::optional<std::string> Website::createAccountLocked(std::string_view email, std::string_view password) {
  if (accountByEmail_.contains(std::string(email))) return std::nullopt;
  SiteAccount a;
  // 12 random bytes give 24 hex digits. A clash is drawn again, since reusing an id would
  // overwrite another account.
  do {
    a.id = hexEncode(randomBytes(12));
  } while (accounts_.contains(a.id));
  a.email = std::string(email);
  const Bytes salt = randomBytes(16);
  a.passwordSalt = hexEncode(salt);
  auto hash = pbkdf2Sha256(asBytes(password), salt, kPasswordIterations, 32);
  if (!hash) return std::nullopt;
  a.passwordHash = hexEncode(*hash);
  a.created = clock_.unixSeconds();
  accountByEmail_[a.email] = a.id;
  saveAccountLocked(a);
  // Copied because the next line moves the account, id included, into the map.
  const std::string id = a.id;
  accounts_[id] = std::move(a);
  logf("devserver: account %s created for %s", id.c_str(), std::string(email).c_str());
  return id;
}

// Returns the plain token; the session and its record hold just the hash. The caller makes sure
// the account exists, commits, and runs the hooks after unlocking, which is when the sign-in is
// announced.
std::string Website::issueSessionLocked(const std::string& accountId, std::string_view device, std::string_view ip,
                                        Pending& pending) {
  const std::string token = randomToken();
  SiteSession s;
  do {
    s.id = randomId();
  } while (sessions_.contains(s.id));
  s.accountId = accountId;
  s.tokenHash = sha256Hex(token);
  s.device = device.empty() ? std::string("Неизвестное устройство") : std::string(device);
  s.ip = std::string(ip);
  s.created = s.lastUsed = clock_.unixSeconds();
  // 30 days are 2,592,000 seconds, so a session created at 1,000,000 expires at 3,592,000. Later
  // use moves lastUsed but not this time.
  s.expires = s.created + kSessionLifetime;
  tokens_[s.tokenHash] = {s.id, TokenKind::SignIn};
  rememberTokenLocked(token);
  saveSessionLocked(s);
  pending.signIns.push_back({accountId, s.id, s.device, s.ip, clock_.unixMillis()});
  // Comes last: the index, the batch and the event above still read from `s`.
  sessions_[s.id] = std::move(s);
  return token;
}

// Replaces earlier access tokens, so the session has one at a time. Their hashes must leave
// tokens_ as well, or the index would gather dead entries. The session isn't queued for saving
// here; the new hash reaches the store when the session is next saved.
std::string Website::newAccessTokenLocked(SiteSession& session) {
  for (const auto& [hash, expiry] : session.accessTokens) tokens_.erase(hash);
  session.accessTokens.clear();
  const std::string token = randomToken();
  const std::string hash = sha256Hex(token);
  session.accessTokens[hash] = clock_.unixSeconds() + kAccessLifetime;
  tokens_[hash] = {session.id, TokenKind::Access};
  rememberTokenLocked(token);
  return token;
}

void Website::rememberTokenLocked(const std::string& token) {
  recentTokens_.push_back(token);
  // With a limit of 64, the 65th token pushes out the oldest.
  if (recentTokens_.size() > kRecentTokens) recentTokens_.pop_front();
}

std::vector<std::string> Website::recentTokens() const {
  std::lock_guard lock(mu_);
  return {recentTokens_.begin(), recentTokens_.end()};
}

// Clears the session's tokens out of the index before erasing it, because their hashes are read
// from the session. An unknown id does nothing, so ending a session twice reports it once.
// Pointers to the session, such as Resolved::session, dangle afterwards.
void Website::endSessionLocked(std::string sessionId, Pending& pending) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  tokens_.erase(it->second.tokenHash);
  for (const auto& [hash, expiry] : it->second.accessTokens) tokens_.erase(hash);
  batch_.remove("session", sessionId);
  sessions_.erase(it);
  pending.endedSessions.push_back(sessionId);
}

// Turns a token into its session, or nullopt when it can't serve `need`. Even a refusal may have
// ended an expired session, so callers must still commit and run the hooks. The returned pointer
// leads into sessions_ and is good only under the lock and until that session ends.
std::optional<Website::Resolved> Website::resolveLocked(std::string_view token, Need need, Pending& pending) {
  if (token.empty()) return std::nullopt;
  auto ref = tokens_.find(sha256Hex(token));
  if (ref == tokens_.end()) return std::nullopt;
  auto it = sessions_.find(ref->second.sessionId);
  if (it == sessions_.end()) return std::nullopt;
  SiteSession& s = it->second;
  const std::int64_t now = clock_.unixSeconds();
  Resolved r{&s, ref->second.kind, now >= s.expires};
  // An access token has its own shorter life, 24 hours against the session's 30 days. When it runs
  // out, the token is refused but the session goes on.
  if (r.kind == TokenKind::Access) {
    auto access = s.accessTokens.find(ref->first);
    if (access == s.accessTokens.end() || now >= access->second) return std::nullopt;
  }
  if (r.expired && s.pinProof.empty()) {
    // An unprotected session simply ends; a protected one waits for a fresh sign-in ("renew").
    endSessionLocked(s.id, pending);
    return std::nullopt;
  }
  // An expired session that gets this far is PIN-protected, and only the PIN endpoint may still
  // use it.
  if (r.expired && need != Need::Pin) return std::nullopt;
  // With a PIN set, the sign-in token alone isn't enough here; the access token from unlocking is
  // required.
  if (need == Need::Security && !s.pinProof.empty() && r.kind == TokenKind::SignIn) return std::nullopt;
  // An expired session keeps its old lastUsed, since reaching the PIN endpoint doesn't count as
  // use.
  if (!r.expired) {
    s.lastUsed = now;
    saveSessionLocked(s);
  }
  return r;
}

// Expects a path that starts with kApiPrefix, which is cut off unchecked: "/api/desktop/session"
// gives "session". The origin is checked for POST only, and here, while no handler holds the lock
// yet.
WebResponse Website::handleApi(const WebRequest& request) {
  std::string_view name = std::string_view(request.path).substr(kApiPrefix.size());
  const bool post = request.method == "POST";
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (post && !originAllowed(request)) return WebResponse::text(403, "cross-origin request refused\n");
  if (name == "email" && post) return email(request);
  if (name == "session" && get) return sessionLookup(request);
  if (name == "exchange" && post) return exchange(request);
  if (name == "logout" && post) return logout(request);
  if (name == "pin" && post) return pin(request);
  if (name == "sessions" && (get || post)) return sessions(request);
  if (name == "totp" && post) return totp(request);
  // A name listed here got this far because of its method, hence 405 rather than 404.
  if (name == "email" || name == "session" || name == "exchange" || name == "logout" || name == "pin" ||
      name == "totp") {
    return WebResponse::text(405, "method not allowed\n");
  }
  return WebResponse::text(404, "not found\n");
}

WebResponse Website::sessionLookup(const WebRequest& request) {
  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    auto r = resolveLocked(bearerToken(request), Need::Lookup, pending);
    if (!r) {
      answer = apiError(401);
    } else {
      // at() throws for a missing account, so a session must not outlive its account in memory.
      const auto& account = accounts_.at(r->session->accountId);
      answer = jsonResponse(200, json::object{{"sessionId", r->session->id},
                                              {"subject", account.id},
                                              {"email", account.email},
                                              {"expires", r->session->expires}});
    }
    // Also needed after a 401, because resolveLocked() may have queued the removal of an expired
    // session.
    commitLocked();
  }
  runHooks(pending);
  return answer;
}

// Trades a one-time browser code for a sign-in token. The early returns inside the lock skip
// commit and hooks, which is fine because nothing has been queued by then.
WebResponse Website::exchange(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return WebResponse::text(400, "the body must be a JSON object\n");
  const std::string code = getString(*body, "code");
  const std::string verifier = getString(*body, "verifier");
  const auto port = getInt(*body, "port");
  if (code.empty() || verifier.empty() || !port) return WebResponse::text(400, "code, verifier and port are required\n");
  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    auto it = browserCodes_.find(sha256Hex(code));
    // The expiry second itself is already too late: a code expiring at 300 is refused at 300. An
    // outdated code is erased on the way.
    if (it == browserCodes_.end() || it->second.expires <= clock_.unixSeconds()) {
      if (it != browserCodes_.end()) browserCodes_.erase(it);
      return WebResponse::text(410, "the sign-in code is unknown, used or expired\n");
    }
    // The sign-in recorded only this digest of the verifier: 32 hash bytes as 43 characters of
    // unpadded URL-safe Base64. A different alphabet or padding would fail to match.
    const std::string challenge = base64Encode(sha256(asBytes(verifier)), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    if (it->second.port != *port || it->second.challenge != challenge) {
      return WebResponse::text(403, "the verifier or port does not match the sign-in\n");
    }
    // Copied out before erase() invalidates the iterator. Erasing before the token is issued makes
    // the code work once.
    const std::string accountId = it->second.accountId;
    browserCodes_.erase(it);
    if (!accounts_.contains(accountId)) return WebResponse::text(410, "the account no longer exists\n");
    const std::string token =
        issueSessionLocked(accountId, percentDecode(request.header("X-Mervik-Device")), request.peerAddress, pending);
    commitLocked();
    answer = jsonResponse(200, json::object{{"token", token}});
  }
  runHooks(pending);
  return answer;
}

// Need::Lookup also accepts the sign-in token of a PIN-protected session, so signing out doesn't
// require unlocking first.
WebResponse Website::logout(const WebRequest& request) {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    auto r = resolveLocked(bearerToken(request), Need::Lookup, pending);
    if (!r) {
      commitLocked();
      return apiError(401);
    }
    endSessionLocked(r->session->id, pending);
    commitLocked();
  }
  runHooks(pending);
  return jsonResponse(200, json::object{});
}

// GET lists the account's sessions and POST ends one of them. Need::Security means a PIN-protected
// session has to be unlocked for either.
WebResponse Website::sessions(const WebRequest& request) {
  Pending pending;
  WebResponse answer;
  {
    std::lock_guard lock(mu_);
    auto r = resolveLocked(bearerToken(request), Need::Security, pending);
    if (!r) {
      answer = apiError(401);
    } else if (request.method == "POST") {
      auto body = parseObject(request.body, 16384);
      const std::string id = body ? getString(*body, "id") : std::string();
      auto target = sessions_.find(id);
      if (!body || id.empty()) {
        answer = WebResponse::text(400, "the session id is required\n");
      } else if (id == r->session->id) {
        // A session can't end itself here, matching canRevoke in the list; logout() does that.
        answer = apiError(403);
      } else if (target == sessions_.end() || target->second.accountId != r->session->accountId) {
        // Another account's session gets the same 404 as an unknown id, so the answer doesn't tell
        // that it exists.
        answer = apiError(404);
      } else {
        endSessionLocked(id, pending);
        answer = jsonResponse(200, json::object{});
      }
    } else {
      json::array list;
      for (const auto& [id, s] : sessions_) {
        if (s.accountId != r->session->accountId) continue;
        const bool current = id == r->session->id;
        list.push_back(json::object{{"id", id},
                                    {"canRevoke", !current},
                                    {"device", s.device},
                                    {"ip", s.ip},
                                    {"lastUTC", formatRfc3339(std::chrono::system_clock::time_point(
                                                    std::chrono::seconds(s.lastUsed)))},
                                    {"current", current}});
      }
      answer = jsonResponse(200, json::object{{"sessions", std::move(list)}});
    }
    commitLocked();
  }
  runHooks(pending);
  return answer;
}

std::optional<SessionIdentity> Website::chatIdentity(std::string_view token, std::string_view device, std::string_view ip) {
  Pending pending;
  std::optional<SessionIdentity> identity;
  {
    std::lock_guard lock(mu_);
    if (auto r = resolveLocked(token, Need::Security, pending)) {
      // An empty device or address leaves the recorded one in place.
      if (!device.empty()) r->session->device = percentDecode(device);
      if (!ip.empty()) r->session->ip = std::string(ip);
      // resolveLocked() queued the session before these two changes, so it has to be queued again.
      saveSessionLocked(*r->session);
      const auto& account = accounts_.at(r->session->accountId);
      identity = SessionIdentity{r->session->id, account.id, account.email};
    }
    commitLocked();
  }
  runHooks(pending);
  return identity;
}

Result<std::string> Website::createAccount(std::string_view email, std::string_view password) {
  auto normalized = normalizeEmail(email);
  if (!normalized) return fail("invalid e-mail address");
  // size() counts bytes: 128 characters of four UTF-8 bytes each just fit into 512.
  if (password.size() < 10 || password.size() > 512) return fail("the password must be 10 to 128 characters");
  std::lock_guard lock(mu_);
  auto id = createAccountLocked(*normalized, password);
  commitLocked();
  if (!id) return fail("an account with this e-mail address exists");
  return *id;
}

// Skips the password and any second factor, checking only that the account exists. The sign-in
// hook still runs, as for a sign-in through the browser.
Result<std::string> Website::issueToken(std::string_view accountId, std::string_view device, std::string_view ip) {
  Pending pending;
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (!accounts_.contains(std::string(accountId))) return fail("unknown account");
    token = issueSessionLocked(std::string(accountId), device, ip, pending);
    commitLocked();
  }
  runHooks(pending);
  return token;
}

std::optional<std::string> Website::accountIdByEmail(std::string_view email) const {
  // Normalized like the stored key, so the case of the letters doesn't matter.
  auto normalized = normalizeEmail(email);
  if (!normalized) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = accountByEmail_.find(*normalized);
  if (it == accountByEmail_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Website::accountEmail(std::string_view accountId) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(std::string(accountId));
  if (it == accounts_.end()) return std::nullopt;
  return it->second.email;
}

void Website::endSessions(std::string_view accountId) {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    // Ids are gathered first because endSessionLocked() erases from sessions_, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_) {
      if (s.accountId == accountId) ids.push_back(id);
    }
    for (const auto& id : ids) endSessionLocked(id, pending);
    commitLocked();
  }
  // One call after the single commit reports all the sessions that ended.
  runHooks(pending);
}

}  // namespace mervik::devserver
