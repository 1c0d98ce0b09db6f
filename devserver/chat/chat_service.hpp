#pragma once
// The chat server behind "/ws/account": the handshake (session credential, nickname for new
// accounts, away state), the per-connection "state" snapshots, and the commands of the chat
// protocol: friends and profiles, direct chats, channels and rooms, history paging, messages with
// replies, receipts, edits, deletion, forwarding, reactions, polls and typing. Several
// connections of one account and of many accounts are served at once.
//
// One lock guards all chat state. Events are queued to connections under it (queuing never
// blocks), so every connection sees the events of one change in order. Thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "devserver/chat/chat_types.hpp"
#include "devserver/clock.hpp"
#include "net/web_listener.hpp"
#include "devserver/scheduler.hpp"
#include "devserver/site/website.hpp"
#include "devserver/store/record_store.hpp"
#include "devserver/voice/calls.hpp"
#include "devserver/voice/demo_voice.hpp"
#include "devserver/voice/voice_rooms.hpp"
#include "devserver/voice/voice_tickets.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

inline constexpr std::size_t kHistoryPage = 50;
inline constexpr std::int64_t kEditWindowMillis = 2 * 60 * 1000;
inline constexpr std::size_t kMaxMessageCharacters = 2000;
inline constexpr std::size_t kMaxNameCharacters = 32;
inline constexpr std::size_t kRecordedCommands = 1000;

// A public view of a chat user for the control API and the demo data.
struct ChatUserInfo {
  std::string memberId;
  std::string friendId;
  std::string name;
};

// Who is calling the file buffer with a file key.
struct FileCaller {
  std::string userId;
  std::string accountId;
};

// Where an upload goes, for the sender's outgoing list.
struct UploadTarget {
  std::vector<std::string> recipients;  // member ids
  std::string channelName;
  std::string roomName;
  bool direct = false;
};

// A failure of a file-buffer operation with the HTTP status the service answers.
struct ChatRefusal {
  int status = 400;
  std::string text;
};

class ChatService {
 public:
  static constexpr std::int64_t kDefaultBufferLimit = 512LL * 1024 * 1024;

  // `store` and `clock` must outlive the service.
  ChatService(RecordStore& store, Clock& clock);
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  [[nodiscard]] Result<void> load();
  // Drops every connection and all chat state (the store is cleared by its owner).
  void reset();
  // Ends every connection (close code 1001) and the scheduler; for server stop.
  void shutdown();
  // A connection key that chat clients must present as "Authorization: Bearer"; empty = none.
  void setConnectionKey(std::string key);

  // Decides a WebSocket upgrade of "/ws/account" for a caller the website knows (nullopt: the
  // credential was refused).
  UpgradeDecision handshake(const WebRequest& head, const std::optional<SessionIdentity>& who);

  // Closes the connections of a session that ended on the website.
  void sessionEnded(const std::string& sessionId);
  // Posts the service account's sign-in notice to the user of that account, if it has one.
  void signedIn(const SignInEvent& event);

  // --- control API and demo data
  // Renames the chat user of `accountId` (friends see the new name at once).
  [[nodiscard]] Result<void> renameUser(const std::string& accountId, const std::string& name);
  // The chat user of `accountId`, created with `name` when there is none.
  [[nodiscard]] Result<ChatUserInfo> ensureUser(const std::string& accountId, const std::string& name);
  std::optional<ChatUserInfo> userOf(const std::string& accountId) const;
  [[nodiscard]] Result<void> makeFriends(const std::string& accountA, const std::string& accountB);
  // Sends `event` (a JSON object's text, unchanged) to every connection of the account.
  [[nodiscard]] Result<std::size_t> deliverEvent(const std::string& accountId, const std::string& event);
  // Runs one command as the account would send it; the events meant for the sending connection
  // are returned (the account's live connections get everything else).
  [[nodiscard]] Result<std::vector<std::string>> actAs(const std::string& accountId, const std::string& command);
  // The commands the account's clients sent (oldest first, the last kRecordedCommands).
  std::vector<std::string> commandsOf(const std::string& accountId) const;
  // A channel owned by the account with the given rooms and members (accounts); its id.
  [[nodiscard]] Result<std::string> createChannel(const std::string& ownerAccount, const std::string& name,
                                                  const std::vector<std::string>& rooms,
                                                  const std::vector<std::string>& memberAccounts);
  // The ids of a channel's rooms, in order.
  std::vector<std::string> roomsOf(const std::string& channelId) const;
  // Posts a text message as the account into `room`, or into its direct chat with `toAccount`
  // when room is empty; `ageMillis` back-dates it (demo history). The message id.
  [[nodiscard]] Result<std::string> postMessage(const std::string& accountId, const std::string& room,
                                                const std::string& toAccount, const std::string& text,
                                                std::int64_t ageMillis = 0);
  // Demo friends: the account answers direct messages after a short pause.
  void setAnswersDirectMessages(const std::string& accountId, bool answers);
  // Sets the account's file-buffer limit in bytes (0 = the default).
  [[nodiscard]] Result<void> setBufferLimit(const std::string& accountId, std::int64_t bytes);
  // Live connections of the account.
  std::size_t connectionCount(const std::string& accountId) const;
  // Every account with a chat user (for the demo: befriend newcomers).
  void setNewUserHook(std::function<void(const std::string& accountId)> hook);

