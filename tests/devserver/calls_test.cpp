// Calls on the devserver between test clients: a call offered, rung on every device of the
// callee, accepted, joined on air and hung up; declined; more friends invited into it; WebRTC
// signals passed on unchanged and only between the participants of one air; invitations into
// rooms and onto their air; a demo friend that the server plays taking a call by itself.

#include <gtest/gtest.h>

#include <cmath>

#include "core/direct/packet.hpp"
#include "core/direct/sealing.hpp"
#include "devserver/voice/demo_voice.hpp"
#include "devserver_fixture.hpp"
#include "state_watch.hpp"
#include "util/base64.hpp"
#include "util/crypto/x25519.hpp"

namespace mervik::test {
namespace {

using devserver::getBool;

// Gives an empty object when the key is absent or holds something else, so lookups can be nested,
// as in direct, peers, voice id, without a check at each level.
json::object objectAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : json::object{};
}

// Empty both when the member is not listed and when they are listed without a voice, so the tests
// read an empty result as "not on air".
std::string voiceOf(const json::object& state, const std::string& memberId) {
  auto m = findById(objects(state, "members"), memberId);
  return m ? str(*m, "voice") : std::string();
}

// Sorted, so that comparisons do not depend on the server's order. An expected list of several ids
// must be sorted too.
std::vector<std::string> friendIds(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& p : objects(o, key)) out.push_back(str(p, "friendId"));
  std::sort(out.begin(), out.end());
  return out;
}

// The key itself is the sign: a state without a call has no "call" at all.
bool hasCall(const json::object& state) { return state.contains("call"); }

// Three connected accounts, where the first is a friend of both others but those two are not
// friends with each other. Tests send commands through a client, wait for one-off events with
// expect, and follow lasting effects through the states that until watches.
class CallsTest : public DevServerFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because accounts and connections need its server. Friendships
    // are made before the clients connect, and one state is awaited from each client so that no
    // test starts with a half-open connection.
    DevServerFixture::SetUp();
    a_ = account("ca@example.org", "Анна");
    b_ = account("cb@example.org", "Борис");
    c_ = account("cc@example.org", "Вера");
    befriend(a_, b_);
    befriend(a_, c_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    cc_ = chat(c_);
    for (auto* c : {ca_.get(), cb_.get(), cc_.get()}) until(*c, {});
  }

  json::object until(ChatClient& c, const std::function<bool(const json::object&)>& match) {
    return watch_.until(c, match);
  }
  // The newest state that has arrived.
  json::object current(ChatClient& c) { return until(c, {}); }

  // The key decides two fields at once: with one the command is marked experimental and carries
  // voiceKey, without one it has neither mark nor key. inviteId is left out when empty, not sent
  // as an empty text.
  static json::object joinCommand(const std::string& room, const std::string& inviteId = {}, ByteView directKey = {}) {
    json::object cmd{{"type", "voice"}, {"room", room},       {"enabled", true}, {"experimental", !directKey.empty()},
                     {"voiceMuteSupported", true}, {"muted", false}, {"manualMute", false}, {"deaf", false},
                     {"from", ""}};
    if (!inviteId.empty()) cmd["inviteId"] = inviteId;
    if (!directKey.empty()) cmd["voiceKey"] = base64Encode(directKey);
    return cmd;
  }

  // A calls `targets`; the call id from A's state.
  std::string callFromA(const std::vector<std::string>& targets) {
    json::array list;
    for (const auto& t : targets) list.emplace_back(t);
    ca_->send({{"type", "call"}, {"targets", list}});
    ca_->expect("callInviteSent");
    // hasCall accepts any call, so the caller must not be in one already. A test that calls
    // repeatedly has to see the previous call gone first.
    auto state = until(*ca_, hasCall);
    return str(objectAt(state, "call"), "id");
  }
  // The incoming call `callId` as `c` sees it (waiting for it).
  json::object incomingOf(ChatClient& c, const std::string& callId) {
    // Looked up by call id and not taken as the first entry, so another call that is still ringing
    // cannot be mistaken for this one.
    auto state = until(c, [&](const json::object& s) { return findById(objects(s, "incoming"), callId).has_value(); });
    return findById(objects(state, "incoming"), callId).value_or(json::object{});
  }
  // Joins the air of `room` on `c` and returns the voice id the member got.
  std::string joinAir(ChatClient& c, const Account& who, const std::string& room, const std::string& inviteId = {},
                      ByteView directKey = {}) {
    c.send(joinCommand(room, inviteId, directKey));
    // Waits for the room and the voice id together, since either alone does not show that this
    // member is on this air. `who` must be the account behind `c`, or the wrong member is looked
    // up.
    auto state = until(c, [&](const json::object& s) { return str(s, "room") == room && !voiceOf(s, who.memberId).empty(); });
    return voiceOf(state, who.memberId);
  }

  Account a_, b_, c_;
  std::unique_ptr<ChatClient> ca_, cb_, cc_;
  // Declared after the clients and so destroyed before them. A test that drops a client earlier
  // passes it to forget first.
  StateWatch watch_;
};

