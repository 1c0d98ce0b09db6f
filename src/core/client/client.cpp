/*
 * Runs the client's life cycle and its one chat connection: connecting, writing commands, probing
 * and closing. Connect takes a snapshot of the account under the lock, dials without it, and
 * installs the result only if neither the account nor the connection attempt has changed since.
 * Two counters make that test possible: the authentication version and the Connect serial. Each
 * installed connection gets a read thread that holds its own reference, so replacing the
 * connection does not wait for the old thread. Finished threads are joined at the next Connect,
 * and the rest by Close.
 */
#include "core/client/client.hpp"

#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_info.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/connection/detail/connection.hpp"
#include "core/client/connection/dial.hpp"
#include "core/client/files/file_session.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik {

const Error errNoConnection("Нет соединения с сервером");
const Error errInvalidMessage("Некорректное сообщение");
const Error errConnectionBroken("Соединение прервано");

// The feature objects take platform_, settings_ and ctx_, so those must stay declared before them
// in the class: members are initialised in declaration order. The derived context lets Close
// cancel this client's work without ending the caller's context.
Client::Client(const Context& ctx, Platform platform, ClientSettings settings)
    : platform_(std::move(platform)),
      settings_(std::move(settings)),
      ctx_(ctx.withCancel()),
      accounts_(platform_, ctx_),
      history_(platform_, settings_.historyPinIterations, ctx_),
      files_(platform_, settings_, ctx_),
      mediaCache_(mediaCacheDir(platform_.DataDir)),
      voice_(platform_) {}

std::unique_ptr<Client> Client::New(const Context& ctx, const std::string& storedAccounts, Platform platform,
                                    ClientSettings settings) {
  if (!platform.Ring) platform.Ring = [](bool) {};
  std::unique_ptr<Client> client(new Client(ctx, std::move(platform), std::move(settings)));
  const auto& window = client->platform_.Window;
  // Runs without the lock, as no other thread can know the client yet.
  client->accounts_.restoreLocked(window ? window->initial() : restoreAccounts(storedAccounts));
  return client;
}

Client::~Client() { Close(); }

// The teardown runs once, guarded by `closed_`. The threads are swapped out under the lock, so two
// concurrent calls cannot join the same one, and joined after it is released, because a read loop
// may itself need the lock to finish.
void Client::Close() {
  std::vector<Loop> loops;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      accounts_.newAuthVersionLocked();
      accounts_.cancelLoginLocked();
      disconnectLocked();
      history_.closeLocked();
      AccountWindow::Close(platform_.Window.get());
    }
    loops.swap(loops_);
  }
  // Only now: cancelling first would wake the read loop while its connection is still current,
  // and it would report "offline". The cancel still ends a Connect that is dialling.
  ctx_.cancel();
  for (auto& loop : loops) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

accountStore Client::accountsSnapshot() const {
  std::lock_guard lock(mu_);
  return accounts_.store();
}

// Ends voice and files even when there is no connection, so it can be called in any state. The
// socket is retired before its close starts, so that its end is not taken for a broken link.
void Client::disconnectLocked() {
  closeVoiceLocked("connection-ended");
  voice_.setSupported(false);
  platform_.Ring(false);
  files_.endLocked();
  if (!ws_) return;
  ws_->retire();
  // A normal close frame tells the server the user left (rather than a broken link); the
  // connection's read loop ends when the server answers it or the wait runs out.
  ws_->socket->closeInBackground(1000, settings_.closeWait);
  // Drops just the client's reference; the read thread keeps the connection alive until it ends.
  ws_.reset();
}

// Joins only threads that have set `finished`, their last step, so the wait is short. Joining a
// running loop here could deadlock, since the caller holds the lock that loop may want.
void Client::reapLoopsLocked() {
  std::erase_if(loops_, [](Loop& loop) {
    if (!loop.finished->load()) return false;
    loop.thread.join();
    return true;
  });
}

std::optional<std::chrono::milliseconds> Client::idleTime() const {
  if (!platform_.IdleTime) return std::nullopt;
  return platform_.IdleTime();
}

void Client::emit(const std::string& session, std::string event) {
  if (platform_.Emit) platform_.Emit(session, std::move(event));
}