  // --- file buffer
  std::optional<FileCaller> fileCaller(std::string_view fileKey) const;
  std::int64_t bufferLimit(const std::string& userId) const;
  // Checks that `userId` may post a file into `room` (replying to `replyTo` when set) and says
  // who receives it in `target`; the refusal when not.
  std::optional<ChatRefusal> uploadTarget(const std::string& userId, const std::string& room,
                                          const std::string& replyTo, UploadTarget& target) const;
  // Posts the attachment message of an uploaded file.
  void postAttachment(const std::string& userId, const std::string& room, const AttachedFile& file,
                      const std::string& clientTag, const std::string& replyTo);
  // Sends "filesChanged" to every connection of these members.
  void filesChanged(const std::set<std::string>& userIds);
  // The newest message in `room` that carries the file, for "browse" with "attachmentId".
  std::string attachmentMessage(const std::string& room, const std::string& fileId) const;
  // The direct chat of two accounts' users (made when there is none yet); its id.
  [[nodiscard]] Result<std::string> directChatOf(const std::string& accountA, const std::string& accountB);

  // --- stickers (chat_stickers.cpp)
  // The member ids of `userId`'s friends.
  std::set<std::string> friendsOf(const std::string& userId) const;
  // The member's shown name ("" for an unknown member).
  std::string userName(const std::string& userId) const;
  // Sends "stickerPacksChanged" to every connection of these members.
  void stickerPacksChanged(const std::set<std::string>& userIds);
  // Whether member `userId` (whose friends are `friends`) may send uploaded sticker `stickerId`
  // of pack `packId`. Called under the chat's lock: it must not call back into the chat.
  using StickerAccessHook = std::function<bool(const std::string& userId, const std::set<std::string>& friends,
                                               const std::string& stickerId, const std::string& packId)>;
  void setStickerAccessHook(StickerAccessHook hook);
  // The sticker of message `messageId` in `room` when `userId` sees that message.
  struct MessageSticker {
    std::string stickerId;  // "" for a link sticker
    std::string packId;
    std::string link;
  };
  std::optional<MessageSticker> visibleSticker(const std::string& userId, const std::string& room,
                                               const std::string& messageId) const;

  // --- link previews (chat_previews.cpp)
  // Called for each new or edited text message, under the chat's lock: it must not block.
  using LinkHook = std::function<void(const std::string& messageId, int revision, const std::string& text)>;
  void setLinkHook(LinkHook hook);
  // Attaches the preview to the message while it still has `revision`, and sends
  // "messagePreview" to everyone who sees it.
  void attachPreview(const std::string& messageId, int revision, const LinkPreview& preview);

