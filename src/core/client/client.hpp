#pragma once
// Client: the core of the backend, one per window process. It holds the saved accounts and the
// active one, the one WebSocket connection to the chat server, and forwards every server event
// to the page unchanged while it writes the page's commands.
//
// Each feature's state lives in an object of that feature, which the client owns and delegates
// to: the saved accounts and the lock in ClientAccounts, the local history in ClientHistory, the
// live file session in ClientFiles, the media cache in MediaCache. The connection is its own.
//
// Threads: bound methods call in concurrently; each connection has its own read loop thread
// and presence watcher. The client lock `mu_` guards every mutable field and the feature objects
// (MediaCache alone has its own lock); operations ending in "Locked" expect it held. No callback
// into the page runs under it.

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <vector>

#include "core/account/email_login.hpp"
#include "core/account/pin_proof.hpp"
#include "core/account/service.hpp"
#include "core/attachment/file.hpp"
#include "core/client/accounts/account_info.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/accounts/login_records.hpp"
#include "core/client/config.hpp"
#include "core/client/accounts/client_accounts.hpp"
#include "core/client/files/client_files.hpp"
#include "core/client/history/client_history.hpp"
#include "core/client/history/local_history.hpp"
#include "core/client/media/media_cache.hpp"
#include "core/client/voice/client_voice.hpp"
#include "core/client/accounts/offline_attempts.hpp"
#include "core/client/platform.hpp"
#include "core/client/connection/server_event.hpp"
#include "core/client/steam/steam.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class WebSocketClient;
class FileSession;
namespace direct {
class Transport;
}
struct WebRequest;
struct WebResponse;

