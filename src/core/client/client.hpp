#pragma once
// Client: the core of the backend, one per window process. It holds the saved accounts and the
// active one, the one WebSocket connection to the chat server, and forwards every server event
// to the page unchanged while it writes the page's commands.
//
// Threads: bound methods call in concurrently; each connection has its own read loop thread
// and presence watcher. The client lock `mu` guards every mutable field; operations ending in
// "Locked" expect it held. No callback into the page runs under it.

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <vector>

#include "core/account/email_login.hpp"
#include "core/account/service.hpp"
#include "core/client/account_info.hpp"
#include "core/client/accounts.hpp"
#include "core/client/login_records.hpp"
#include "core/client/config.hpp"
#include "core/client/local_history.hpp"
#include "core/client/platform.hpp"
#include "core/client/server_event.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class WebSocketClient;

// Timings and limits of the session; tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds readDeadline{60'000};     // after the last frame of any kind
  std::chrono::milliseconds presenceInterval{2'000};  // idle-time poll
  std::chrono::milliseconds writeDeadline{5'000};     // per data message
  std::chrono::milliseconds probeTimeout{3'000};
  std::size_t readLimit = 2 * 1024 * 1024;            // per server message
  std::size_t maxCommandSize = 65536;                 // largest command written to the WebSocket
  std::uint32_t historyPinIterations = kHistoryPinIterations;  // PBKDF2 rounds wrapping the history key
  // Wall clock, for "lastSeenAt".
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

extern const Error errNoConnection;     // "Нет соединения с сервером"
extern const Error errInvalidMessage;   // "Некорректное сообщение"
extern const Error errConnectionBroken; // "Соединение прервано"
extern const Error errLoginCancelled;   // "Вход отменён"

class Client {
 public:
  // Creates the client for `platform` (copied). The accounts come from the window selection
  // when the platform has one, otherwise from `storedAccounts`. No connection is made.
  static std::unique_ptr<Client> New(const Context& ctx, const std::string& storedAccounts, Platform platform,
                                     ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection and every task of the client; joins their threads. Idempotent.
  void Close();

  // Connects for the page's connection attempt `attempt`, replacing any current connection.
  [[nodiscard]] Result<void> Connect(const std::string& attempt, const std::string& nickname);

  // Writes one command of the page to the current connection of `attempt`.
  [[nodiscard]] Result<void> Send(const std::string& attempt, std::string_view command);

  // Probes the current connection of `attempt` with a ping; true when its pong came back in time.
  bool CheckConnection(const Context& ctx, const std::string& attempt);

  // The saved accounts as this window sees them.
  accountStore accountsSnapshot() const;

  // --- Saved accounts (accounts_client.cpp) ---

  // The account list for the page: re-read from the shared store first (a read failure keeps
  // the list in memory), the active account first.
  std::vector<AccountInfo> Accounts();
  // The active account's id; "" when none.
  std::string ActiveAccountID() const;

  // --- Sign-in and sign-out (login.cpp) ---

  // Signs in through the browser (at most 5 minutes); saves the account without making it
  // active and answers its id.
  [[nodiscard]] Result<std::string> Login();
  // Ends a sign-in in progress, if any.
  void CancelLogin();
  // One step of the e-mail sign-in; the last step saves the account and answers its id.
  [[nodiscard]] Result<EmailStep> EmailLogin(const EmailRequest& request);
  // Removes the active account here, deletes its local data and ends its website session.
  [[nodiscard]] Result<void> Logout();

  // --- Files and transfers (files.cpp, file_transfers.cpp) ---

  // --- Local attachments (local_attachments.cpp) ---

 private:
  struct Connection;
  friend struct ClientTestAccess;  // tests reach the "Locked" operations through it

  // --- Local history (client_history.cpp) ---

  // The history of the active account, unlocked with an empty PIN and opened when needed; the
  // only way to the store. `create` is true when writing (the directory and file may be made
  // and a missing key generated and saved at once), false when reading.
  [[nodiscard]] Result<LocalHistory> historyLocked(bool create);
  // The history to install once the server accepts `pin` (empty: removed) for `account`, with
  // `record.HistoryKey` rewrapped under it; nullopt when the history is switched off.
  [[nodiscard]] Result<std::optional<LocalHistory>> prepareHistoryPINLocked(const std::string& account, std::string_view pin,
                                                                          savedAccount& record);
  // Closes the store, wipes the key and forgets the history with pendingProof_, temporaryChat_
  // and historyWarned_.
  void closeHistoryLocked();

  // --- Files and transfers, private part ---

  // --- Local attachments, private part ---

  // Local data of an account that sign-out deletes.
  struct LogoutPaths {
    std::optional<std::filesystem::path> historyFile;
    std::optional<std::filesystem::path> attachmentDir;
  };

  // The website of the platform; fails when the platform has none or its origin is invalid.
  [[nodiscard]] Result<Service> website() const;
  // Makes `after` (a changed copy of accounts_) the client's accounts and stores it: merged
  // into the shared store with a window selection, else through Platform::StoreToken.
  [[nodiscard]] Result<void> saveAccountsLocked(const accountStore& after);
  // Re-reads the shared store's records (the active id stays); nothing without a window.
  [[nodiscard]] Result<void> reloadAccountsLocked();
  // Releases this window's claims on every account but the active one.
  void keepWindowAccountLocked();
  // Renames the active account from a "state" event (and gives the old "_legacy" account its id).
  [[nodiscard]] Result<void> rememberProfileLocked(const std::string& subject, const std::string& name);
  // Saves `picture` (standard Base64 JPEG, "" clears) as the avatar of the active account `id`.
  void rememberAccountAvatarLocked(const std::string& id, const std::string& picture);
  // The profile part of a "state" event for `conn`; the save failure, if any, ends the connection.
  std::optional<Error> rememberStateProfileLocked(const std::shared_ptr<Connection>& conn, const ServerEvent& event);
  // Saves the account of a fresh sign-in token (or passes `token`'s failure on); `ctx` is the
  // sign-in's, whose end means it was cancelled.
  [[nodiscard]] Result<std::string> rememberLogin(const Context& ctx, const Service& service, Result<std::string> token);
  LogoutPaths logoutPathsLocked(const savedAccount& record);
  // Cancels the sign-in in progress and forgets its cancel action.
  void cancelLoginLocked();

  Client(const Context& ctx, Platform platform, ClientSettings settings);

  void disconnectLocked();
  [[nodiscard]] Result<void> writeLocked(const std::shared_ptr<Connection>& conn, std::string_view data);
  void read(std::shared_ptr<Connection> conn, std::optional<std::chrono::system_clock::time_point> lastInput);
  void watchPresence(const Context& ctx, std::shared_ptr<Connection> conn);
  void emitDesktopPresence(const std::shared_ptr<Connection>& conn,
                           std::optional<std::chrono::system_clock::time_point> lastInput);
  // Emits an event of `conn` unless the connection was replaced or closed locally.
  void emitFrom(const std::shared_ptr<Connection>& conn, std::string event);
  void emit(const std::string& attempt, std::string event);
  std::optional<std::chrono::milliseconds> idleTime() const;
  void reapLoopsLocked();

  const Platform platform_;
  const ClientSettings settings_;
  const Context ctx_;

  mutable std::mutex mu_;
  std::shared_ptr<Connection> ws_;
  std::string session_;
  Config signalConfig_;
  bool away_ = false;
  bool readDeferred_ = false;
  accountStore accounts_;
  bool locked_ = false;
  std::string access_;
  std::uint64_t authVersion_ = 0;
  std::optional<Context> loginCtx_;  // the sign-in in progress; cancelled when it ends or another begins
  // Counts Connect calls: only the latest may install its connection.
  std::uint64_t connectSerial_ = 0;
  bool closed_ = false;

  std::optional<LocalHistory> history_;  // at most one, for the active account
  std::string pendingProof_;             // PIN proof of an offline unlock, waiting for the website
  std::string temporaryChat_;
  bool historyWarned_ = false;

  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Loop> loops_;
};

// The time of the last input when the user has been idle at least the away threshold.
std::optional<std::chrono::system_clock::time_point> presenceLastInput(std::chrono::milliseconds idle,
                                                                       std::chrono::system_clock::time_point now);

}  // namespace mervik
