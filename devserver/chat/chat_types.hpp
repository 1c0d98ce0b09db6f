#pragma once
// The chat server's records: users (one per website account that connected with a nickname),
// chats (direct chats, channels' own chats and rooms), channels, messages and live connections.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devserver/chat/channel_roles.hpp"
#include "net/web_listener.hpp"

namespace mervik::devserver {

struct ChatUser {
  std::string id;         // the internal member id
  std::string accountId;  // the website subject; empty for the service account
  std::string name;
  std::string friendId;  // public: eight digits, the first not zero
  std::string about;
  std::string avatarKey;
  bool rejectFriendRequests = false;
  std::string friendRequestRetry = "immediate";  // after a decline: "immediate", "nextDay", "nextMonth", "never"
  bool hideLastSeen = false;
  bool hidePlatform = false;
  bool keepMessagesUnread = false;
  std::int64_t lastSeen = 0;                      // Unix milliseconds of the last activity
  std::map<std::string, std::string> friends;     // member id → alias ("" = their nickname)
  std::map<std::string, std::int64_t> requestsIn;  // member id of the requester → time
  std::map<std::string, std::int64_t> declined;    // member id whose request this user declined → time
  std::int64_t bufferLimit = 0;                    // bytes; 0 = the default
  bool answersDirectMessages = false;              // demo friends that reply
  std::string steamAudience = "nobody";            // who sees the game played: "friends", "everyone"
  std::int64_t activeUntil = 0;                    // a demo friend counts as online until then (Unix ms)
  bool service = false;                            // the service's own account ("00000000")
};

struct Poll {
  std::string question;
  std::vector<std::string> options;
  bool anonymous = false;
  std::map<std::string, int> votes;  // member id → option index
};

struct AttachedFile {
  std::string id;
  std::string name;
  std::string kind;
  std::string sha256;
  std::int64_t size = 0;
};

// A link preview as clients show it under a message.
struct LinkPreview {
  std::string site;
  std::string title;
  std::string icon;   // Base64 PNG
  std::string image;  // address of the picture
  std::string video;  // address of the video the page offers
  bool empty() const { return site.empty() && title.empty() && icon.empty() && image.empty() && video.empty(); }
};

struct ChatMessage {
  std::string id;
  std::string room;
  std::int64_t seq = 0;  // server-wide order
  std::string author;    // member id
  std::int64_t time = 0;  // Unix milliseconds
  std::string text;
  int revision = 0;
  std::string clientTag;
  std::string replyTo;
  std::optional<std::string> forwardedFrom;  // the original author's name
  std::optional<AttachedFile> attachment;
  bool sticker = false;        // a sticker: an uploaded one (stickerId) or a link in text
  std::string stickerId;
  std::string stickerPackId;
  std::optional<Poll> poll;
  std::optional<LinkPreview> preview;
  std::map<std::string, std::string> reactions;  // member id → emoji
  bool reactionsUnseen = false;                  // the author has not seen the latest reaction
  std::set<std::string> hiddenFor;               // deleted "for self only" by these members
  std::set<std::string> deliveredTo;             // members whose client confirmed delivery
};

struct Conversation {
  enum class Kind { Direct, Channel, Room };
  Kind kind = Kind::Direct;
  std::string id;
  std::string channelId;  // rooms and channels: the channel
  std::string name;       // rooms (a channel's own chat is named by the channel)
  std::string icon;       // rooms
  std::vector<std::string> members;   // direct chats: the two members
  std::vector<std::string> messages;  // message ids, oldest first
  std::map<std::string, std::int64_t> readSeq;   // member id → newest seq read
  std::set<std::string> closedFor;               // direct chats hidden from these members' lists
  std::int64_t lastSeq = 0;                      // seq of the newest message
  bool service = false;                          // the service account's chat with a user
};

struct Channel {
  std::string id;
  std::string name;
  std::string owner;
  std::string avatarKey;
  std::vector<std::string> members;  // owner first, then in joining order
  std::vector<std::string> rooms;    // room ids in display order
  ChannelRoles rights;
};

struct ChatConnection {
  std::uint64_t id = 0;
  std::string userId;
  std::string accountId;
  std::string sessionId;
  std::shared_ptr<WebSocketPeer> peer;
  std::string fileKey;
  std::string platform;  // "desktop" or "mobile"
  bool away = false;
  std::string room;        // the room the account is in (voice presence; "join")
  std::string chatRoom;    // the chat open on this connection
  std::string rosterRoom;  // the roster shown
  bool copies = false;      // the client exchanges attachment copies with the user's other devices
  bool copyChecks = false;  // ... and answers availability checks
};

}  // namespace mervik::devserver