TEST_F(CallsTest, OfferedRungOnEveryDeviceAcceptedOnOneJoinedAndHungUp) {
  // A second connection of the callee's account, opened before the call is made so that both
  // devices have to ring.
  auto cb2 = chat(b_);
  current(*cb2);
  const std::string id = callFromA({b_.memberId});
  // rfind with position 0 looks only at the start, so this checks the prefix.
  ASSERT_EQ(id.rfind("call-", 0), 0u) << id;
  auto mine = objectAt(until(*ca_, hasCall), "call");
  EXPECT_EQ(getBool(mine, "waiting"), true);
  EXPECT_EQ(str(mine, "name"), "Борис");
  EXPECT_EQ(friendIds(mine, "invitees"), std::vector<std::string>{b_.friendId});

  for (ChatClient* device : {cb_.get(), cb2.get()}) {
    auto incoming = incomingOf(*device, id);
    EXPECT_EQ(str(incoming, "caller"), "Анна");
    EXPECT_EQ(str(incoming, "name"), "Анна");
    EXPECT_EQ(str(incoming, "friendId"), a_.friendId);
    EXPECT_FALSE(incoming.contains("participants")) << "a call of two is no group call";
  }
  // The third account is the caller's friend too, so being a friend alone must not make it ring.
  EXPECT_TRUE(objects(current(*cc_), "incoming").empty()) << "nobody else is rung";

  const std::string inviteId = str(incomingOf(*cb_, id), "inviteId");
  // The call id doubles as the room: accepting, joining the air, browsing, signalling and hanging
  // up all pass it as "room". The invitation id says which ringing is being answered.
  cb_->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", inviteId}});
  for (ChatClient* device : {cb_.get(), cb2.get()}) {
    until(*device, [](const json::object& s) { return objects(s, "incoming").empty(); });
  }
  // Each side sees the call under the other's name, so the callee reads the caller's name here
  // while the caller read the callee's above.
  auto taken = until(*cb_, hasCall);
  EXPECT_EQ(str(objectAt(taken, "call"), "id"), id);
  EXPECT_EQ(str(objectAt(taken, "call"), "name"), "Анна");
  EXPECT_FALSE(hasCall(current(*cb2))) << "the call is held on the device that took it";
  until(*ca_, [](const json::object& s) { return getBool(objectAt(s, "call"), "waiting") == false; });

  const std::string voiceA = joinAir(*ca_, a_, id);
  ca_->expect("ice", [](const json::object& e) { return e.contains("servers"); });
  const std::string voiceB = joinAir(*cb_, b_, id);
  EXPECT_NE(voiceA, voiceB);
  // Matching the exact voice id rules out a caller's state from before the callee joined.
  auto both = until(*ca_, [&](const json::object& s) { return voiceOf(s, b_.memberId) == voiceB; });
  EXPECT_EQ(voiceOf(both, a_.memberId), voiceA);
  // The device without the call is told that its account is on air elsewhere: it gets the other
  // device's voice id and the name of the call, but no "call" of its own.
  auto remote = objectAt(until(*cb2, [](const json::object& s) { return s.contains("remoteVoice"); }), "remoteVoice");
  EXPECT_EQ(str(remote, "id"), voiceB);
  EXPECT_EQ(str(remote, "callName"), "Анна");

  // Someone outside the call cannot get onto its air.
  cc_->send(joinCommand(id));
  // Filtering by command keeps an error that answers some other command from satisfying the wait.
  auto refused = cc_->expect("error", [](const json::object& e) { return str(e, "command") == "voice"; });
  EXPECT_EQ(str(refused, "reason"), "unavailable");

  ca_->send({{"type", "hangup"}, {"room", id}});
  for (ChatClient* side : {ca_.get(), cb_.get()}) {
    // In a call of two, one side hanging up ends it for both: the call, the room and the member
    // list must all be gone, also for the side that did nothing.
    auto after = until(*side, [](const json::object& s) { return !hasCall(s) && str(s, "room").empty(); });
    EXPECT_TRUE(objects(after, "members").empty());
  }
  until(*cb2, [](const json::object& s) { return !s.contains("remoteVoice"); });
}

