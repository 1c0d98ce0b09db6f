// Air on the devserver as the direct transport sees it: joining a voice room, the "direct"
// configuration with tickets and peers, registration over UDP on loopback, relayed packets,
// mute and deafen, members coming and going, and the transcription uploads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "devserver/voice/voice_tickets.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/unique_fd.hpp"

namespace mervik::test {
namespace {

using devserver::getBool;
using devserver::getInt;

// A UDP socket on 127.0.0.1 standing in for a client transport's.
class UdpPeer {
 public:
  // sin_port stays zero, so the system picks a free port and getsockname reads it back. That port
  // is what the server must later report as this participant's address.
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

  // Takes "ip:port" as the server announces it and splits at the last colon. The host part must be
  // a numeric IPv4 address, as inet_pton resolves no names.
  void sendTo(const std::string& endpoint, ByteView data) {
    const auto colon = endpoint.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr), 1) << endpoint;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram and where it came from, waiting up to `patience`.
  std::optional<std::pair<Bytes, std::string>> receive(std::chrono::milliseconds patience = kPatience) {
    pollfd p{fd_.get(), POLLIN, 0};
    // One descriptor is watched, so 1 means ready; 0 for a timeout and -1 for an error both end as
    // nullopt.
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    // A datagram longer than 2048 bytes would be cut to that length without an error.
    Bytes buffer(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // MSG_DONTWAIT because a socket reported as readable can still have nothing to deliver; a
    // blocking read could then hang the test.
    const ssize_t got =
        ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return std::pair{std::move(buffer), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
  }
  // Whether a datagram is waiting now.
  bool pending() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Looks without taking the datagram out of the queue, and does not wait. A false is telling
    // only after a later reply has already come in.
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A missing key or a value of another type gives an empty object, so chains such as "direct", then
// "peers", then a voice id can be walked in a predicate before any of them exists.
json::object objectAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : json::object{};
}

// Text that is not Base64 becomes empty Bytes, which the comparisons of size and content then
// reject.
Bytes decoded(const json::object& o, std::string_view key) {
  auto bytes = base64Decode(str(o, key));
  return bytes ? *bytes : Bytes{};
}

// The voice id of `memberId` in a state's "members", or "".
std::string voiceOf(const json::object& state, const std::string& memberId) {
  auto m = findById(objects(state, "members"), memberId);
  return m ? str(*m, "voice") : std::string();
}

// Three people in one channel with a single voice room. Commands go out on each one's chat
// connection, results are awaited in the states that come back, and only the registration uses the
// UDP socket. join() has to come before any step that needs a voice id, since it stores the id in
// Participant::voice and later commands send it as "from".
class VoiceTest : public DevServerFixture {
 protected:
  struct Participant {
    Account account;
    std::unique_ptr<ChatClient> chat;
    // A fresh key for each participant; the tests expect it back unchanged in "direct", as the own
    // key there and as the peer's key in the other's configuration.
    Bytes key = randomBytes(32);
    UdpPeer udp;
    std::string voice;  // once on air
  };

  void SetUp() override {
    DevServerFixture::SetUp();
    const char* names[] = {"Анна", "Борис", "Вера"};
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_unique<Participant>();
      p->account = account(std::string("v") + char('a' + i) + "@example.org", names[i]);
      people_.push_back(std::move(p));
    }
    // A creates the channel and so owns it, which the test on removing participants relies on.
    auto channel = server().chat().createChannel(a().account.id, "Эфирная", {"Голос"},
                                                 {b().account.id, c().account.id});
    ASSERT_TRUE(channel.has_value());
    channel_ = *channel;
    // The channel was created with one room, so the first is the voice room.
    room_ = server().chat().roomsOf(channel_).at(0);
    for (auto& p : people_) {
      p->chat = chat(p->account);
      // Waits for a first state on each connection, so everybody is connected before anyone goes
      // on air.
      p->chat->state();
    }
  }

  Participant& a() { return *people_[0]; }
  Participant& b() { return *people_[1]; }
  Participant& c() { return *people_[2]; }

  // An empty `from` asks to join; the current voice id changes the mute or deafen state of air
  // that is already running. `experimental` decides whether the direct transport is offered, and
  // the key is sent only then.
  static json::object voiceCommand(const std::string& room, const std::string& from, bool experimental,
                                   const Bytes& key, bool muted = false, bool deaf = false) {
    json::object cmd{{"type", "voice"},      {"room", room},   {"enabled", true}, {"experimental", experimental},
                     {"voiceMuteSupported", true}, {"muted", muted}, {"manualMute", muted}, {"deaf", deaf},
                     {"from", from}};
    if (experimental) cmd["voiceKey"] = base64Encode(key);
    return cmd;
  }

  // Joins air in the room and returns the first state that shows the own voice id.
  json::object join(Participant& p, bool experimental = true) {
    p.chat->send(voiceCommand(room_, "", experimental, p.key));
    const std::string self = p.account.memberId;
    // After leaving, p.voice still holds the old id, and a state from before the rejoin may show
    // it. The wait therefore needs an id that is neither empty nor the previous one.
    const std::string previous = p.voice;
    auto state = p.chat->state([&](const json::object& s) {
      const std::string voice = voiceOf(s, self);
      return !voice.empty() && voice != previous;
    });
    p.voice = voiceOf(state, self);
    // 24 lowercase hex digits, that is 12 bytes; the registration reply carries the same 12 bytes
    // in raw form.
    EXPECT_TRUE(isLowerHex(p.voice, 24)) << p.voice;
    return state;
  }
  // The newest state of `p` that `match` accepts.
  json::object stateOf(Participant& p, const std::function<bool(const json::object&)>& match) {
    return p.chat->state(match);
  }
  // Registers over UDP with the ticket of `direct` and returns the reply.
  Bytes registerOverUdp(Participant& p, const json::object& direct) {
    // The ticket's raw bytes are the whole datagram, with nothing around them.
    p.udp.sendTo(str(direct, "server"), decoded(direct, "ticket"));
    auto reply = p.udp.receive();
    EXPECT_TRUE(reply.has_value()) << "no registration reply";
    // No reply gives empty Bytes, so callers that check the size fail without reading past the
    // end.
    if (!reply) return {};
    EXPECT_EQ(reply->second, str(direct, "server")) << "the reply comes from the endpoint";
    return reply->first;
  }
  // The sending connection and the claimed sender are separate arguments, so a case can send under
  // somebody else's id.
  void relay(Participant& from, const std::string& fromId, const std::string& to, const std::string& data) {
    from.chat->send({{"type", "voiceRelay"}, {"room", room_}, {"from", fromId}, {"to", to}, {"data", data}});
  }
  // Walks channel, room and "voiceMembers"; a missing level gives an empty array, so an empty
  // result does not tell an empty room from an unknown one.
  json::array voiceMembersOfRoom(const json::object& state) {
    auto channel = findById(objects(state, "rooms"), channel_);
    if (!channel) return {};
    auto room = findById(objects(*channel, "rooms"), room_);
    if (!room) return {};
    auto it = room->find("voiceMembers");
    return it != room->end() && it->value().is_array() ? it->value().get_array() : json::array{};
  }

  // Held by pointer, so references to a participant stay valid while the vector grows.
  std::vector<std::unique_ptr<Participant>> people_;
  std::string channel_;
  std::string room_;
};

TEST_F(VoiceTest, DirectConfigurationAndRegistrationTeachTheAddress) {
  auto first = a().chat->state();
  EXPECT_EQ(getInt(first, "voiceProtocol"), 1);
  EXPECT_FALSE(first.contains("direct")) << "not on air yet";

  join(a());
  join(b());
  // A joined first, when B was not there, so the peer appears only in a later state than the one
  // join() returned.
  auto state = stateOf(a(), [&](const json::object& s) { return objectAt(objectAt(s, "direct"), "peers").contains(b().voice); });
  const json::object direct = objectAt(state, "direct");
  EXPECT_EQ(str(direct, "id"), a().voice);
  EXPECT_EQ(decoded(direct, "key"), a().key);
  const Bytes ticket = decoded(direct, "ticket");
  EXPECT_EQ(ticket.size(), 63u);
  ASSERT_EQ(str(direct, "server").rfind("127.0.0.1:", 0), 0u) << str(direct, "server");
  const json::object peerB = objectAt(objectAt(direct, "peers"), b().voice);
  EXPECT_EQ(decoded(peerB, "key"), b().key);
  EXPECT_FALSE(peerB.contains("address")) << "B has proven no address yet";
  auto me = findById(objects(state, "members"), a().account.memberId);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(getBool(*me, "direct"), true);

  // Datagrams that are no genuine ticket get no answer: only the genuine one after them does.
  Bytes forged = ticket;
  // A single flipped bit leaves length and layout as they were, so only a check of the content can
  // refuse this one.
  forged[40] ^= 0x01;
  // Besides the altered ticket: one a byte short (62), 64 bytes that are one too many, and a bare
  // key of 32 bytes.
  for (const Bytes& bad : {forged, Bytes(ticket.begin(), ticket.end() - 1), Bytes(64, 0), decoded(peerB, "key")}) {
    a().udp.sendTo(str(direct, "server"), bad);
  }
  const Bytes reply = registerOverUdp(a(), direct);
  ASSERT_EQ(reply.size(), 63u);
  // The reply starts with five fixed bytes, followed by the voice id as 12 raw bytes at offsets 5
  // to 16.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{0xD7, 0x56, 0x91, 0x01, 0x02}));
  EXPECT_EQ(hexEncode(ByteView(reply).subspan(5, 12)), a().voice);
  // The bad datagrams left the same socket before the genuine one, so an answer to one of them
  // would have been taken for the reply above or would be waiting now.
  EXPECT_FALSE(a().udp.pending()) << "a refused datagram was answered";

  // Handing the reply back makes the address A's candidate for B.
  a().chat->send({{"type", "voiceAddress"}, {"room", room_}, {"from", a().voice}, {"to", ""}, {"data", base64Encode(reply)}});
  // The port is that of A's own socket: the address B is told must be the one the registration
  // really came from.
  const std::string expected = "127.0.0.1:" + std::to_string(a().udp.port());
  auto seenByB = stateOf(b(), [&](const json::object& s) {
    return !str(objectAt(objectAt(objectAt(s, "direct"), "peers"), a().voice), "address").empty();
  });
  EXPECT_EQ(str(objectAt(objectAt(objectAt(seenByB, "direct"), "peers"), a().voice), "address"), expected);
}

TEST_F(VoiceTest, AddressProofsOfOthersAndExpiredTicketsAreRefused) {
  join(a());
  // B joins second, so its very first state on air already lists A as a peer; A in turn has to
  // wait for a later state to see B.
  auto directB = objectAt(join(b()), "direct");
  ASSERT_TRUE(objectAt(directB, "peers").contains(a().voice));
  auto directA = objectAt(stateOf(a(), [&](const json::object& s) {
                            return objectAt(objectAt(s, "direct"), "peers").contains(b().voice);
                          }), "direct");
  const Bytes replyB = registerOverUdp(b(), directB);
  // A hands in B's reply as its own: refused. Then A's own goes through, so the first address
  // B ever sees for A must be A's socket.
  a().chat->send({{"type", "voiceAddress"}, {"room", room_}, {"from", a().voice}, {"to", ""}, {"data", base64Encode(replyB)}});
  Bytes tampered = registerOverUdp(a(), directA);
  const Bytes replyA = tampered;
  // Altered near the end and not in the header or the id, so the reply still looks like one for A.
  tampered[50] ^= 0x01;
  a().chat->send({{"type", "voiceAddress"}, {"room", room_}, {"from", a().voice}, {"to", ""}, {"data", base64Encode(tampered)}});
  a().chat->send({{"type", "voiceAddress"}, {"room", room_}, {"from", a().voice}, {"to", ""}, {"data", base64Encode(replyA)}});
  auto seen = stateOf(b(), [&](const json::object& s) {
    return !str(objectAt(objectAt(objectAt(s, "direct"), "peers"), a().voice), "address").empty();
  });
  EXPECT_EQ(str(objectAt(objectAt(objectAt(seen, "direct"), "peers"), a().voice), "address"),
            "127.0.0.1:" + std::to_string(a().udp.port()));

  // Past its lifetime a ticket gets no answer; a refreshed one does.
  server().clock().advance(std::chrono::milliseconds(devserver::kVoiceTicketLifetimeMillis));
  a().udp.sendTo(str(directA, "server"), decoded(directA, "ticket"));
  // The refresh goes over the chat connection, where an expired ticket is no obstacle. `from` is
  // the running voice id, and the answer names it in "to".
  a().chat->send({{"type", "voiceRefresh"}, {"room", room_}, {"from", a().voice}, {"to", ""}, {"data", nullptr}});
  auto ticket = a().chat->expect("voiceTicket");
  EXPECT_EQ(str(ticket, "to"), a().voice);
  // "voiceTicket" brings only the ticket, so it is placed into a copy of the old configuration to
  // keep the server's endpoint.
  json::object fresh = directA;
  fresh["ticket"] = str(ticket, "data");
  EXPECT_EQ(registerOverUdp(a(), fresh).size(), 63u);
  // The expired ticket was sent first from the same socket; an answer to it would be left in the
  // queue now.
  EXPECT_FALSE(a().udp.pending()) << "the expired ticket was answered";
}

TEST_F(VoiceTest, RelaysPacketsUnchangedBetweenParticipantsOfTheRoom) {
  join(a());
  join(b());
  join(c(), /*experimental=*/false);
  // 1005 bytes is the longest packet that passes: 1006 is among the refused ones below. At the
  // short end 57 bytes pass and 40 do not.
  const std::string frame = base64Encode(randomBytes(1005));
  relay(a(), a().voice, b().voice, frame);
  auto got = b().chat->expect("voiceRelay");
  EXPECT_EQ(str(got, "from"), a().voice);
  EXPECT_EQ(str(got, "to"), b().voice);
  EXPECT_EQ(str(got, "data"), frame);
  const std::string probe = base64Encode(randomBytes(57));
  relay(b(), b().voice, a().voice, probe);
  EXPECT_EQ(str(a().chat->expect("voiceRelay"), "data"), probe);

  // Each of these is dropped; the marker after them is the next packet B gets.
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::string data;
  };
  // Each row differs from the accepted relay, A to B with `frame`, in one field only, so it can be
  // dropped for one reason. The last text has a length divisible by four, leaving the characters
  // themselves as the fault.
  const Case refused[] = {
      {"someone else's id as sender", b().voice, b().voice, frame},
      {"unknown receiver", a().voice, std::string(24, 'a'), frame},
      {"a participant without the direct transport", a().voice, c().voice, frame},
      {"too long", a().voice, b().voice, base64Encode(randomBytes(1006))},
      {"too short", a().voice, b().voice, base64Encode(randomBytes(40))},
      {"not Base64", a().voice, b().voice, std::string(100, '!')},
  };
  for (const auto& r : refused) relay(a(), r.from, r.to, r.data);
  // Muted, nothing of A is heard either.
  a().chat->send(voiceCommand(room_, a().voice, true, a().key, /*muted=*/true));
  // The same frame from A to B was relayed at the start, so only the mute sent just before can
  // stop it.
  relay(a(), a().voice, b().voice, frame);
  // Unmuting is needed for the marker to get through at all.
  a().chat->send(voiceCommand(room_, a().voice, true, a().key, /*muted=*/false));
  const std::string marker = base64Encode(randomBytes(57));
  relay(a(), a().voice, b().voice, marker);
  EXPECT_EQ(str(b().chat->expect("voiceRelay"), "data"), marker) << "a refused packet was relayed";
  // Zero patience: only what has already arrived for C is looked at.
  EXPECT_FALSE(c().chat->waitFor("voiceRelay", {}, 0ms).has_value());
}

TEST_F(VoiceTest, MembersSeeJoinsMuteDeafenAndLeaves) {
  join(a());
  join(b());
  EXPECT_FALSE(join(c(), /*experimental=*/false).contains("direct")) << "C has no direct transport";
  // A's state is awaited again, because C's arrival reaches A separately from the state that C's
  // own join() returned.
  auto state = stateOf(a(), [&](const json::object& s) { return !voiceOf(s, c().account.memberId).empty(); });
  EXPECT_EQ(voiceOf(state, c().account.memberId), c().voice);
  // Dereferencing is fine here: the wait above ended on a state in which C has a voice id, so C is
  // in its member list.
  EXPECT_EQ(getBool(*findById(objects(state, "members"), c().account.memberId), "direct"), false);
  EXPECT_FALSE(objectAt(objectAt(state, "direct"), "peers").contains(c().voice)) << "C has no direct transport";
  // C counts as a member of the room although it is nobody's direct peer.
  EXPECT_EQ(voiceMembersOfRoom(state).size(), 3u);

  // The current voice id goes along as "from", which makes this a change of state and not a second
  // join.
  b().chat->send(voiceCommand(room_, b().voice, true, b().key, /*muted=*/true, /*deaf=*/true));
  state = stateOf(a(), [&](const json::object& s) {
    auto m = findById(objects(s, "members"), b().account.memberId);
    return m && getBool(*m, "muted") == true && getBool(*m, "deaf") == true;
  });
  EXPECT_EQ(voiceOf(state, b().account.memberId), b().voice) << "a state change keeps the voice id";

  // Copied now, because join() overwrites c().voice.
  const std::string old = c().voice;
  c().chat->send({{"type", "voice"}, {"room", room_}, {"from", c().voice}, {"enabled", false}});
  state = stateOf(a(), [&](const json::object& s) { return voiceOf(s, c().account.memberId).empty(); });
  EXPECT_EQ(voiceMembersOfRoom(state).size(), 2u);
  join(c(), /*experimental=*/false);
  EXPECT_NE(c().voice, old) << "a rejoin gets a new voice id";
}

TEST_F(VoiceTest, ADroppedConnectionLeavesTheRoom) {
  join(a());
  join(b());
  stateOf(a(), [&](const json::object& s) { return objectAt(objectAt(s, "direct"), "peers").contains(b().voice); });
  // Destroying the client drops the connection without a "voice" command that ends the air, so the
  // server has to clean up by itself.
  b().chat.reset();
  // No peers would also be true of a state without "direct", so the member count below confirms
  // that A itself is still in the room.
  auto state = stateOf(a(), [&](const json::object& s) { return objectAt(objectAt(s, "direct"), "peers").empty(); });
  EXPECT_TRUE(voiceOf(state, b().account.memberId).empty());
  EXPECT_EQ(voiceMembersOfRoom(state).size(), 1u);
  // Packets for the one who left go nowhere and harm nothing: A's next change still counts.
  relay(a(), a().voice, std::string(24, '0'), base64Encode(randomBytes(57)));
  a().chat->send(voiceCommand(room_, a().voice, true, a().key, /*muted=*/true));
  state = stateOf(a(), [&](const json::object& s) {
    auto m = findById(objects(s, "members"), a().account.memberId);
    return m && getBool(*m, "muted") == true;
  });
  EXPECT_EQ(voiceOf(state, a().account.memberId), a().voice);
}

TEST_F(VoiceTest, TheOwnerRemovesParticipantsOthersMayNot) {
  join(a());
  join(b());
  // C belongs to the channel but did not create it, and being a member is not enough to remove
  // somebody.
  c().chat->send({{"type", "removeVoiceMember"}, {"room", room_}, {"to", b().voice}});
  EXPECT_EQ(str(c().chat->expect("error"), "command"), "removeVoiceMember");
  a().chat->send({{"type", "removeVoiceMember"}, {"room", room_}, {"to", b().voice}});
  // The removal reaches B as an "error" event for "voice", although B sent nothing wrong; "reason"
  // tells it apart from a refused command.
  auto removed = b().chat->expect("error");
  EXPECT_EQ(str(removed, "command"), "voice");
  EXPECT_EQ(str(removed, "reason"), "removed");
  EXPECT_EQ(str(removed, "roomName"), "Голос");
  auto state = b().chat->state([&](const json::object& s) { return voiceOf(s, b().account.memberId).empty(); });
  // The direct configuration goes away together with the air.
  EXPECT_FALSE(state.contains("direct"));
}

TEST_F(VoiceTest, AirMovesBetweenTheDevicesOfAnAccount) {
  join(a());
  // A second connection of the same account plays the other device; it sees the running air as
  // "remoteVoice".
  auto second = chat(a().account);
  auto remote = objectAt(second->state([&](const json::object& s) { return s.contains("remoteVoice"); }), "remoteVoice");
  EXPECT_EQ(str(remote, "id"), a().voice);
  EXPECT_EQ(str(remote, "room"), room_);
  EXPECT_EQ(getBool(remote, "canDisconnect"), true);

  // Taking the air over here ends it there with "transferred".
  json::object takeOver = voiceCommand(room_, "", true, a().key);
  // `from` stays empty, as this device is joining; "replaceVoice" names the air it takes over.
  takeOver["replaceVoice"] = a().voice;
  second->send(takeOver);
  EXPECT_EQ(str(a().chat->expect("error", [](const json::object& e) { return str(e, "command") == "voice"; }), "reason"),
            "transferred");
  // An id under "members" is not enough, since the account was already shown there with the first
  // device's air. The id must be new, and "remoteVoice" must be gone because the air is now local.
  auto here = second->state([&](const json::object& s) {
    const std::string v = voiceOf(s, a().account.memberId);
    return !v.empty() && v != a().voice && !s.contains("remoteVoice");
  });
  const std::string moved = voiceOf(here, a().account.memberId);
  // The roles are swapped: the first device now sees the second one's air as remote, under the new
  // id.
  auto there = a().chat->state([&](const json::object& s) { return str(objectAt(s, "remoteVoice"), "id") == moved; });
  EXPECT_FALSE(there.contains("direct"));

  // Ending it from the first device: "disconnected" on the second.
  a().chat->send({{"type", "disconnectRemoteVoice"}, {"to", moved}});
  EXPECT_EQ(str(second->expect("error", [](const json::object& e) { return str(e, "command") == "voice"; }), "reason"),
            "disconnected");
  // Waits until the account is off air altogether, so the attempts below start from a clean state.
  a().chat->state([](const json::object& s) { return !s.contains("remoteVoice"); });
  // Nobody takes over or ends another account's air.
  join(b());
  a().chat->send({{"type", "disconnectRemoteVoice"}, {"to", b().voice}});
  // The same join as before, but now naming another account's air as the one to replace.
  takeOver["replaceVoice"] = b().voice;
  a().chat->send(takeOver);
  // The join itself goes through and A gets on air; only the foreign "replaceVoice" has no effect,
  // so both voices are present and B keeps its id.
  auto both = a().chat->state([&](const json::object& s) {
    return !voiceOf(s, a().account.memberId).empty() && !voiceOf(s, b().account.memberId).empty();
  });
  EXPECT_EQ(voiceOf(both, b().account.memberId), b().voice);
  EXPECT_FALSE(b().chat->waitFor("error", {}, 0ms).has_value());
}

TEST_F(VoiceTest, AirOutsideChannelsIsRefused) {
  // An unknown room and a service conversation are answered alike, with "unavailable".
  for (const std::string& room : {std::string("rm-unknown"), std::string("dm-service-") + a().account.memberId}) {
    a().chat->send(voiceCommand(room, "", true, a().key));
    auto e = a().chat->expect("error");
    EXPECT_EQ(str(e, "command"), "voice") << room;
    EXPECT_EQ(str(e, "reason"), "unavailable") << room;
  }
}

TEST_F(VoiceTest, TranscriptionsUploadOverTheFileConnection) {
  // Supplies a message that exists in the room, so the commands below carry a real identifier.
  auto id = server().chat().postMessage(b().account.id, room_, {}, "голосовое");
  ASSERT_TRUE(id.has_value());
  const std::string fileKey = str(a().chat->state(), "fileKey");
  ASSERT_FALSE(fileKey.empty());
  // `length` is that of the text alone; the serialized command is longer by the JSON around it.
  auto command = [&](const std::string& type, std::size_t length) {
    return serializeJson(json::object{{"type", type}, {"room", room_}, {"messageId", *id}, {"text", std::string(length, 'a')}});
  };
  const HttpHeaders withKey{{"X-Mervik-Transfer", fileKey}};
  struct Case {
    std::string body;
    HttpHeaders headers;
    int status;
  };
  // The first two rows have the same long text and differ in type: only "answerVoiceReply" may
  // come this way. The wrong key is refused with 403 although its command is short and well
  // formed.
  const Case cases[] = {
      {command("answerVoiceReply", 70'000), withKey, 204},
      {command("message", 70'000), withKey, 400},
      {command("answerVoiceReply", 10), HttpHeaders{{"X-Mervik-Transfer", "wrong"}}, 403},
      {"not json", withKey, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(http().send("POST", "/ws/files/voice-replies", c.body, c.headers).status, c.status) << c.body.substr(0, 30);
  auto recorded = server().chat().commandsOf(a().account.id);
  // A long upload is recorded by its size instead of its text. The number is the length of the
  // whole body, so it is worked out from an identical command; exactly one such record must exist.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), R"({"oversized":)" + std::to_string(command("answerVoiceReply", 70'000).size()) + "}"), 1);

  // The background queue knows the account by its session; nothing is queued here.
  const HttpHeaders session{{"X-Mervik-Session", a().account.token}, {"X-Mervik-Device", "test"}};
  // 204 means an empty queue for GET and an accepted answer for POST.
  EXPECT_EQ(http().get("/ws/files/voice-replies", session).status, 204);
  EXPECT_EQ(http().send("POST", "/ws/files/voice-replies", command("answerVoiceReply", 10), session).status, 204);
  // An unknown session is answered with 401, unlike the wrong file key above, which gets 403.
  EXPECT_EQ(http().get("/ws/files/voice-replies", HttpHeaders{{"X-Mervik-Session", "nobody"}}).status, 401);
}

}  // namespace
}  // namespace mervik::test