  // --- attachment copies between a user's devices (chat_copies.cpp)
  // Where the answers of devices to a copy request go: (member id, "type", "to", "request").
  using CopyAnswerHook = std::function<void(const std::string& userId, const std::string& type, const std::string& to,
                                            const std::string& request)>;
  void setCopyAnswerHook(CopyAnswerHook hook);
  // The file as the chat shows it to `userId` in `room` (a message it can see carries it).
  std::optional<AttachedFile> visibleAttachment(const std::string& userId, const std::string& room,
                                                const std::string& fileId) const;
  // Sends `event` to the user's connections that exchange copies (and answer availability
  // checks, with `checks`), except the one holding `exceptFileKey`; how many got it.
  std::size_t sendToOtherDevices(const std::string& userId, const std::string& exceptFileKey, bool checks,
                                 const boost::json::object& event);
  // --- air (voice/chat_voice.cpp)
  // Game sharing (chat/chat_steam.cpp): the audience ("nobody", "friends", "everyone") and the
  // current game of the member; the game the others now see (empty while not shared).
  [[nodiscard]] Result<void> setSteamAudience(const std::string& userId, const std::string& audience);
  std::string setSteamGame(const std::string& userId, const std::string& game);
  // The UDP registration endpoint ("127.0.0.1:port") named in the "direct" objects; "" = none.
  void setVoiceServer(std::string address);
  // What the UDP endpoint checks tickets with.
  const VoiceTickets& voiceTickets() const { return voiceTickets_; }
  // A transcription the member's client uploaded (an "answerVoiceReply" command's text); the
  // refusal when it is not one for a message the member can see.
  [[nodiscard]] Result<void> voiceReplyUpload(const std::string& userId, std::string_view command);
  // The transcriptions clients answered (voice/chat_voice_replies.cpp), oldest first: each
  // {"room", "messageId", "text", "from"} (the answering member).
  boost::json::array voiceReplyAnswers() const;

 private:

  class Connection;
  friend class Connection;

  // A command in progress: the connection it came from and what it changes.
  struct Turn {
    ChatConnection& from;
    std::set<std::string> stateUsers;  // users whose connections get a fresh "state"
    std::vector<std::string>* replies = nullptr;  // set for commands without a live connection
  };

  // chat_service.cpp: connections, dispatch, persistence, presence
  void onOpen(const std::shared_ptr<ChatConnection>& connection);
  void onMessage(std::uint64_t connectionId, std::string_view text);
  void onClose(std::uint64_t connectionId);
  void dispatchLocked(Turn& turn, const boost::json::object& command);
  void finishTurnLocked(Turn& turn);
  void reply(Turn& turn, const boost::json::object& event);
  // voice/chat_voice_replies.cpp: the voice messages clients are asked to transcribe
  void voiceReplyReady(Turn& turn);
  void answerVoiceReply(Turn& turn, const boost::json::object& cmd);
  void storeVoiceReplyLocked(const std::string& userId, const std::string& messageId, const std::string& text);
  void offerVoiceReplyJobLocked(const ChatMessage& m);
  boost::json::object voiceReplyJobLocked(const ChatMessage& m) const;
  void replyError(Turn& turn, std::string_view command, std::string_view text, std::string_view clientTag = {});
  void sendToUserLocked(const std::string& userId, const boost::json::object& event);
  void sendToConnection(const ChatConnection& c, const boost::json::object& event);
  void sendStateLocked(const ChatConnection& c);
  void presenceChangedLocked(Turn& turn, const std::string& userId);
  std::vector<ChatConnection*> connectionsOfLocked(const std::string& userId);
  bool onlineLocked(const std::string& userId) const;
  bool awayLocked(const std::string& userId) const;
  ChatUser& createUserLocked(const std::string& accountId, const std::string& name);
  std::string newFriendIdLocked();
  std::string newIdLocked(std::string_view prefix);
  void touch(std::string_view kind, const std::string& id);
  void persistLocked();
  void recordCommandLocked(const std::string& userId, std::string_view text);
  Conversation& serviceChatLocked(const std::string& userId);

  // chat_state.cpp: snapshots and records as each viewer sees them
  boost::json::object stateLocked(const ChatConnection& c) const;
  boost::json::object friendRecordLocked(const ChatUser& viewer, const ChatUser& other) const;
  boost::json::object memberRecordLocked(const ChatUser& viewer, const ChatUser& other) const;
  boost::json::object directRecordLocked(const ChatUser& viewer, const Conversation& chat) const;
  boost::json::object channelRecordLocked(const ChatUser& viewer, const Channel& channel) const;
  boost::json::object messageRecordLocked(const ChatUser& viewer, const ChatMessage& m) const;
  boost::json::object quoteLocked(const ChatMessage& m) const;
  boost::json::object reactionsLocked(const ChatUser& viewer, const ChatMessage& m) const;
  boost::json::object pollLocked(const ChatUser& viewer, const ChatMessage& m) const;
  boost::json::object platformsLocked(const std::string& userId) const;
  std::string displayNameLocked(const ChatUser& viewer, const ChatUser& other) const;
  std::string receiptLocked(const ChatMessage& m) const;