TEST_F(CallsTest, TheOwnCallOpensAsTheChatUntilItEnds) {
  const std::string id = callFromA({b_.memberId});
  // Nobody else may open it; its participant may, and sees an empty history.
  cc_->send({{"type", "browse"}, {"room", id}});
  auto refused = cc_->expect("error", [](const json::object& e) { return str(e, "command") == "browse"; });
  // The call is still only ringing here, and the account asking was not invited to it. It gets the
  // refusal text for a chat that is not available.
  EXPECT_EQ(str(refused, "text"), "Чат недоступен");
  ca_->send({{"type", "browse"}, {"room", id}});
  auto history = ca_->expect("history");
  EXPECT_EQ(str(history, "room"), id);
  EXPECT_TRUE(history.at("messages").as_array().empty());
  auto open = until(*ca_, [&](const json::object& s) { return str(s, "chatRoom") == id; });
  EXPECT_EQ(str(open, "rosterRoom"), id);

  ca_->send({{"type", "hangup"}, {"room", id}});
  auto after = until(*ca_, [](const json::object& s) { return !hasCall(s); });
  // Ending the call has to reset the open chat as well. Otherwise the client would keep showing a
  // room that no longer exists.
  EXPECT_EQ(str(after, "chatRoom"), "") << "an ended call is no open chat";
  EXPECT_EQ(str(after, "rosterRoom"), "");
}

TEST_F(CallsTest, AnotherDeviceTakesTheCallOver) {
  auto cb2 = chat(b_);
  until(*cb2, {});
  const std::string id = callFromA({b_.memberId});
  cb_->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", str(incomingOf(*cb_, id), "inviteId")}});
  joinAir(*ca_, a_, id);
  const std::string first = joinAir(*cb_, b_, id);
  // Waits until the second device has learned the first one's voice id, because the takeover names
  // that id.
  until(*cb2, [&](const json::object& s) { return str(objectAt(s, "remoteVoice"), "id") == first; });

  auto cmd = joinCommand(id);
  // Naming the voice to be replaced turns an ordinary join into a takeover. No acceptCall is sent
  // from this device; the call moves along with the voice.
  cmd["replaceVoice"] = first;
  cb2->send(cmd);
  auto told = cb_->expect("error", [](const json::object& e) { return str(e, "command") == "voice"; });
  EXPECT_EQ(str(told, "reason"), "transferred");
  // The old id has to be excluded: the account already has a voice in this call, so a mere
  // non-empty check could be met before the takeover.
  auto moved = until(*cb2, [&](const json::object& s) {
    return hasCall(s) && !voiceOf(s, b_.memberId).empty() && voiceOf(s, b_.memberId) != first;
  });
  EXPECT_EQ(str(objectAt(moved, "call"), "id"), id);
  const std::string second = voiceOf(moved, b_.memberId);
  // The roles are now swapped: the first device has lost the call and sees the new voice as the
  // remote one.
  auto left = until(*cb_, [&](const json::object& s) { return !hasCall(s) && str(objectAt(s, "remoteVoice"), "id") == second; });
  EXPECT_EQ(str(objectAt(left, "remoteVoice"), "callName"), "Анна");
  until(*ca_, [&](const json::object& s) { return voiceOf(s, b_.memberId) == second; });
  // The first device no longer holds the call: closing it ends nothing.
  watch_.forget(*cb_);
  cb_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The server learns of a closed connection with some delay. Going on before it has dropped to
  // one connection would let the checks below pass without the close having been handled.
  while (server().chat().connectionCount(b_.id) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polling the server's own count, bounded
  }
  ASSERT_EQ(server().chat().connectionCount(b_.id), 1u);
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceOf(until(*ca_, {}), a_.memberId)}, {"to", second}, {"data", "x"}});
  // A signal that arrives at the new voice shows that it is still on the call's air after the
  // first device has gone.
  EXPECT_EQ(str(cb2->expect("signal"), "to"), second);
  EXPECT_TRUE(hasCall(until(*ca_, {})));
}