// Timings and limits of the session; tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds readDeadline{60'000};     // after the last frame of any kind
  std::chrono::milliseconds presenceInterval{2'000};  // idle-time poll
  std::chrono::milliseconds writeDeadline{5'000};     // per data message
  std::chrono::milliseconds closeWait{1'000};         // for the server's answer to the own close frame
  std::chrono::milliseconds probeTimeout{3'000};
  std::size_t readLimit = 2 * 1024 * 1024;            // per server message
  std::size_t maxCommandSize = 65536;                 // largest command written to the WebSocket
  std::uint32_t historyPinIterations = kHistoryPinIterations;  // PBKDF2 rounds wrapping the history key
  std::uint32_t pinProofIterations = kPinProofIterations;      // PBKDF2 rounds of PIN proofs and mobile PIN hashes
  // The file buffer: per request (body included), idle connections kept, wait for "100
  // Continue", between progress events of a transfer, inbox retry after a failed pass, cache
  // pruning by the inbox loop.
  std::chrono::milliseconds fileRequestLimit{600'000};
  std::chrono::milliseconds fileIdleConnections{60'000};
  std::chrono::milliseconds fileContinueWait{2'000};
  std::chrono::milliseconds transferProgressInterval{150};
  std::chrono::milliseconds inboxRetry{30'000};
  std::chrono::milliseconds inboxPruneInterval{3'600'000};
  // Where linked pictures are relayed: the service's public site address (links into its relay
  // keep their path; "" = the platform's website) and the outside sticker catalogue's host
  // ("" = no catalogue).
  std::string publicSiteAddress;
  std::string stickerCatalogHost;
  // The voice session: how its transport is made (empty: the direct transport's defaults) and
  // how often a running session writes a "sample" record.
  std::function<Result<std::shared_ptr<direct::Transport>>()> newVoiceTransport;
  std::chrono::milliseconds voiceSampleInterval{5'000};
  // Wall clock, for "lastSeenAt" and the waits after wrong PINs.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

extern const Error errNoConnection;     // "Нет соединения с сервером"
extern const Error errInvalidMessage;   // "Некорректное сообщение"
extern const Error errConnectionBroken; // "Соединение прервано"
extern const Error errLoginCancelled;   // "Вход отменён"
extern const Error errNewPINFormat;     // "Введите от 6 до 12 цифр"
extern const Error errGuardChanged;     // "Защита аккаунта изменилась. Выберите аккаунт ещё раз"
extern const Error errReconnectFailed;  // "Не удалось восстановить соединение с сервером"
extern const Error errBadVoiceFrame;    // "Некорректный аудиокадр"

class Client {
 public:
  // The outside sticker catalogue's host its links are relayed for ("" = no catalogue).
  [[nodiscard]] std::string StickerCatalogHost() const { return settings_.stickerCatalogHost; }
  // Creates the client for `platform` (copied). The accounts come from the window selection
  // when the platform has one, otherwise from `storedAccounts`. No connection is made.
  static std::unique_ptr<Client> New(const Context& ctx, const std::string& storedAccounts, Platform platform,
                                     ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection and every task of the client; joins their threads. Idempotent.
  void Close();

  // Connects for the page's connection attempt `session`, replacing any current connection.
  [[nodiscard]] Result<void> Connect(const std::string& session, const std::string& nickname);

  // Writes one command of the page to the current connection of `session`.
  [[nodiscard]] Result<void> Send(const std::string& session, std::string_view command);

  // --- Direct voice (voice/voice_session.cpp, voice/voice_replies.cpp) ---

  // Hands one captured frame (standard Base64 of 964 bytes) of voice id `own` to the voice
  // session's transport. "Некорректный аудиокадр" for a text of the wrong length; a frame for
  // another attempt or voice id, or while muted, is dropped without an error. The client lock is
  // held only for the check, not while the transport sends.
  [[nodiscard]] Result<void> SendVoiceFrame(const std::string& session, const std::string& own,
                                            const std::string& frame);
  // The server's queue of voice messages waiting for transcription, through the file connection
  // (made for the active account when there is none): POST `body`, or GET when it is empty.
  // Answers the JSON text of the queue, "null" when the server has nothing, "[]" when the
  // active account cannot ask (locked, protected, expired, signed out).
  [[nodiscard]] Result<std::string> BackgroundVoice(const std::string& session, const std::string& body);

  // Probes the current connection of `session` with a ping; true when its pong came back in time.
  bool CheckConnection(const Context& ctx, const std::string& session);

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

  // --- PIN lock, website sessions and two-factor settings (pin_lock.cpp) ---
  // SwitchAccount and SetAccountPIN hold the client lock for their whole run, website requests
  // and PBKDF2 (on the calling thread) included; the session and two-factor calls hold it only
  // to read the credential.

  // Makes `id` the active account ("" = none), unlocking a protected account with `pin`: on the
  // website, or, when its history key is kept here, offline against that key (the website then
  // gets the proof at the next Connect). Offline attempts are limited; the wait is shared with the
  // user's other windows. The window keeps its claim only on the resulting active account.
  [[nodiscard]] Result<void> SwitchAccount(const std::string& id, const std::string& pin);
  // Sets (empty `currentPIN` on an unprotected account), changes or, with an empty `newPIN`,
  // removes the PIN of the active account `id` of an unlocked client.
  [[nodiscard]] Result<void> SetAccountPIN(const std::string& id, const std::string& currentPIN,
                                           const std::string& newPIN);
  // The website sessions of the active account `id`.
  [[nodiscard]] Result<std::vector<Session>> AccountSessions(const std::string& id);
  // Ends website session `sessionID` of the active account `id`.
  [[nodiscard]] Result<void> RevokeSession(const std::string& id, const std::string& sessionID);
  // One two-factor step ("status", "email", "setup", "enable", "disable") of the active account
  // `id`; action and value go to the website unchanged.
  [[nodiscard]] Result<TOTPResult> AccountTOTP(const std::string& id, const std::string& action,
                                               const std::string& value);

  // --- Push notifications (push.cpp), for hosts that have them ---

  // Registers this device (or, with `remove`, unregisters it) for push notifications at the
  // chat server's file service with the JSON text `body`; true when it is registered. Registering
  // needs the live connection of `attempt` and an unlocked client. At most 4 s.
  [[nodiscard]] Result<bool> SyncPushDevice(const Context& ctx, const std::string& session, const std::string& body,
                                            bool remove);

  // --- Files and transfers (files.cpp, file_transfers.cpp) ---
  // Every method takes the live connection's session first and fails with
  // "Нет соединения с файловым буфером" for another one. A send answers the stored file's
  // identifier, "full" when the buffer has no room, "canceled" when the user stopped it; only a
  // non-empty `replyTo` is sent. Transfers run on the caller's thread, outside the client lock.

  // The user's file buffer.
  [[nodiscard]] Result<Buffer> AttachmentBuffer(const std::string& session);
  // SendPickedAttachment with no reply.
  [[nodiscard]] Result<std::string> SendAttachment(const std::string& session, const std::string& room);
  // Sends the file the user picks in the platform's open-file dialog as a document; "" when the
  // dialog was cancelled.
  [[nodiscard]] Result<std::string> SendPickedAttachment(const std::string& session, const std::string& room,
                                                         const std::string& replyTo);
  // Sends `size` bytes of `reader` as the document `name`.
  [[nodiscard]] Result<std::string> SendDocument(const std::string& session, const std::string& room,
                                                 const std::string& name, std::int64_t size,
                                                 const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& reader);
  [[nodiscard]] Result<std::string> SendTaggedDocument(const std::string& session, const std::string& room,
                                                       const std::string& name, std::int64_t size,
                                                       const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& reader,
                                                       const std::string& clientTag, const std::string& replyTo);
  // Sends a dropped file of `size` bytes given as standard Base64 text.
  [[nodiscard]] Result<std::string> SendDroppedDocument(const std::string& session, const std::string& room,
                                                        const std::string& name, std::int64_t size,
                                                        const std::string& base64);
  [[nodiscard]] Result<std::string> SendDroppedDocumentReply(const std::string& session, const std::string& room,
                                                             const std::string& name, std::int64_t size,
                                                             const std::string& base64, const std::string& replyTo);
  // Sends a PNG or JPEG picture of at most 100 KiB given as standard Base64 text.
  [[nodiscard]] Result<std::string> SendImageAttachment(const std::string& session, const std::string& room,
                                                        const std::string& name, const std::string& base64);
  [[nodiscard]] Result<std::string> SendTaggedImage(const std::string& session, const std::string& room,
                                                    const std::string& name, const std::string& base64,
                                                    const std::string& clientTag, const std::string& replyTo);
  // Sends an Ogg Opus voice message given as standard Base64 text, named after the local time.
  [[nodiscard]] Result<std::string> SendVoiceAttachment(const std::string& session, const std::string& room,
                                                        const std::string& base64);
  [[nodiscard]] Result<std::string> SendTaggedVoice(const std::string& session, const std::string& room,
                                                    const std::string& base64, const std::string& clientTag,
                                                    const std::string& replyTo);
  // Downloads incoming file `id` of `size` bytes now, also above the automatic limit.
  [[nodiscard]] Result<void> ReceiveAttachment(const std::string& session, const std::string& id, std::int64_t size);
  // Withdraws sent file `id` from the buffer.
  [[nodiscard]] Result<void> CancelAttachment(const std::string& session, const std::string& id);
  // Stops the transfer of `id` ("" = the running upload); false when none runs or its last
  // byte has passed. A stopped download stays paused until ResumeAttachmentDownload.
  [[nodiscard]] Result<bool> CancelAttachmentTransfer(const std::string& session, const std::string& id);
  [[nodiscard]] Result<void> ResumeAttachmentDownload(const std::string& session, const std::string& id);

  // --- Local attachments (local_attachments.cpp) ---
  // The session argument is resolved like the page's attachment reads (readableFilesLocked), so
  // these work for the live connection and the offline history alike; the account argument
  // must be the active account. The client lock is not held during disk work, except by
  // ClearLocalAttachments.

  // The media type of the local copy of `id` ("application/octet-stream" for a copy that is
  // not media or is encrypted); "" when there is none, `id` is malformed or `session` cannot
  // read attachments.
  std::string LocalAttachmentType(const std::string& session, const std::string& id);
  // Saves the local copy of `id` where the user chooses in the platform's save dialog (offered
  // `suggestedName` when it is a safe file name, else "Вложение"); a cancelled dialog is no error.
  [[nodiscard]] Result<void> SaveAttachment(const std::string& session, const std::string& id,
                                            const std::string& suggestedName);
  // Saves the local copy of `id` to `destination` (chosen by the host), replacing it atomically.
  [[nodiscard]] Result<void> ExportAttachment(const std::string& session, const std::string& id,
                                              const std::string& destination);
  // Bytes taken by the local copies of `account`'s attachments (key and temporaries excluded).
  [[nodiscard]] Result<std::int64_t> LocalAttachmentSize(const std::string& account);
  // Deletes every local attachment copy of `account` (the cache key stays); refused while a
  // transfer or another reader works in the directory.
  [[nodiscard]] Result<void> ClearLocalAttachments(const std::string& account);

  // --- Game sharing (steam/steam.cpp) ---
  // Both need the live file connection of `session`; the server's own text explains a refusal.

  // Tells the server who may see the game played ("nobody", "friends", "everyone").
  [[nodiscard]] Result<void> SetLocalSteamAudience(const std::string& session, const std::string& audience);
  // Publishes what `detect` (when given, and only while sharing is on) finds running; without a
  // game nothing is sent, unless a game was shown before, which is then cleared once. Answers
  // the game the server now shows ("" for none). `detect` runs outside the client lock.
  [[nodiscard]] Result<std::string> ShareLocalSteamGame(const std::string& session,
                                                        const std::function<std::string()>& detect);

  // --- Stickers (stickers/stickers.cpp) ---
  // All go through the live file connection of `session`; GIFs are shrunk to fit a sticker.

  // Uploads sticker `name` (Base64 `base64`) into `pack` ("" = none), or replaces sticker
  // `replace` ("" = a new one); `crop` is empty or left, top, right, bottom of a GIF.
  [[nodiscard]] Result<void> SaveSticker(const std::string& session, const std::string& pack, const std::string& name,
                                         const std::string& base64, const std::string& replace,
                                         const std::vector<std::int64_t>& crop);
  [[nodiscard]] Result<void> AddSticker(const std::string& session, const std::string& name, const std::string& base64);
  [[nodiscard]] Result<void> AddStickerToPack(const std::string& session, const std::string& pack,
                                              const std::string& name, const std::string& base64);
  // Deletes uploaded sticker `sticker`; one already gone counts as deleted.
  [[nodiscard]] Result<void> DeleteSticker(const std::string& session, const std::string& sticker);
  [[nodiscard]] Result<mervik::StickerPacks> StickerPacks(const std::string& session);
  // One pack edit passed to the server as it is; answers the pack's identifier.
  [[nodiscard]] Result<std::string> EditStickerPack(const std::string& session, const std::string& action,
                                                    const std::string& pack, const std::string& value);
  // Copies the sticker of chat message `message` in `room` into `pack`.
  [[nodiscard]] Result<void> CopyMessageSticker(const std::string& session, const std::string& room,
                                                const std::string& message, const std::string& pack);
  // The pack the sticker of a chat message comes from; none when the server names none.
  [[nodiscard]] Result<std::optional<StickerPack>> StickerMessagePack(const std::string& session,
                                                                      const std::string& room,
                                                                      const std::string& message);

  // --- Local history for the page (client_event_cache.cpp) ---

  // The offline state (empty `room`) or one page of `room`'s messages older than `before` ("":
  // the newest), read from the local history; `session` must be the history's "localSession"
  // for a room. Every failure is "Локальная история недоступна".
  [[nodiscard]] Result<boost::json::object> LocalHistory(const std::string& session, const std::string& room,
                                                 const std::string& before);

  // --- Media cache (client_media_cache.cpp) ---

  // Bytes taken by the cached previews, covers and avatars of this user.
  [[nodiscard]] Result<std::uint64_t> MediaCacheSize();
  // Deletes the whole media cache; downloads running meanwhile store nothing.
  [[nodiscard]] Result<void> ClearMediaCache();

  // --- Local media routes (media/media_routes.cpp) ---

  // Answers a local request of the page (cached attachments, video covers, sticker and linked
  // pictures); 404 "404 page not found" for anything else. Any thread; may block on a fetch.
  WebResponse ServeHTTP(const WebRequest& request);

 private:
  struct Connection;
  friend struct ClientTestAccess;  // tests reach the "Locked" operations through it
  friend struct PinLockTestAccess;

  // --- PIN lock, private part (pin_lock.cpp, mobile_pin_client.cpp) ---

  // Re-reads the protection state of account `id` from the website after a refusal, stores it
  // and, for the active account, locks or disconnects as needed. Always an error: what the
  // caller must do next (sign in again, give the PIN, or choose the account again).
  Error refreshGuardLocked(const std::string& id);
  // The credential for website account operations of the active account `id`.
  [[nodiscard]] Result<std::string> securityToken(const std::string& id);
  // Mobile only: tests `pin` against the local PIN of `record` (account `id`); answers the
  // record's local PIN with its counters reset, or counts the failure and saves it.
  [[nodiscard]] Result<boost::json::value> checkMobilePINLocked(const std::string& id, const std::string& pin,
                                                                const savedAccount& record);
  // Mobile only: the whole of SetAccountPIN for the local PIN.
  [[nodiscard]] Result<void> setMobilePINLocked(const std::string& id, const std::string& currentPIN,
                                                const std::string& newPIN, savedAccount record);
  // Mobile only: re-checks the active account's token after the server refused it. Always an error.
  Error refreshMobileSessionLocked();
  // Connect's first step after an offline unlock: trades the pending PIN `proof` for an access
  // token on the website (without the client lock) and answers it. A website that cannot be
  // reached keeps the proof pending; a refusal locks the client.
  [[nodiscard]] Result<std::string> unlockWithPendingProof(std::uint64_t version, const std::string& storedToken,
                                                           const std::string& proof);

  // --- Direct voice, private part (voice/voice_session.cpp, voice/voice_replies.cpp) ---
  friend struct VoiceTestAccess;

  // The command `Send` writes instead of `command`: a join of the direct protocol opens (or
  // keeps) the voice session and gains the transport's "voiceKey"; leaving closes it. Fails only
  // when a new transport cannot be made (then nothing is sent).
  [[nodiscard]] Result<std::string> prepareVoiceLocked(std::string_view command);
  // Looks at server event `raw` of `type` from `conn` before anything else does (taking the
  // client lock for the four types it reads); true when it was consumed.
  bool voiceEvent(const std::shared_ptr<Connection>& conn, std::string_view type, std::string_view raw);
  // Carries the transport's events of `voice` until its transport closes: frames and routes to
  // the page of attempt `session`, packets, address proofs and refreshes to the server.
  void pumpVoice(std::shared_ptr<VoiceSession> voice, std::string session);
  void closeVoiceLocked(std::string_view reason) { voice_.closeLocked(reason); }
  void logVoiceLocked(std::string_view event, int closeCode = 0) { voice_.logLocked(event, closeCode); }
  // The route of a command too long for the WebSocket: an "answerVoiceReply" goes by POST to
  // the file connection of `session`; anything else is "Некорректное сообщение".
  [[nodiscard]] Result<void> sendLongVoiceReply(const std::string& session, std::string_view command);

  // --- Local history (client_event_cache.cpp; the state is history_) ---

  // The history of the active account of an unlocked client (ClientHistory::openLocked).
  [[nodiscard]] Result<mervik::LocalHistory> historyLocked(bool create);

  // The avatar cache lives in the media cache, per account (the live file session's folder);
  // without a file session nothing is cached or answered.
  // Keeps `picture` (standard Base64 JPEG) of avatar `key`; anything else is ignored.
  void storeAvatarLocked(std::string_view key, std::string_view picture);
  // The cached answer to a "getAvatar" command: {"type":"avatar","key":…,"image":…}, or nullopt
  // when the command must go to the server.
  std::optional<std::string> cachedAvatarLocked(std::string_view command);

  // Mirrors server event `raw` of type `type` from `conn` into the local history (before it is
  // handed to the page); failures only warn the page, once per opened history.
  void cacheEvent(const std::shared_ptr<Connection>& conn, std::string_view type, std::string_view raw);

  // --- Files and transfers, private part ---
  friend struct FileClientTestAccess;

  // The live file session when `session` is the live connection's (taking the client lock).
  [[nodiscard]] Result<std::shared_ptr<FileSession>> fileConnection(const std::string& session);
  // The file session through which the page may read attachments with `token` in an unlocked
  // client (ClientFiles::readableLocked).
  [[nodiscard]] Result<std::shared_ptr<FileSession>> readableFilesLocked(const std::string& token);
  // On a "state" event of the live `conn` with a file key and subject: makes the file session
  // (once per connection) and answers it, or null when none was made. Its inbox loop waits for
  // startInboxLocked, which the read loop calls once the event has reached the page.
  std::shared_ptr<FileSession> startFileSessionLocked(const std::shared_ptr<Connection>& conn,
                                                      const ServerEvent& event);
  // Starts the inbox loop of the live file session; once per session.
  void startInboxLocked();
  // Writes a copy exchange's answer on `conn` while it is the live connection; drops it otherwise.
  void respondAttachmentCopy(const std::shared_ptr<Connection>& conn, std::string_view type, const std::string& to,
                             const std::string& request);
  // Uploads `size` bytes of `reader` as `kind` `name` through the session of `session`.
  [[nodiscard]] Result<std::string> sendFile(const std::string& session, const std::string& room, std::string kind,
                                             std::string name, std::int64_t size,
                                             const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& reader,
                                             const std::string& clientTag, const std::string& replyTo);

  // --- Game sharing, private part ---
  friend struct SteamTestAccess;

  // The sharing state of file session `files`, made afresh for a new session.
  std::shared_ptr<SteamSharing> steamSharingLocked(const std::shared_ptr<FileSession>& files);
  // Takes the audience of a "state" event of the live connection.
  void noteSteamAudienceLocked(std::string_view audience);
  // The live file session of `session` and its sharing state.
  [[nodiscard]] Result<std::pair<std::shared_ptr<FileSession>, std::shared_ptr<SteamSharing>>> steamConnection(
      const std::string& session);

  // --- Local attachments, private part ---
  friend struct LocalAttachmentsTestAccess;
  friend struct MediaRoutesTestAccess;

  // The attachment directory of the active account `account`: the live file session's, else
  // computed from the live connection's configuration, else from the platform's; "Локальные
  // вложения аккаунта недоступны" for another account, "_legacy", "" or a locked client.
  [[nodiscard]] Result<std::filesystem::path> localAttachmentDirectoryLocked(const std::string& account);
  // The session through which `session` reads attachments (taking the client lock briefly).
  [[nodiscard]] Result<std::shared_ptr<FileSession>> readableAttachmentSession(const std::string& session);

  // Local data of an account that sign-out deletes.
  struct LogoutPaths {
    std::optional<std::filesystem::path> historyFile;
    std::optional<std::filesystem::path> attachmentDir;
  };

  // The profile part of a "state" event for `conn`; the save failure, if any, ends the connection.
  std::optional<Error> rememberStateProfileLocked(const std::shared_ptr<Connection>& conn, const ServerEvent& event);
  // Saves the account of a fresh sign-in token (or passes `token`'s failure on); `ctx` is the
  // sign-in's, whose end means it was cancelled.
  [[nodiscard]] Result<std::string> rememberLogin(const Context& ctx, const Service& service, Result<std::string> token);
  LogoutPaths logoutPathsLocked(const savedAccount& record);

  Client(const Context& ctx, Platform platform, ClientSettings settings);

  void disconnectLocked();
  [[nodiscard]] Result<void> writeLocked(const std::shared_ptr<Connection>& conn, std::string_view data);
  void read(std::shared_ptr<Connection> conn, std::optional<std::chrono::system_clock::time_point> lastInput);
  void watchPresence(const Context& ctx, std::shared_ptr<Connection> conn);
  void emitDesktopPresence(const std::shared_ptr<Connection>& conn,
                           std::optional<std::chrono::system_clock::time_point> lastInput);
  // Emits an event of `conn` unless the connection was replaced or closed locally.
  void emitFrom(const std::shared_ptr<Connection>& conn, std::string event);
  void emit(const std::string& session, std::string event);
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
  // Counts Connect calls: only the latest may install its connection.
  std::uint64_t connectSerial_ = 0;
  bool closed_ = false;

  ClientAccounts accounts_;              // guarded by mu_
  ClientHistory history_;                // guarded by mu_
  ClientFiles files_;                    // guarded by mu_; its session lives as long as ws_
  MediaCache mediaCache_;                // its own lock, taken only inside mu_ or without it
  std::shared_ptr<SteamSharing> steam_;  // guarded by mu_; of the file session it names
  ClientVoice voice_;                    // guarded by mu_; its session lives as long as ws_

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
