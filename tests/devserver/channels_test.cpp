// Channels and rooms, browse with separate chat and roster, polls, forwarding, avatars, the
// profile and privacy settings, aliases and public id rotation.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "util/base64.hpp"

namespace mervik::test {
namespace {

// Connects two befriended accounts, A and B, to a dev server through separate chat clients and
// checks commands by the events and state that reach either side. A test usually sends through one
// client, then waits on the same or the other client until an event or a state matching a
// predicate arrives. Ids of channels, rooms and messages come out of those replies and feed the
// next commands, so the steps in a test depend on their order. Refused commands are checked by the
// command name or text in the error, or by an error field in the result event.
class ChannelsTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    // Friendship is made before the clients open, because tests read friends.at(0) directly and
    // at() throws on an empty list.
    befriend(a_, b_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    ca_->state();
    cb_->state();
  }

  // A channel owned by A with B in it; its id.
  std::string channelWithB(const std::string& name = "Клуб") {
    ca_->send({{"type", "create"}, {"browse", true}, {"name", name}, {"targets", json::array{b_.memberId}}});
    // Any non-empty room list ends the wait and entry 0 is taken as the new channel. That holds
    // only while A has no other channel, so call this helper once per test, before any other
    // channel is created.
    auto state = ca_->state([](const json::object& s) { return !objects(s, "rooms").empty(); });
    const std::string id = str(objects(state, "rooms").at(0), "id");
    ca_->expect("history");
    // Waiting for B's state as well means the channel is visible to both sides on return. The
    // state is kept so a test can look at the channel as B first saw it.
    lastStateOfB_ = cb_->state([](const json::object& s) { return !objects(s, "rooms").empty(); });
    return id;
  }
  // The room id is not taken from the channelEdited reply but found by name in A's state. The name
  // must therefore be new in the channel: an existing room of that name would satisfy the wait
  // before the new one appears.
  std::string createRoom(const std::string& channel, const std::string& name) {
    ca_->send({{"type", "createRoom"}, {"room", channel}, {"name", name}});
    ca_->expect("channelEdited");
    auto state = ca_->state([&](const json::object& s) {
      auto ch = findById(objects(s, "rooms"), channel);
      return ch && findById(objects(*ch, "rooms"), name, "name").has_value();
    });
    // The nested dereferences rely on the predicate above, which accepts a state only when both
    // the channel and the named room are found in it.
    return str(*findById(objects(*findById(objects(state, "rooms"), channel), "rooms"), name, "name"), "id");
  }
  // Names keep the order of the state, so comparing the whole vector checks position as well as
  // content. An unknown channel gives an empty vector.
  static std::vector<std::string> roomNames(const json::object& state, const std::string& channel) {
    std::vector<std::string> names;
    if (auto ch = findById(objects(state, "rooms"), channel)) {
      for (const auto& r : objects(*ch, "rooms")) names.push_back(str(r, "name"));
    }
    return names;
  }