TEST_F(CallsTest, DeclinedAndWithdrawnCallsEnd) {
  struct Case {
    const char* name;
    bool calleeDeclines;  // else the caller hangs up while it rings
  };
  // Both endings run through the same checks. Each pass waits until the call is gone on both
  // sides, which the next pass needs to be able to call again.
  for (const Case& c : {Case{"declined", true}, Case{"withdrawn", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = callFromA({b_.memberId});
    // Fetched while it still rings, because the invitation disappears from the state with the call
    // and is used once more afterwards.
    const std::string inviteId = str(incomingOf(*cb_, id), "inviteId");
    if (c.calleeDeclines) {
      cb_->send({{"type", "declineCall"}, {"room", id}, {"inviteId", inviteId}});
    } else {
      ca_->send({{"type", "hangup"}, {"room", id}});
    }
    until(*ca_, [](const json::object& s) { return !hasCall(s); });
    until(*cb_, [](const json::object& s) { return objects(s, "incoming").empty(); });
    // What rang is gone: answering it now is refused.
    cb_->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", inviteId}});
    cb_->expect("error", [](const json::object& e) { return str(e, "command") == "acceptCall"; });
  }
}

TEST_F(CallsTest, GroupCallAndFriendsInvitedLater) {
  auto d = account("cd@example.org", "Дина");
  befriend(a_, d);
  auto cd = chat(d);
  current(*cd);
  // Two callees: one declining leaves the call ringing for the other.
  const std::string id = callFromA({b_.memberId, c_.memberId});
  auto forC = incomingOf(*cc_, id);
  EXPECT_TRUE(forC.contains("participants")) << "a group call names who is in it";
  // Only the caller is listed: somebody who is still being rung is an invitee, not a participant.
  EXPECT_EQ(friendIds(forC, "participants"), std::vector<std::string>{a_.friendId});
  cb_->send({{"type", "declineCall"}, {"room", id}, {"inviteId", str(incomingOf(*cb_, id), "inviteId")}});
  // The call is offered to two, so one refusal shrinks the invitees from 2 to 1 and the call goes
  // on ringing for the other.
  auto rest = objectAt(until(*ca_, [](const json::object& s) { return objects(objectAt(s, "call"), "invitees").size() == 1; }), "call");
  EXPECT_EQ(friendIds(rest, "invitees"), std::vector<std::string>{c_.friendId});
  cc_->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", str(forC, "inviteId")}});
  until(*cc_, hasCall);

  // Who is not in the call yet can be invited; the invitation rings with the participants.
  auto before = until(*ca_, [](const json::object& s) { return getBool(objectAt(s, "call"), "waiting") == false; });
  auto dina = findById(objects(before, "friends"), d.memberId);
  ASSERT_TRUE(dina.has_value());
  // The flag is given for each friend and depends on the current call: true for the friend outside
  // it, false for the one who accepted.
  EXPECT_EQ(getBool(*dina, "canInviteToCall"), true);
  auto vera = findById(objects(before, "friends"), c_.memberId);
  ASSERT_TRUE(vera.has_value());
  EXPECT_EQ(getBool(*vera, "canInviteToCall"), false) << "already in the call";
  ca_->send({{"type", "inviteCall"}, {"room", id}, {"to", d.memberId}});
  ca_->expect("callInviteSent");
  auto forD = incomingOf(*cd, id);
  // friendIds returns sorted ids and their order is not known beforehand, so the expected pair is
  // sorted the same way.
  std::vector<std::string> present{a_.friendId, c_.friendId};
  std::sort(present.begin(), present.end());
  EXPECT_EQ(friendIds(forD, "participants"), present);
  cd->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", str(forD, "inviteId")}});
  until(*cd, hasCall);
  // Only participants invite.
  cb_->send({{"type", "inviteCall"}, {"room", id}, {"to", a_.memberId}});
  cb_->expect("error", [](const json::object& e) { return str(e, "command") == "inviteCall"; });

  // Two of three leaving ends the call for the last one.
  ca_->send({{"type", "hangup"}, {"room", id}});
  // With the caller gone, two are left who were never made friends, and the call lives on under
  // the same id. It now carries the name of the one other participant.
  auto two = objectAt(until(*cc_, [&](const json::object& s) {
    return objects(objectAt(s, "call"), "invitees").empty() && str(objectAt(s, "call"), "name") == "Дина";
  }), "call");
  EXPECT_EQ(str(two, "id"), id);
  watch_.forget(*cd);
  cd.reset();  // a closed connection leaves its call
  until(*cc_, [](const json::object& s) { return !hasCall(s); });
}

TEST_F(CallsTest, CallsOnlyFriendsAndOneAtATime) {
  auto stranger = account("cs@example.org", "Чужой");
  // No target, someone who is not a friend, the caller itself, and eight made-up ids. The
  // successful call below also shows that none of these attempts left a call behind.
  for (const json::array& targets : {json::array{}, json::array{stranger.memberId}, json::array{a_.memberId},
                                     json::array{"1", "2", "3", "4", "5", "6", "7", "8"}}) {
    ca_->send({{"type", "call"}, {"targets", targets}});
    ca_->expect("error", [](const json::object& e) { return str(e, "command") == "call"; });
  }
  callFromA({b_.memberId});
  // The second target is a friend and free, so the refusal comes from the call that is already
  // ringing. The target must not notice the attempt.
  ca_->send({{"type", "call"}, {"targets", json::array{c_.memberId}}});
  ca_->expect("error", [](const json::object& e) { return str(e, "command") == "call"; });
  EXPECT_TRUE(objects(current(*cc_), "incoming").empty());
}

TEST_F(CallsTest, SignalsReachOnlyTheNamedParticipantUnchanged) {
  const std::string id = callFromA({b_.memberId});
  cb_->send({{"type", "acceptCall"}, {"room", id}, {"inviteId", str(incomingOf(*cb_, id), "inviteId")}});
  const std::string voiceA = joinAir(*ca_, a_, id);
  const std::string voiceB = joinAir(*cb_, b_, id);
  // Vera on air elsewhere: in a channel room of her own.
  auto channel = server().chat().createChannel(c_.id, "Свой", {"Комната"}, {});
  ASSERT_TRUE(channel.has_value());
  const std::string room = server().chat().roomsOf(*channel).at(0);
  // This voice id is real and in use, so a signal sent to it can be refused only because it
  // belongs to another air.
  const std::string voiceC = joinAir(*cc_, c_, room);

  // Line breaks, Cyrillic, a null and keys of mixed types would expose a server that rebuilds the
  // data from the fields it knows instead of passing it on whole.
  const json::object data{{"description", json::object{{"type", "offer"}, {"sdp", "v=0\r\nо=тест\r\n"}}},
                          {"revision", 3},
                          {"relayTCP", true},
                          {"extra", json::array{1, "два", nullptr}}};
  // Refused: a forged sender, the sender itself, someone in another air, an unknown id.
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceB}, {"to", voiceB}, {"data", data}});
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceA}, {"to", voiceA}, {"data", data}});
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceA}, {"to", voiceC}, {"data", data}});
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceA}, {"to", "0123456789abcdef01234567"}, {"data", data}});
  // Then the genuine one, which must be the first and only signal to arrive.
  ca_->send({{"type", "signal"}, {"room", id}, {"from", voiceA}, {"to", voiceB}, {"data", data}});
  // All five were sent over one connection, the genuine one last. Had the forged one been passed
  // on, it would have come first and shown the callee's own id as sender, failing the next check.
  auto got = cb_->expect("signal");
  EXPECT_EQ(str(got, "from"), voiceA);
  EXPECT_EQ(str(got, "to"), voiceB);
  // Compared as parsed JSON values and not as text, so spacing does not count but types and
  // nesting do.
  EXPECT_EQ(got.at("data"), json::value(data));
  // Each client is watched for a while because every refused signal would surface somewhere else:
  // the one to the sender itself at the caller, the one to the other air at the third account.
  EXPECT_FALSE(cb_->waitFor("signal", {}, kQuiet).has_value());
  EXPECT_FALSE(ca_->waitFor("signal", {}, kQuiet).has_value());
  EXPECT_FALSE(cc_->waitFor("signal", {}, kQuiet).has_value());
  // And back.
  cb_->send({{"type", "signal"}, {"room", id}, {"from", voiceB}, {"to", voiceA}, {"data", {{"candidate", "c"}}}});
  EXPECT_EQ(str(ca_->expect("signal"), "from"), voiceB);
}