  // chat_messages.cpp
  void history(Turn& turn, const Conversation& chat, const std::string& attachmentId);
  void olderHistory(Turn& turn, const boost::json::object& cmd);
  void read(Turn& turn, const boost::json::object& cmd);
  void delivered(Turn& turn, const boost::json::object& cmd);
  void message(Turn& turn, const boost::json::object& cmd);
  // The sticker a "message" command with "sticker" chose, or the refusal (chat_stickers.cpp).
  struct StickerChoice {
    std::string stickerId;
    std::string packId;
    std::string link;
  };
  Result<StickerChoice> stickerChoiceLocked(const std::string& userId, const boost::json::object& cmd) const;
  void createPoll(Turn& turn, const boost::json::object& cmd);
  void votePoll(Turn& turn, const boost::json::object& cmd);
  void editMessage(Turn& turn, const boost::json::object& cmd);
  void deleteMessage(Turn& turn, const boost::json::object& cmd);
  void forwardMessages(Turn& turn, const boost::json::object& cmd);
  void setReaction(Turn& turn, const boost::json::object& cmd);
  void viewReactions(Turn& turn, const boost::json::object& cmd);
  void directActivity(Turn& turn, const boost::json::object& cmd);
  ChatMessage& appendMessageLocked(Conversation& chat, const std::string& author, std::string text);
  void announceMessageLocked(const Conversation& chat, const ChatMessage& m);
  void scheduleAnswerLocked(const Conversation& chat, const std::string& author, const std::string& text);
  void afterReadLocked(Conversation& chat, const std::string& userId, std::int64_t oldSeq);
  bool canDeleteForAllLocked(const std::string& userId, const Conversation& chat, const ChatMessage& m) const;

  // chat_friends.cpp
  void requestFriend(Turn& turn, const boost::json::object& cmd);
  void answerFriend(Turn& turn, const boost::json::object& cmd, bool accept);
  void declineAll(Turn& turn);
  void removeFriend(Turn& turn, const boost::json::object& cmd);
  void openDirect(Turn& turn, const boost::json::object& cmd);
  void closeDirect(Turn& turn, const boost::json::object& cmd);
  void friendProfile(Turn& turn, const boost::json::object& cmd);
  void setAlias(Turn& turn, const boost::json::object& cmd);
  void getAvatar(Turn& turn, const boost::json::object& cmd);
  void setName(Turn& turn, const boost::json::object& cmd);
  void setAvatar(Turn& turn, const boost::json::object& cmd);
  void setAbout(Turn& turn, const boost::json::object& cmd);
  void setPrivacy(Turn& turn, const boost::json::object& cmd, std::string_view type);
  void rotateFriendId(Turn& turn, const boost::json::object& cmd);
  void setAway(Turn& turn, const boost::json::object& cmd);
  void befriendLocked(ChatUser& a, ChatUser& b);
  Conversation& directChatLocked(const std::string& a, const std::string& b);
  void stateToRelatedLocked(Turn& turn, const std::string& userId);

  // chat_presence.cpp: demo friends, who have no client, are online while they act
  void actedLocked(const std::string& userId);
  void activityEndedLocked(const std::string& userId);
  // Sends a fresh "state" to everyone who sees the user's presence.
  void presenceOfUserChangedLocked(const std::string& userId);
  // Stores a Base64 JPEG or PNG avatar; the new key, or the refusal text.
  Result<std::string> storeAvatarLocked(const std::string& base64);

  // chat_channels.cpp
  void browse(Turn& turn, const boost::json::object& cmd);
  void browseCall(Turn& turn, const Call& call);
  void join(Turn& turn, const boost::json::object& cmd);
  void leave(Turn& turn, const boost::json::object& cmd);
  void showFriends(Turn& turn);
  void createChannelCommand(Turn& turn, const boost::json::object& cmd);
  void invite(Turn& turn, const boost::json::object& cmd);
  void editChannel(Turn& turn, const boost::json::object& cmd, std::string_view type);
  void deleteChannel(Turn& turn, const boost::json::object& cmd);
  void leaveChannel(Turn& turn, const boost::json::object& cmd);
  void deleteRoom(Turn& turn, const boost::json::object& cmd);
  void moveRoom(Turn& turn, const boost::json::object& cmd);
  void removeMember(Turn& turn, const boost::json::object& cmd);