  // Filled once in SetUp. The friendId stored here does not follow a rotation, so after one it is
  // still the old id.
  Account a_;
  Account b_;
  // Set only by channelWithB, and empty until that has run.
  json::object lastStateOfB_;
  std::unique_ptr<ChatClient> ca_;
  std::unique_ptr<ChatClient> cb_;
};

// The smallest JPEG header the server's sniffing accepts, padded to `size` bytes.
std::string jpegBase64(std::size_t size) {
  // The size must be at least 3, since three bytes are written by index. The rest stays zero, so
  // equal sizes give equal strings and a test can rebuild the expected image instead of storing
  // it.
  Bytes b(size, 0);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[2] = 0xFF;
  return base64Encode(b);
}

TEST_F(ChannelsTest, OwnerManagesRoomsAndMembersLeave) {
  const std::string channel = channelWithB();
  // The owner flag depends on who is looking: it is false in B's state while ownerFriendId still
  // names A.
  auto forB = findById(objects(lastStateOfB_, "rooms"), channel);
  ASSERT_TRUE(forB.has_value());
  EXPECT_FALSE(forB->at("owner").as_bool());
  EXPECT_EQ(str(*forB, "ownerFriendId"), a_.friendId);

  const std::string news = createRoom(channel, "Новости");
  const std::string games = createRoom(channel, "Игры");
  ca_->send({{"type", "renameRoom"}, {"room", news}, {"name", "Объявления"}});
  EXPECT_EQ(str(ca_->expect("channelEdited"), "command"), "renameRoom");
  ca_->send({{"type", "setRoomIcon"}, {"room", news}, {"icon", "megaphone"}});
  ca_->expect("channelEdited");
  // Here "room" carries the channel and "roomId" the room to move. With "after" false the room
  // lands before its target, so the order Новости, Игры becomes Игры, Объявления, the first room
  // having been renamed in between.
  ca_->send({{"type", "moveRoom"}, {"room", channel}, {"roomId", games}, {"targetRoomId", news}, {"after", false}});
  auto moved = ca_->state([&](const json::object& s) { return roomNames(s, channel) == std::vector<std::string>{"Игры", "Объявления"}; });
  auto rooms = objects(*findById(objects(moved, "rooms"), channel), "rooms");
  // After the move index 1 is the renamed room with its chosen icon. Index 0 was never given an
  // icon and shows the default, "chat".
  EXPECT_EQ(str(rooms[1], "icon"), "megaphone");
  EXPECT_EQ(str(rooms[0], "icon"), "chat");

  // B is still a member at this point, so these refusals come from not being the owner rather than
  // from not being in the channel.
  const std::vector<std::pair<json::object, std::string>> refused = {
      {{{"type", "renameChannel"}, {"room", channel}, {"name", "Захват"}}, "renameChannel"},
      {{{"type", "deleteRoom"}, {"room", news}}, "deleteRoom"},
      {{{"type", "deleteChannel"}, {"room", channel}}, "deleteChannel"},
  };
  for (const auto& [command, type] : refused) {
    cb_->send(command);
    EXPECT_EQ(str(cb_->expect("error"), "command"), type);
  }
  // The owner is refused too when the value is bad: an unknown icon name here, then a channel name
  // of 65 characters.
  ca_->send({{"type", "setRoomIcon"}, {"room", news}, {"icon", "volcano"}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "setRoomIcon");
  ca_->send({{"type", "renameChannel"}, {"room", channel}, {"name", std::string(65, 'x')}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "renameChannel");
  // The owner cannot leave the channel; it goes away through deleteChannel at the end of the test.
  ca_->send({{"type", "leaveChannel"}, {"room", channel}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "leaveChannel");

  ca_->send({{"type", "deleteRoom"}, {"room", games}});
  // The one room left carries its new name, which also shows that B's refused deleteRoom did not
  // remove it.
  ca_->state([&](const json::object& s) { return roomNames(s, channel) == std::vector<std::string>{"Объявления"}; });

  cb_->send({{"type", "leaveChannel"}, {"room", channel}});
  cb_->state([&](const json::object& s) { return !findById(objects(s, "rooms"), channel); });
  // B's departure must also reach A: the access list shrinks to one entry, the owner.
  auto afterLeave = ca_->state([&](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel);
    return ch && ch->at("access").as_array().size() == 1;
  });

  // Invited back, then removed by the owner, then the channel goes.
  ca_->send({{"type", "invite"}, {"room", channel}, {"targets", json::array{b_.memberId}}});
  cb_->state([&](const json::object& s) { return findById(objects(s, "rooms"), channel).has_value(); });
  // Removal names the member by friendId, while the invitation above used memberId.
  ca_->send({{"type", "removeChannelMember"}, {"room", channel}, {"friendId", b_.friendId}});
  cb_->state([&](const json::object& s) { return !findById(objects(s, "rooms"), channel); });
  ca_->send({{"type", "deleteChannel"}, {"room", channel}});
  ca_->state([&](const json::object& s) { return objects(s, "rooms").empty(); });
}

TEST_F(ChannelsTest, BrowseKeepsChatAndRosterApart) {
  const std::string channel = channelWithB();
  const std::string room = createRoom(channel, "Комната");
  cb_->send({{"type", "browse"}, {"room", room}});
  // Browsing a room changes only the chat side: chatRoom becomes the room, while rosterRoom stays
  // on the channel that contains it.
  auto state = cb_->state([&](const json::object& s) { return str(s, "chatRoom") == room; });
  EXPECT_EQ(str(state, "rosterRoom"), channel);
  EXPECT_EQ(str(cb_->expect("history"), "room"), room);
  // Both A and B count as channel members, although only B has opened the room. Who is present in
  // the chat is listed separately in chatMembers.
  EXPECT_EQ(objects(state, "channelMembers").size(), 2u);
  auto present = findById(objects(state, "chatMembers"), b_.memberId);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(str(*present, "roomId"), room);

  // The other member sees who has the room open.
  auto seen = ca_->state([&](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel);
    if (!ch) return false;
    auto r = findById(objects(*ch, "rooms"), room);
    return r && !r->at("chatMemberIds").as_array().empty();
  });
  auto r = findById(objects(*findById(objects(seen, "rooms"), channel), "rooms"), room);
  // chatMemberIds holds friendIds, whereas chatMembers above was searched by memberId. The count
  // is 1 because B alone has the room open.
  EXPECT_EQ(r->at("chatMemberIds").as_array().at(0).as_string(), b_.friendId);
  EXPECT_EQ(r->at("count").as_int64(), 1);

  cb_->send({{"type", "showFriends"}});
  auto home = cb_->state([](const json::object& s) { return str(s, "chatRoom").empty(); });
  EXPECT_EQ(str(home, "rosterRoom"), "");

  // "join" puts the account into the room; "leave" takes it out again but keeps the chat on show
  // (only "showFriends" returns to the friends view here), and leaves another room alone.
  cb_->send({{"type", "join"}, {"room", room}});
  // Joining is tracked in "room", apart from the browsed chatRoom. B is the only one who joined,
  // so members has one entry.
  auto joined = cb_->state([&](const json::object& s) { return str(s, "room") == room; });
  EXPECT_EQ(objects(joined, "members").size(), 1u);
  cb_->expect("history");
  cb_->send({{"type", "leave"}, {"room", channel}});
  // No predicate is given because nothing should change: the next state must still show B in the
  // room after a leave that named the channel.
  auto stays = cb_->state();
  EXPECT_EQ(str(stays, "room"), room);
  cb_->send({{"type", "leave"}, {"room", room}});
  auto left = cb_->state([](const json::object& s) { return str(s, "room").empty(); });
  EXPECT_EQ(str(left, "chatRoom"), room);
  // Joining moved the roster to the room itself, and leaving keeps it there. After plain browsing
  // it was the channel instead.
  EXPECT_EQ(str(left, "rosterRoom"), room);
  cb_->send({{"type", "showFriends"}});
  cb_->state([](const json::object& s) { return str(s, "chatRoom").empty() && str(s, "rosterRoom").empty(); });

  cb_->send({{"type", "browse"}, {"room", "rm-nothing"}});
  EXPECT_EQ(str(cb_->expect("error"), "command"), "browse");
}

TEST_F(ChannelsTest, PollsCountVotesAndHideAnonymousVoters) {
  const std::string channel = channelWithB();
  auto poll = [](bool anonymous, json::array options) {
    return json::object{{"question", "Когда созвон?"}, {"options", std::move(options)}, {"anonymous", anonymous}};
  };
  // A direct chat is opened only to supply a room id for the first refused case below.
  ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
  const std::string dm = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  // All four cases send the same command, so the error's command could not tell them apart and a
  // fragment of its text is matched instead. They cover a poll in a direct chat, too few options,
  // options differing only in case (Да and да), and an empty option.
  const std::vector<std::pair<json::object, std::string>> refused = {
      {{{"type", "createPoll"}, {"room", dm}, {"poll", poll(false, {"Да", "Нет"})}}, "личных"},
      {{{"type", "createPoll"}, {"room", channel}, {"poll", poll(false, {"Да"})}}, "от 2 до 10"},
      {{{"type", "createPoll"}, {"room", channel}, {"poll", poll(false, {"Да", "да"})}}, "отличаться"},
      {{{"type", "createPoll"}, {"room", channel}, {"poll", poll(false, {"Да", ""})}}, "от 1 до 100"},
  };
  for (const auto& [command, text] : refused) {
    ca_->send(command);
    auto error = ca_->expect("error");
    EXPECT_NE(str(error, "text").find(text), std::string::npos) << str(error, "text");
  }

  for (bool anonymous : {false, true}) {
    ca_->send({{"type", "createPoll"}, {"room", channel}, {"poll", poll(anonymous, {"Утром", "Вечером"})}, {"clientTag", "p"}});
    // The poll is picked up on B's side, and the message id found there is what votePoll needs.
    auto created = cb_->expect("message", [](const json::object& e) { return e.at("message").as_object().contains("poll"); });
    const auto& message = created.at("message").as_object();
    EXPECT_EQ(str(message.at("poll").as_object(), "question"), "Когда созвон?");
    const std::string id = str(message, "id");
    // Choices count from zero, so 1 is the second option, Вечером, and its result is read from
    // options.at(1) below.
    cb_->send({{"type", "votePoll"}, {"room", channel}, {"messageId", id}, {"choice", 1}});
    auto forB = cb_->expect("pollUpdated");
    EXPECT_EQ(forB.at("poll").as_object().at("myChoice").as_int64(), 1);
    auto forA = ca_->expect("pollUpdated");
    // myChoice goes to the voter alone. A receives the same update without it, having not voted.
    EXPECT_FALSE(forA.at("poll").as_object().contains("myChoice"));
    const auto& option = forA.at("poll").as_object().at("options").as_array().at(1).as_object();
    EXPECT_EQ(option.at("count").as_int64(), 1);
    // Anonymity empties the voter list but not the tally: the count is 1 in both passes, while
    // voters has one entry only in the open poll.
    EXPECT_EQ(option.at("voters").as_array().size(), anonymous ? 0u : 1u);
    // With two options only 0 and 1 exist, so choice 5 is refused.
    cb_->send({{"type", "votePoll"}, {"room", channel}, {"messageId", id}, {"choice", 5}});
    EXPECT_EQ(str(cb_->expect("error"), "command"), "votePoll");
  }
}

TEST_F(ChannelsTest, ForwardsMessagesOnceWithTheirAuthor) {
  const std::string channel = channelWithB();
  std::vector<std::string> ids;
  for (const char* text : {"раз", "два"}) {
    cb_->send({{"type", "message"}, {"room", channel}, {"text", text}});
    // Matching on the text pairs each id with its message, so ids[0] is "раз" and ids[1] is "два".
    ids.push_back(str(ca_->expect("message", [&](const json::object& e) {
                          return str(e.at("message").as_object(), "text") == text;
                        }).at("message").as_object(),
                      "id"));
  }
  // Kept in a variable so that the retry below repeats it exactly, clientTag included.
  const json::object forward{{"type", "forwardMessages"}, {"room", channel}, {"messageIds", json::array{ids[0], ids[1]}},
                             {"clientTag", "fwd-1"}, {"to", b_.memberId}};
  ca_->send(forward);
  auto result = ca_->expect("messagesForwarded");
  // The result returns the clientTag as "request", and an empty "error" means success.
  EXPECT_EQ(str(result, "request"), "fwd-1");
  EXPECT_EQ(str(result, "error"), "");
  for (const char* text : {"раз", "два"}) {
    // B wrote the originals, so text alone could match one of those. forwardedFrom marks the copy,
    // and it names B as author although A did the forwarding.
    auto copy = cb_->expect("message", [&](const json::object& e) {
      const auto& m = e.at("message").as_object();
      return str(m, "text") == text && m.contains("forwardedFrom");
    });
    EXPECT_EQ(str(copy.at("message").as_object().at("forwardedFrom").as_object(), "name"), "Борис");
    EXPECT_TRUE(str(copy, "room").starts_with("dm-"));
  }
  // The same request again (a retry after a timeout) forwards nothing new.
  cb_->dropEvents();
  ca_->send(forward);
  // The retry is still answered as a success, so a client that missed the first result learns the
  // outcome.
  EXPECT_EQ(str(ca_->expect("messagesForwarded"), "error"), "");
  EXPECT_FALSE(cb_->waitFor("message", {}, kQuiet).has_value());

  // A new clientTag makes this a separate request rather than a repeat of fwd-1. Its failure
  // arrives in the messagesForwarded result, not as an error event.
  ca_->send({{"type", "forwardMessages"}, {"room", channel}, {"messageIds", json::array{ids[0]}}, {"clientTag", "fwd-2"},
             {"to", "not-a-friend"}});
  EXPECT_NE(str(ca_->expect("messagesForwarded"), "error"), "");
}

TEST_F(ChannelsTest, AvatarsAreStoredAndServedByKey) {
  ca_->send({{"type", "setAvatar"}, {"text", "not base64!"}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "setAvatar");
  // 49153 is 48 * 1024 + 1, one byte over 48 KiB, and the error text must mention the 48.
  ca_->send({{"type", "setAvatar"}, {"text", jpegBase64(49153)}});
  EXPECT_NE(str(ca_->expect("error"), "text").find("48"), std::string::npos);
  // This is valid base64 of a small size, but the decoded bytes do not begin like a JPEG.
  ca_->send({{"type", "setAvatar"}, {"text", base64Encode(asBytes("GIF89a plus more bytes"))}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "setAvatar");

  const std::string image = jpegBase64(1000);
  ca_->send({{"type", "setAvatar"}, {"text", image}});
  ca_->expect("avatarSaved");
  // State carries only a key for each friendId; the image itself is fetched with getAvatar.
  auto state = cb_->state([&](const json::object& s) { return s.at("avatars").as_object().contains(a_.friendId); });
  const std::string key(state.at("avatars").as_object().at(a_.friendId).as_string());
  ASSERT_EQ(key.size(), 24u);
  cb_->send({{"type", "getAvatar"}, {"to", key}});
  auto avatar = cb_->expect("avatar");
  EXPECT_EQ(str(avatar, "key"), key);
  // The image comes back as the very base64 text that was sent, so it is not re-encoded on the
  // way.
  EXPECT_EQ(str(avatar, "image"), image);
  cb_->send({{"type", "getAvatar"}, {"to", "000000000000000000000000"}});
  EXPECT_FALSE(cb_->waitFor("avatar", {}, kQuiet).has_value());

  const std::string channel = channelWithB();
  // A channel avatar uses the same key lookup, but its key sits in the channel's own "avatar"
  // field. The size differs from A's picture, so the two images cannot be confused.
  ca_->send({{"type", "setChannelAvatar"}, {"room", channel}, {"text", jpegBase64(500)}});
  ca_->expect("channelEdited");
  auto withAvatar = cb_->state([&](const json::object& s) {
    auto ch = findById(objects(s, "rooms"), channel);
    return ch && ch->contains("avatar");
  });
  cb_->send({{"type", "getAvatar"}, {"to", str(*findById(objects(withAvatar, "rooms"), channel), "avatar")}});
  EXPECT_EQ(str(cb_->expect("avatar"), "image"), jpegBase64(500));
}

TEST_F(ChannelsTest, ProfileAliasAndPrivacy) {
  ca_->send({{"type", "setAbout"}, {"text", "Люблю настолки"}});
  ca_->expect("aboutSaved");
  cb_->send({{"type", "getFriendProfile"}, {"to", a_.memberId}});
  auto profile = cb_->expect("friendProfile");
  EXPECT_EQ(str(profile, "id"), a_.memberId);
  EXPECT_EQ(str(profile, "about"), "Люблю настолки");

  cb_->send({{"type", "setFriendAlias"}, {"to", a_.memberId}, {"name", "Аня"}, {"clientTag", "al1"}});
  auto alias = cb_->expect("friendAliasResult");
  EXPECT_EQ(str(alias, "request"), "al1");
  EXPECT_EQ(str(alias, "error"), "");
  // The alias replaces "name" in B's list only, and "nickname" keeps the name A chose.
  auto aliased = cb_->state([](const json::object& s) { return str(objects(s, "friends").at(0), "name") == "Аня"; });
  EXPECT_EQ(str(objects(aliased, "friends").at(0), "nickname"), "Анна");
  cb_->send({{"type", "setFriendAlias"}, {"to", a_.memberId}, {"name", std::string(33, 'x')}, {"clientTag", "al2"}});
  // An alias of 33 characters is refused through the result event's error field.
  EXPECT_NE(str(cb_->expect("friendAliasResult"), "error"), "");

  ca_->send({{"type", "name"}, {"name", "Анна К."}});
  // The alias hides A's rename in "name", so the wait looks at "nickname".
  cb_->state([](const json::object& s) { return str(objects(s, "friends").at(0), "nickname") == "Анна К."; });
  ca_->send({{"type", "name"}, {"name", ""}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "name");

  ca_->send({{"type", "setLastSeenPrivacy"}, {"enabled", true}});
  ca_->expect("lastSeenPrivacySaved");
  ca_->send({{"type", "setPlatformPrivacy"}, {"enabled", true}});
  ca_->expect("platformPrivacySaved");
  // Hidden details are left out of B's friend entry altogether rather than sent empty.
  auto hidden = cb_->state([](const json::object& s) {
    auto f = objects(s, "friends").at(0);
    return !f.contains("lastSeenAt") && !f.contains("platforms");
  });
  auto own = ca_->state([](const json::object& s) { return s.at("hidePlatform").as_bool(); });
  EXPECT_TRUE(own.at("hideLastSeen").as_bool());
  // A missing "enabled" is an error and is not read as false.
  ca_->send({{"type", "setLastSeenPrivacy"}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "setLastSeenPrivacy");
}

TEST_F(ChannelsTest, FriendRequestPrivacyAndRetryPolicy) {
  // C is no friend of A, so C's requests go through A's privacy setting.
  const Account c = account("c@example.org", "Вера");
  auto cc = chat(c);
  cc->state();
  ca_->send({{"type", "setFriendRequestPrivacy"}, {"enabled", true}});
  ca_->expect("friendRequestPrivacySaved");
  cc->send({{"type", "friend"}, {"friendId", a_.friendId}});
  EXPECT_NE(str(cc->expect("error"), "text").find("не принимает"), std::string::npos);

  ca_->send({{"type", "setFriendRequestPrivacy"}, {"enabled", false}, {"friendRequestRetry", "nextDay"}});
  ca_->expect("friendRequestPrivacySaved");
  EXPECT_EQ(str(ca_->state([](const json::object& s) { return str(s, "friendRequestRetry") == "nextDay"; }),
                "friendRequestRetry"),
            "nextDay");
  cc->send({{"type", "friend"}, {"friendId", a_.friendId}});
  // The request must have reached A before it can be declined.
  ca_->state([](const json::object& s) { return !objects(s, "requests").empty(); });
  ca_->send({{"type", "declineFriend"}, {"to", c.memberId}});
  cc->state([](const json::object& s) { return s.at("outgoing").as_array().empty(); });
  // Under nextDay a repeat right after the decline is refused.
  cc->send({{"type", "friend"}, {"friendId", a_.friendId}});
  EXPECT_EQ(str(cc->expect("error"), "command"), "friend");
  // Moving the server's clock 25 hours passes the one-day wait without the test really waiting,
  // and the same request then goes through.
  server().clock().advance(std::chrono::hours(25));
  cc->send({{"type", "friend"}, {"friendId", a_.friendId}});
  ca_->state([](const json::object& s) { return !objects(s, "requests").empty(); });
  ca_->send({{"type", "setFriendRequestPrivacy"}, {"enabled", false}, {"friendRequestRetry", "sometimes"}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "setFriendRequestPrivacy");
}

TEST_F(ChannelsTest, ReadPrivacyKeepsReadReceiptsBack) {
  ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
  const std::string dm = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  // The setting is confirmed before the message is sent, so it already applies when B reads it.
  cb_->send({{"type", "setReadPrivacy"}, {"enabled", true}});
  cb_->expect("readPrivacySaved");
  ca_->send({{"type", "message"}, {"room", dm}, {"text", "прочтёшь?"}});
  const std::string id = str(cb_->expect("message").at("message").as_object(), "id");
  cb_->send({{"type", "read"}, {"room", dm}, {"messageId", id}});
  // Reading still clears B's own unread count; only the receipt to A is held back.
  EXPECT_EQ(cb_->expect("unread").at("unread").as_int64(), 0);
  EXPECT_FALSE(ca_->waitFor("messageReceipt", {}, kQuiet).has_value());
}

TEST_F(ChannelsTest, RotatesThePublicId) {
  const std::string old = a_.friendId;
  // The command must name the current id, so a different one is refused and nothing rotates.
  ca_->send({{"type", "rotateFriendId"}, {"friendId", "11111111"}});
  EXPECT_EQ(str(ca_->expect("error"), "command"), "rotateFriendId");
  ca_->send({{"type", "rotateFriendId"}, {"friendId", old}});
  ca_->expect("friendIdRotated");
  auto state = ca_->state([&](const json::object& s) { return str(s, "friendId") != old; });
  const std::string fresh = str(state, "friendId");
  EXPECT_EQ(fresh.size(), 8u);
  // The friendship survives the rotation: B's entry for A takes on the new id.
  cb_->state([&](const json::object& s) { return str(objects(s, "friends").at(0), "friendId") == fresh; });

  const Account c = account("c@example.org", "Вера");
  auto cc = chat(c);
  cc->state();
  // The old id stops working at once for newcomers, while the new one delivers a request to A.
  cc->send({{"type", "friend"}, {"friendId", old}});
  EXPECT_NE(str(cc->expect("error"), "text").find("не найден"), std::string::npos);
  cc->send({{"type", "friend"}, {"friendId", fresh}});
  ca_->state([](const json::object& s) { return !objects(s, "requests").empty(); });
}

TEST_F(ChannelsTest, ClosedDirectChatsReturnWithTheNextMessage) {
  ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
  const std::string dm = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  ca_->send({{"type", "closeDirect"}, {"room", dm}});
  // Closing keeps the entry in directChats and marks it closed, and it also clears chatRoom for A,
  // who had the chat open.
  auto closed = ca_->state([&](const json::object& s) {
    auto c = findById(objects(s, "directChats"), dm);
    return c && c->at("closed").as_bool();
  });
  EXPECT_EQ(str(closed, "chatRoom"), "");
  cb_->send({{"type", "message"}, {"room", dm}, {"text", "эй"}});
  auto message = ca_->expect("message");
  // B's message alone reopens the chat: the event brings the directChat entry with closed already
  // false, with no openDirect from A.
  EXPECT_FALSE(message.at("directChat").as_object().at("closed").as_bool());
}

}  // namespace
}  // namespace mervik::test