TEST_F(CallsTest, RoomAndVoiceInvitations) {
  befriend(b_, c_);
  auto channel = server().chat().createChannel(a_.id, "Канал", {"Первая"}, {b_.id});
  ASSERT_TRUE(channel.has_value());
  const std::string room = server().chat().roomsOf(*channel).at(0);

  // Only a member of the channel can be invited.
  ca_->send({{"type", "inviteRoom"}, {"room", room}, {"friendId", c_.friendId}});
  // The invited account is the inviter's friend, so friendship alone does not suffice.
  ca_->expect("error", [](const json::object& e) { return str(e, "command") == "inviteRoom"; });

  ca_->send({{"type", "inviteRoom"}, {"room", room}, {"friendId", b_.friendId}});
  ca_->expect("roomInviteSent");
  auto state = until(*cb_, [](const json::object& s) { return !objects(s, "roomInvites").empty(); });
  // Invitations into a room and onto its air share this list and differ in the "voice" flag. Their
  // own id is under "id", whereas a ringing call has it under "inviteId".
  auto invite = objects(state, "roomInvites").at(0);
  EXPECT_EQ(str(invite, "room"), room);
  EXPECT_EQ(str(invite, "channelId"), *channel);
  EXPECT_EQ(str(invite, "channel"), "Канал");
  EXPECT_EQ(str(invite, "name"), "Первая");
  EXPECT_EQ(str(invite, "from"), "Анна");
  EXPECT_EQ(getBool(invite, "voice"), false);
  cb_->send({{"type", "acceptRoomInvite"}, {"room", room}, {"inviteId", str(invite, "id")}});
  cb_->expect("history", [&](const json::object& e) { return str(e, "room") == room; });
  // One accept does three things: it sends the room's history, removes the invitation and makes
  // the room the open chat.
  auto inside = until(*cb_, [](const json::object& s) { return objects(s, "roomInvites").empty(); });
  EXPECT_EQ(str(inside, "chatRoom"), room);

  // Onto air: the inviter on air sees who is still awaited.
  joinAir(*ca_, a_, room);
  ca_->send({{"type", "inviteVoice"}, {"room", room}, {"friendId", b_.friendId}});
  ca_->expect("voiceInviteSent");
  // at() requires the key, so the state has to carry this list even when nobody is awaited; the
  // later waits for an empty list rely on that too.
  auto pending = until(*ca_, [](const json::object& s) { return !s.at("pendingVoiceInvitees").as_array().empty(); });
  EXPECT_EQ(pending.at("pendingVoiceInvitees"), json::value(json::array{b_.friendId}));
  auto voiceInvite = objects(until(*cb_, [](const json::object& s) { return !objects(s, "roomInvites").empty(); }), "roomInvites").at(0);
  EXPECT_EQ(getBool(voiceInvite, "voice"), true);
  // Declining a room invitation does not touch one onto air; declining that one does.
  cb_->send({{"type", "declineRoomInvite"}, {"room", room}, {"inviteId", str(voiceInvite, "id")}});
  // The id is right but the command is for the other kind of invitation, so it must be refused and
  // the invitation must stay for the next command.
  cb_->expect("error", [](const json::object& e) { return str(e, "command") == "declineRoomInvite"; });
  cb_->send({{"type", "declineVoiceInvite"}, {"room", room}, {"inviteId", str(voiceInvite, "id")}});
  until(*ca_, [](const json::object& s) { return s.at("pendingVoiceInvitees").as_array().empty(); });

  // Joining air with the invitation takes it.
  ca_->send({{"type", "inviteVoice"}, {"room", room}, {"friendId", b_.friendId}});
  ca_->expect("voiceInviteSent");
  voiceInvite = objects(until(*cb_, [](const json::object& s) { return !objects(s, "roomInvites").empty(); }), "roomInvites").at(0);
  // No separate accept is sent: the invitation id inside the voice command settles it, clearing
  // the callee's list and the inviter's list of awaited friends.
  joinAir(*cb_, b_, room, str(voiceInvite, "id"));
  until(*cb_, [](const json::object& s) { return objects(s, "roomInvites").empty(); });
  until(*ca_, [](const json::object& s) { return s.at("pendingVoiceInvitees").as_array().empty(); });
}