  // chat_roles.cpp
  void saveChannelRole(Turn& turn, const boost::json::object& cmd);
  void deleteChannelRole(Turn& turn, const boost::json::object& cmd);
  void editRoomRole(Turn& turn, const boost::json::object& cmd);
  void setMemberPermissionsCommand(Turn& turn, const boost::json::object& cmd);
  void setMemberBadgeCommand(Turn& turn, const boost::json::object& cmd);
  // The owner holds everything; a member what their role or own rights give, in a room after its overrides.
  bool holdsLocked(const Channel& channel, const std::string& userId, std::string_view permission,
                   const std::string& roomId = {}) const;
  // The same for a channel's own chat or one of its rooms; nobody holds them in a direct chat.
  bool holdsInChatLocked(const std::string& userId, const Conversation& chat, std::string_view permission) const;
  // The roles, rights and badges of a channel record as the viewer sees them.
  void addRoleFieldsLocked(boost::json::object& record, const ChatUser& viewer, const Channel& channel) const;
  void badgeOfMemberLocked(boost::json::object& record, const Channel& channel, const std::string& memberId) const;

  // chat_copies.cpp
  void copyAnswer(Turn& turn, const boost::json::object& cmd, const std::string& type);
  Channel& newChannelLocked(const std::string& owner, const std::string& name);
  Conversation& newRoomLocked(Channel& channel, const std::string& name);
  void dropConversationLocked(const std::string& id);
  void channelChangedLocked(Turn& turn, const Channel& channel);

  // voice/chat_voice.cpp
  void voiceCommand(Turn& turn, const boost::json::object& cmd);
  void removeVoiceMember(Turn& turn, const boost::json::object& cmd);
  void voiceRelay(Turn& turn, const boost::json::object& cmd);
  void voiceAddress(Turn& turn, const boost::json::object& cmd);
  void voiceRefresh(Turn& turn, const boost::json::object& cmd);
  void disconnectRemoteVoice(Turn& turn, const boost::json::object& cmd);
  // Ends the account's air on another of its connections, telling that one why.
  void takeOverVoiceLocked(Turn& turn, const std::string& voiceId, std::string_view reason, std::string_view text);
  // Takes the connection off air; everyone who sees the room gets a fresh "state".
  void endVoiceLocked(Turn& turn, std::uint64_t connection);
  // Ends the air of connections that closed, moved elsewhere or lost the room.
  void pruneVoiceLocked(Turn& turn);
  void voiceChangedLocked(Turn& turn, const std::string& room);
  std::string voiceRoomNameLocked(const Conversation& chat) const;
  void addVoiceFieldsLocked(boost::json::object& member, const ChatConnection& c) const;
  boost::json::array voiceMembersLocked(const ChatUser& viewer, const std::string& room) const;
  // The account's air on another connection, for one that is not on air itself.
  std::optional<boost::json::object> remoteVoiceLocked(const ChatConnection& c) const;
  // The direct transport's configuration for a participant that uses it.
  std::optional<boost::json::object> directLocked(const ChatConnection& c) const;

  // voice/chat_calls.cpp
  void call(Turn& turn, const boost::json::object& cmd);
  void inviteCall(Turn& turn, const boost::json::object& cmd);
  void answerCall(Turn& turn, const boost::json::object& cmd, bool accept);
  void hangup(Turn& turn, const boost::json::object& cmd);
  void signal(Turn& turn, const boost::json::object& cmd);
  void inviteToRoom(Turn& turn, const boost::json::object& cmd, bool voice);
  void answerRoomInvite(Turn& turn, const boost::json::object& cmd, std::string_view type);
  // Connection numbers of the air of demo friends that the server itself plays.
  static bool playedByServer(std::uint64_t connection);
  std::string callNameLocked(const ChatUser& viewer, const Call& call) const;
  boost::json::array peopleLocked(const ChatUser& viewer, const std::vector<std::string>& ids) const;
  // "call", "incoming", "roomInvites" and the pending invitees of a connection's "state".
  void addCallFieldsLocked(boost::json::object& state, const ChatConnection& c) const;
  void addServerPlayedMembersLocked(const ChatUser& viewer, const std::string& room, boost::json::array& members) const;
  bool canInviteToCallLocked(const ChatUser& viewer, const ChatUser& other) const;
  void callChangedLocked(Turn& turn, const Call& call);
  static void stateUsers(Turn& turn, const std::string& userId);
  std::string inviteToCallLocked(Turn& turn, Call& call, const std::string& userId);
  void answerAsServerLocked(const std::string& callId, const std::string& inviteId, const std::string& userId);
  // One 20 ms frame of a server-played friend's tone to the direct listeners of its air, then
  // the next one, while that air lasts.
  void demoToneTick(std::uint64_t connection, std::chrono::steady_clock::time_point due);
  // Takes the member out of the call (off its air too); a call with nobody to talk to ends.
  void leaveCallLocked(Turn& turn, const std::string& userId, const std::string& callId);
  // Participants whose connection closed leave their call; invitations into lost rooms go.
  void pruneCallsLocked(Turn& turn);