// A successful return does not always mean a connection: a missing nickname is reported to the
// page as an event and also returns success.
Result<void> Client::Connect(const std::string& session, const std::string& nickname) {
  if (!platform_.LoadConfig) return fail("Не удалось открыть файл подключения");
  auto config = platform_.LoadConfig();
  if (!config) return fail(config.error());

  std::uint64_t version = 0;
  std::uint64_t serial = 0;
  std::string credential;
  std::string storedToken;
  std::string pendingProof;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(errCanceled);
    if (accounts_.locked()) return fail(errPINRequired);
    // Both values are compared again after dialling: the version reveals an account switch or
    // lock, the serial a later Connect. If call 5 is still dialling when call 6 starts, call 5
    // finds 6 and discards its socket.
    version = accounts_.authVersion();
    serial = ++connectSerial_;
    if (const savedAccount* active = accounts_.activeRecord()) {
      credential = accounts_.credential();
      storedToken = active->Token;
      if (active->Protected) pendingProof = history_.pendingProof();
    }
  }
  // Done after the lock is released, as the helper makes a website request and then takes the same
  // non-recursive mutex.
  if (!pendingProof.empty()) {
    auto unlocked = unlockWithPendingProof(version, storedToken, pendingProof);
    if (!unlocked) return fail(unlocked.error());
    credential = std::move(*unlocked);
  }
  if (credential.empty()) return fail(errReloginRequired);

  // An unknown idle time counts as 0, so the user is reported as active.
  auto idle = idleTime().value_or(std::chrono::milliseconds(0));
  auto lastInput = presenceLastInput(idle, settings_.now());

  auto conn = std::make_shared<Connection>();
  conn->session = session;
  WebSocketOptions base;
  base.maxMessageSize = settings_.readLimit;
  base.readTimeout = settings_.readDeadline;
  // Every event goes to the page as text: a binary one arrives with broken bytes replaced.
  base.binaryAsText = true;
  // The callback holds the probe weakly, so it does not keep it alive; a pong that finds it gone
  // is ignored.
  base.onPong = [weak = std::weak_ptr<ConnectionProbe>(conn->probe)](std::string_view payload) {
    if (auto probe = weak.lock()) probe->pong(payload);
  };
  DialRequest request{idle, nickname, credential, platform_.Device};
  auto dialed = dial(ctx_, *config, request, base);
  if (!dialed) {
    if (is(dialed.error(), errNicknameRequired)) {
      bool unchanged = false;
      {
        std::lock_guard lock(mu_);
        unchanged = accounts_.authVersion() == version && connectSerial_ == serial;
      }
      // A superseded attempt stays silent, so the page is not asked for a nickname on behalf of an
      // old account or attempt.
      if (unchanged) emit(session, R"({"type":"nicknameRequired"})");
      return {};
    }
    // Without a website the account cannot be re-checked, and the server's refusal stands.
    if (is(dialed.error(), errReloginRequired) && platform_.Website) {
      std::lock_guard lock(mu_);
      // With a changed version the refusal concerned an earlier credential and says nothing about
      // the account active now.
      if (accounts_.authVersion() == version) {
        return fail(platform_.Device == kMobileDevice ? refreshMobileSessionLocked()
                                                      : refreshGuardLocked(accounts_.store().Active));
      }
    }
    return fail(dialed.error());
  }
  conn->socket = std::move(dialed->connection);
  conn->presence = dialed->presence;

  std::lock_guard lock(mu_);
  // Closed meanwhile, or the page has started a later attempt that must not be replaced.
  if (closed_ || connectSerial_ != serial) {
    conn->socket->abort();
    return fail(errCanceled);
  }
  if (accounts_.authVersion() != version) {
    conn->socket->abort();
    return fail(errReloginRequired);
  }
  // The old connection goes only now that the new one is ready, so a failed dial does not by
  // itself end a working connection.
  disconnectLocked();
  reapLoopsLocked();
  ws_ = conn;
  session_ = session;
  signalConfig_ = *config;
  away_ = lastInput.has_value();
  readDeferred_ = false;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread uses `this` unguarded by any reference count; that holds because Close, which the
  // destructor calls, joins it before the members are destroyed.
  loops_.push_back(Loop{std::thread([this, conn, lastInput, finished] {
                          read(conn, lastInput);
                          finished->store(true);
                        }),
                        finished});
  return {};
}

Result<std::string> Client::unlockWithPendingProof(std::uint64_t version, const std::string& storedToken,
                                                   const std::string& proof) {
  auto service = accounts_.website();
  // Starts as "unreachable", so having no website service takes the same path as a website that
  // does not answer, and the proof is kept.
  Result<PINResult> unlocked = fail(errWebsiteUnreachable);
  if (service) unlocked = service->PIN(ctx_, storedToken, PINFields{{"action", "unlock"}, {"proof", proof}});
  // The proof stays pending: the PIN was right here, only the website did not answer.
  if (!unlocked && (is(unlocked.error(), errWebsiteUnreachable) || is(unlocked.error(), errTooManyAttempts))) {
    return fail(errServerUnreachable);
  }
  std::lock_guard lock(mu_);
  // The request ran without the lock; after an account switch in that time its answer must not
  // touch the new account.
  if (accounts_.authVersion() != version) return fail(errReloginRequired);
  if (!unlocked) {
    // A real refusal drops the opened history and locks the client, undoing the offline unlock.
    history_.closeLocked();
    accounts_.setLocked(true);
    accounts_.newAuthVersionLocked();
    disconnectLocked();
    if (is(unlocked.error(), errReloginRequired)) {
      // Tells an expired token apart from a wrong PIN: only the first needs a new sign-in,
      // anything else ends in a request for the PIN.
      Error guard = refreshGuardLocked(accounts_.store().Active);
      if (is(guard, errReloginRequired)) return fail(guard);
    }
    return fail(errPINRequired);
  }
  accounts_.setAccess(unlocked->Token);
  history_.clearPendingProofLocked();
  return accounts_.access();
}