TEST_F(CallsTest, DemoFriendTakesTheCallAndStaysOnItsAir) {
  // Nobody connects as her: the server plays her.
  auto alisa = account("alisa@example.org", "Алиса");
  befriend(a_, alisa);
  // This switch makes the server play the account. Without it nobody would answer, as no client
  // connects for her.
  server().chat().setAnswersDirectMessages(alisa.id, true);
  // The friendship is made after the caller connected, so the test waits for it to reach the
  // caller before calling.
  until(*ca_, [&](const json::object& s) { return findById(objects(s, "friends"), alisa.memberId).has_value(); });
  // The second round shows that the first call left her free to take another.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string id = callFromA({alisa.memberId});
    // Comparing the id as well keeps a state from the previous round from passing for the new call
    // being answered.
    until(*ca_, [&](const json::object& s) {
      return str(objectAt(s, "call"), "id") == id && getBool(objectAt(s, "call"), "waiting") == false;
    });
    const std::string mine = joinAir(*ca_, a_, id);
    auto onAir = until(*ca_, [&](const json::object& s) { return !voiceOf(s, alisa.memberId).empty(); });
    EXPECT_NE(voiceOf(onAir, alisa.memberId), mine);
    auto her = findById(objects(onAir, "friends"), alisa.memberId);
    ASSERT_TRUE(her.has_value());
    EXPECT_EQ(getBool(*her, "online"), true) << "she is online while she talks";
    ca_->send({{"type", "hangup"}, {"room", id}});
    auto after = until(*ca_, [](const json::object& s) { return !hasCall(s); });
    // Her voice has to vanish together with the call, or she would still appear on air with nobody
    // to talk to.
    EXPECT_TRUE(voiceOf(after, alisa.memberId).empty());
  }
}