  // chat/chat_steam.cpp
  void addSteamGameLocked(boost::json::object& record, const ChatUser& viewer, const ChatUser& other) const;

  // Access rules (chat_state.cpp).
  ChatUser* userLocked(const std::string& id);
  const ChatUser* userLocked(const std::string& id) const;
  ChatUser* userByAccountLocked(const std::string& accountId);
  const ChatUser* userByAccountLocked(const std::string& accountId) const;
  ChatUser* userByFriendIdLocked(const std::string& friendId);
  Conversation* conversationLocked(const std::string& id);
  const Conversation* conversationLocked(const std::string& id) const;
  Channel* channelLocked(const std::string& id);
  const Channel* channelLocked(const std::string& id) const;
  ChatMessage* messageLocked(const std::string& id);
  const ChatMessage* messageLocked(const std::string& id) const;
  // The members who see this chat (direct chats: the two; channels and rooms: the channel's).
  std::vector<std::string> audienceLocked(const Conversation& chat) const;
  bool canSeeLocked(const std::string& userId, const Conversation& chat) const;
  // Empty when the user may write; else the refusal text.
  std::string writeRefusalLocked(const std::string& userId, const Conversation& chat) const;
  std::int64_t unreadLocked(const std::string& userId, const Conversation& chat) const;
  bool visibleLocked(const std::string& userId, const ChatMessage& m) const;
  bool ownsChannelLocked(const std::string& userId, const Conversation& chat) const;

  RecordStore& store_;
  Clock& clock_;
  Scheduler scheduler_;

  mutable std::mutex mu_;
  std::string connectionKey_;
  std::map<std::string, ChatUser> users_;
  std::map<std::string, std::string> userByAccount_;
  std::map<std::string, std::string> userByFriendId_;
  std::map<std::string, Conversation> conversations_;
  std::map<std::string, Channel> channels_;
  std::map<std::string, ChatMessage> messages_;
  std::map<std::string, std::string> avatars_;  // key → Base64 picture
  std::map<std::uint64_t, std::shared_ptr<ChatConnection>> connections_;
  std::map<std::string, std::string> fileKeys_;  // file key → member id
  std::map<std::string, std::deque<std::string>> commands_;  // member id → recorded commands
  std::uint64_t nextConnectionId_ = 1;
  std::int64_t seq_ = 0;
  std::set<std::pair<std::string, std::string>> dirty_;  // (kind, id) to write to the store
  std::function<void(const std::string&)> newUserHook_;
  LinkHook linkHook_;
  StickerAccessHook stickerAccess_;
  CopyAnswerHook copyAnswerHook_;
  VoiceRooms voice_;
  Calls calls_;
  std::uint64_t serverPlayedJoins_ = 0;
  std::map<std::uint64_t, DemoVoice> demoVoices_;  // connection number → the tone it plays
  std::map<std::string, std::string> steamGames_;  // member id → the game shown (not kept: it lasts a session)
  VoiceTickets voiceTickets_;
  std::string voiceServer_;
  // Connections that offered voice replies, and the answers by message id (not kept).
  std::set<std::uint64_t> voiceReplyReady_;
  struct VoiceReplyAnswer {
    std::string room, text, from;
    std::int64_t order = 0;
  };
  std::map<std::string, VoiceReplyAnswer> voiceReplyAnswers_;
  std::int64_t voiceReplyOrder_ = 0;
  bool stopped_ = false;
};

// True when `name` is a usable nickname: 1 to 32 characters after trimming, valid UTF-8, no
// control characters.
bool validNickname(std::string_view name);
// Trims ASCII white space at both ends.
std::string trimmed(std::string_view text);
// Characters (code points) of UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::size_t> utf8Length(std::string_view text);

}  // namespace mervik::devserver