// The command is parsed to choose its route, and the session must match the live connection, so a
// page left over from an earlier attempt cannot write to the new one.
Result<void> Client::Send(const std::string& session, std::string_view command) {
  // A command too long for the WebSocket can only be a voice reply answer, which travels
  // through the file connection instead.
  if (command.size() > settings_.maxCommandSize) return sendLongVoiceReply(session, command);
  auto parsed = parseJson(command);
  if (!parsed) return fail(errInvalidMessage);

  std::unique_lock lock(mu_);
  if (!ws_ || session.empty() || session != session_) return fail(errNoConnection);
  std::optional<std::string_view> type;
  if (parsed->is_object()) type = memberString(parsed->get_object(), "type");
  if (platform_.IdleTime) {
    if (type && *type == "read") {
      auto idle = platform_.IdleTime();
      // While the user is away, a "read" command is not sent but noted in `readDeferred_`, and the
      // page still gets success. Without an idle-time source this check is skipped.
      if (away_ || (idle && *idle >= kAwayThreshold)) {
        readDeferred_ = true;
        return {};
      }
    }
  }
  std::optional<std::string> avatar;
  if (type && *type == "getAvatar") avatar = cachedAvatarLocked(command);
  if (!avatar) {
    auto prepared = prepareVoiceLocked(command);
    if (!prepared) return fail(prepared.error());
    return writeLocked(ws_, *prepared);
  }
  lock.unlock();  // events go to the page with the client lock released
  emit(session, std::move(*avatar));
  return {};
}

// Runs under the client lock, so writes from several callers go out one at a time, each bounded by
// the write deadline.
Result<void> Client::writeLocked(const std::shared_ptr<Connection>& conn, std::string_view data) {
  auto written = conn->socket->writeText(data, settings_.writeDeadline);
  if (!written) {
    logf("Write to the chat server failed: %s", written.error().text().c_str());
    logVoiceLocked("signaling-write-error");
    // Closing the socket ends its read loop, which then reports "offline".
    conn->socket->abort();
    return fail(errConnectionBroken);
  }
  return {};
}

// One probe runs per connection at a time; a second caller gets false at once, which then does not
// prove the link dead. The random id ties a pong to this probe, so a late answer to an earlier one
// does not count.
bool Client::CheckConnection(const Context& ctx, const std::string& session) {
  // A pong may come back before the wait below looks at the context; a caller that has given
  // up gets the same answer every time.
  if (ctx.done()) return false;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ConnectionProbe> probe;
  std::string id = randomId();
  {
    std::lock_guard lock(mu_);
    if (!ws_ || session.empty() || session != session_) return false;
    conn = ws_;
    probe = conn->probe;
    // Taken inside the client lock; the later steps hold the probe's lock alone, so the order is
    // never reversed and the client stays usable during the wait.
    std::lock_guard probeLock(probe->mu);
    if (probe->id) return false;
    probe->id = id;
    probe->answered = false;
  }
  Context probeCtx = ctx.withTimeout(settings_.probeTimeout);
  bool alive = false;
  if (conn->socket->writePing(id, settings_.probeTimeout)) {
    std::unique_lock lock(probe->mu);
    // Wakes on the answer, on a changed id or at the timeout, and the answer is then checked again
    // for this id.
    alive = probeCtx.wait(probe->cv, lock, [&] { return probe->answered || probe->id != id; }) &&
            probe->answered && probe->id == id;
  }
  std::lock_guard lock(probe->mu);
  // Frees the slot for the next probe, after a timeout or failed ping as well, but leaves an id
  // that is no longer this call's.
  if (probe->id == id) probe->id.reset();
  return alive;
}

// An idle time exactly at the threshold already counts as away. At 12:00:00 with 10 idle minutes,
// if that reaches the threshold, the last input was at 11:50:00.
std::optional<std::chrono::system_clock::time_point> presenceLastInput(std::chrono::milliseconds idle,
                                                                       std::chrono::system_clock::time_point now) {
  if (idle < kAwayThreshold) return std::nullopt;
  return now - idle;
}

}  // namespace mervik