TEST_F(CallsTest, DemoFriendPlaysAToneOverTheDirectTransport) {
  auto alisa = account("alisa@example.org", "Алиса");
  befriend(a_, alisa);
  server().chat().setAnswersDirectMessages(alisa.id, true);
  until(*ca_, [&](const json::object& s) { return findById(objects(s, "friends"), alisa.memberId).has_value(); });
  auto keys = X25519KeyPair::generate();
  ASSERT_TRUE(keys.has_value());
  const std::string id = callFromA({alisa.memberId});
  until(*ca_, [](const json::object& s) { return getBool(objectAt(s, "call"), "waiting") == false; });
  // Passing a public key is what asks for the direct transport; the private half stays here to
  // derive the shared secret below.
  const std::string mine = joinAir(*ca_, a_, id, {}, keys->publicKey());
  auto withHer = until(*ca_, [&](const json::object& s) { return !voiceOf(s, alisa.memberId).empty(); });
  const std::string hers = voiceOf(withHer, alisa.memberId);
  auto member = findById(objects(withHer, "members"), alisa.memberId);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(getBool(*member, "direct"), true);
  // The peers are keyed by voice id, not by member id, so her key can be looked up only after her
  // voice is known. An X25519 public key has 32 bytes.
  auto peer = objectAt(objectAt(objectAt(withHer, "direct"), "peers"), hers);
  auto herKey = base64Decode(str(peer, "key"));
  ASSERT_TRUE(herKey.has_value() && herKey->size() == 32) << str(peer, "key");

  // Her frames, opened as this side's transport would open them.
  auto secret = keys->sharedSecret(*herKey);
  ASSERT_TRUE(secret.has_value());
  // The key holds for one direction, with the sender's voice id first: these are frames from her
  // to this side.
  auto key = direct::direction(*secret, hers, mine);
  ASSERT_TRUE(key.has_value());
  auto cipher = direct::PacketCipher::create(key->view());
  ASSERT_TRUE(cipher.has_value());
  constexpr int kFrames = 10;
  std::vector<std::int16_t> samples;
  std::optional<std::uint32_t> previous;
  for (int i = 0; i < kFrames; ++i) {
    // The packets arrive over the chat connection as Base64 text, so the test needs no UDP socket
    // of its own.
    auto relayed = ca_->expect("voiceRelay");
    ASSERT_EQ(str(relayed, "from"), hers);
    ASSERT_EQ(str(relayed, "to"), mine);
    auto bytes = base64Decode(str(relayed, "data"));
    ASSERT_TRUE(bytes.has_value());
    auto packet = direct::parsePacket(*bytes);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->kind, static_cast<std::uint8_t>(direct::Kind::Frame));
    // The sealed bytes are the frame plus the authentication tag, so the opened frame is shorter
    // by the size of the tag.
    Bytes frame(packet->sealed.size() - direct::kTagSize);
    ASSERT_TRUE(cipher->open(*packet, frame)) << "frame " << i << " does not authenticate";
    ASSERT_EQ(frame.size(), direct::kFrameSize);
    // The frame starts with its number in four bytes, highest first: 00 00 01 02 is 258. The bytes
    // are widened before shifting so that a high first byte cannot overflow a signed int.
    const std::uint32_t number = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                                 (std::uint32_t{frame[2]} << 8) | frame[3];
    // The first frame has nothing to be compared with, so the numbering may start anywhere.
    if (previous) {
      EXPECT_EQ(number, *previous + 1) << "frames in order, none left out";
    }
    previous = number;
    // After the number come 16-bit samples, low byte first: 34 12 is 0x1234, or 4660. The cast
    // restores the sign, so FF FF becomes -1.
    for (std::size_t k = 4; k < frame.size(); k += 2) {
      samples.push_back(static_cast<std::int16_t>(frame[k] | (frame[k + 1] << 8)));
    }
  }
  // A tone: loud enough to hear, and crossing zero as often as its pitch says.
  double energy = 0;
  int crossings = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Summed as double because the squares of thousands of samples would overflow an int.
    energy += double(samples[k]) * samples[k];
    // Zero counts as positive, so a sample that is exactly zero cannot add a crossing of its own
    // between two positive ones.
    if (k > 0 && (samples[k - 1] < 0) != (samples[k] < 0)) ++crossings;
  }
  const double rms = std::sqrt(energy / samples.size());
  // The root mean square must exceed a tenth of full scale. A sine wave has its peak divided by
  // the square root of 2 there, so its peak must be above about 14 percent.
  EXPECT_GT(rms, 0.1 * 32767);
  const double seconds = samples.size() / 24000.0;
  // A tone crosses zero twice in each period, so 88 crossings in 0.1 seconds would mean 88 / 0.2 =
  // 440 Hz. The tolerance of 5 percent covers the incomplete periods at both ends.
  EXPECT_NEAR(crossings / (2 * seconds), devserver::kDemoToneHertz, devserver::kDemoToneHertz * 0.05);

  // Once the call ends she falls silent.
  ca_->send({{"type", "hangup"}, {"room", id}});
  until(*ca_, [](const json::object& s) { return !hasCall(s); });
  // Frames that arrived before the hangup may still be queued. They are dropped so that only
  // frames sent after the end of the call can fail the check.
  ca_->dropEvents();
  EXPECT_FALSE(ca_->waitFor("voiceRelay", {}, kQuiet).has_value());
}

}  // namespace
}  // namespace mervik::test
