// The voice session through the real client against the devserver on loopback: members of one
// room hear each other frame by frame over UDP, through the relay when no datagram gets through,
// a third member comes and goes, and the end of the connection ends the session and its socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "voice_session_fixture.hpp"

namespace mervik::test {
namespace {

TEST_F(VoiceSessionTest, TwoMembersHearEachOtherOverUdp) {
  auto a = member(0);
  auto b = member(1);
  b->setTag(0xB0);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_FALSE(b->join(room_).empty());

  // Frames flow once the path is up; both ends report the direct route for the other.
  ASSERT_TRUE(both(
      *a, *b, [&] { return a->sawFrom("voiceRoute", b->own(), "udp") && b->sawFrom("voiceRoute", a->own(), "udp"); }));
  const std::size_t before = b->framesFrom(a->own()).size();
  ASSERT_TRUE(both(
      *a, *b, [&] { return b->framesFrom(a->own()).size() >= before + 5 && a->framesFrom(b->own()).size() >= 5; }));

  for (const Bytes& frame : b->framesFrom(a->own())) EXPECT_EQ(frame[4], 0xA5) << "a frame of a, unchanged";
  for (const Bytes& frame : a->framesFrom(b->own())) EXPECT_EQ(frame[4], 0xB0) << "a frame of b, unchanged";
  auto stats = VoiceTestAccess::session(b->client())->transport->Stats();
  ASSERT_EQ(stats.Peers.size(), 1u);
  EXPECT_GT(stats.Peers[0].UDPReceived, 0u);
  EXPECT_EQ(stats.Peers[0].Route, "udp");
  EXPECT_TRUE(stats.UDPAvailable);
  EXPECT_GT(stats.RegistrationReceived, 0u) << "the server's endpoint answered the ticket";
  // The first route is always "connecting".
  EXPECT_EQ(a->routesOf(b->own()).front(), "connecting");
  EXPECT_EQ(b->routesOf(a->own()).front(), "connecting");
}

TEST_F(VoiceSessionTest, FramesGoThroughTheRelayWhenNoDatagramOfAPeerArrives) {
  // Only the server's registration replies (kind 2) get through: probes, echoes and frames of
  // the peers are lost on the way.
  auto onlyRegistration = [](const direct::Endpoint&, ByteView datagram) { return datagram.size() == 63; };
  auto a = member(0, onlyRegistration);
  auto b = member(1, onlyRegistration);
  b->setTag(0xB0);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_FALSE(b->join(room_).empty());

  ASSERT_TRUE(both(*a, *b, [&] {
    return b->framesFrom(a->own()).size() >= 5 && a->framesFrom(b->own()).size() >= 5 &&
           a->sawFrom("voiceRoute", b->own(), "relay") && b->sawFrom("voiceRoute", a->own(), "relay");
  }));
  EXPECT_EQ(a->routesOf(b->own()), (std::vector<std::string>{"connecting", "relay"}));
  EXPECT_EQ(b->routesOf(a->own()), (std::vector<std::string>{"connecting", "relay"}));
  for (Client* c : {&a->client(), &b->client()}) {
    auto voice = VoiceTestAccess::snapshot(*c);
    ASSERT_TRUE(voice);
    auto stats = voice->transport->Stats();
    ASSERT_EQ(stats.Peers.size(), 1u);
    EXPECT_EQ(stats.Peers[0].UDPReceived, 0u);
    EXPECT_GT(stats.Peers[0].RelayReceived, 0u);
    EXPECT_GT(voice->relaySent, 0u);
  }
}

TEST_F(VoiceSessionTest, FramesOfAMutedMemberAreDropped) {
  auto onlyRegistration = [](const direct::Endpoint&, ByteView datagram) { return datagram.size() == 63; };
  auto a = member(0, onlyRegistration);
  auto b = member(1, onlyRegistration);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_FALSE(b->join(room_).empty());
  ASSERT_TRUE(both(*a, *b, [&] { return b->framesFrom(a->own()).size() >= 1; }));

  ASSERT_TRUE(a->send(VoiceClient::joinCommand(room_, true, true, a->own())));
  auto muted = a->waitRecord("mute-changed");
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->Muted);
  const auto captured = VoiceTestAccess::session(a->client())->transport->Stats().CaptureFrames;
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_TRUE(a->sendFrame(n)) << "a muted frame is dropped without an error";
  EXPECT_EQ(VoiceTestAccess::session(a->client())->transport->Stats().CaptureFrames, captured);
}

TEST_F(VoiceSessionTest, AThirdMemberJoinsAndLeaves) {
  auto a = member(0);
  auto b = member(1);
  auto c = member(2);
  c->setTag(0xC0);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_FALSE(b->join(room_).empty());
  ASSERT_TRUE(both(*a, *b, [&] { return b->framesFrom(a->own()).size() >= 3; }));

  ASSERT_FALSE(c->join(room_).empty());
  auto allHeard = [&] {
    return a->framesFrom(c->own()).size() >= 3 && b->framesFrom(c->own()).size() >= 3 &&
           c->framesFrom(a->own()).size() >= 3 && c->framesFrom(b->own()).size() >= 3;
  };
  ASSERT_TRUE(all({a.get(), b.get(), c.get()}, allHeard));
  for (const Bytes& frame : a->framesFrom(c->own())) EXPECT_EQ(frame[4], 0xC0);
  EXPECT_EQ(VoiceTestAccess::session(a->client())->transport->Stats().Peers.size(), 2u);

  // Leaving closes c's session at once and, with the server's next "state", a's link to it.
  const std::size_t from = a->count();
  ASSERT_TRUE(c->send(VoiceClient::joinCommand(room_, false, false, c->own())));
  EXPECT_FALSE(VoiceTestAccess::session(c->client()));
  auto left = c->waitRecord("left");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Session, 1u);
  ASSERT_TRUE(a->waitEvent(
      "state",
      [&](const json::object& s) { return !VoiceClient::directId(s).empty() && !VoiceClient::hasPeer(s, c->own()); },
      from));
  auto stats = VoiceTestAccess::session(a->client())->transport->Stats();
  ASSERT_EQ(stats.Peers.size(), 1u) << "only b is left";
  EXPECT_EQ(stats.Peers[0].Peer, 1u) << "b's link, the first one made";
}

TEST_F(VoiceSessionTest, TheEndOfTheConnectionEndsTheSessionAndItsSocket) {
  auto a = member(0);
  auto b = member(1);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_FALSE(b->join(room_).empty());
  ASSERT_TRUE(both(*a, *b, [&] { return b->framesFrom(a->own()).size() >= 1; }));
  auto voice = VoiceTestAccess::session(a->client());
  ASSERT_TRUE(voice);
  ASSERT_EQ(a->ports().size(), 1u);
  const std::uint16_t port = a->ports()[0];

  // An event the client cannot read ends its connection.
  EXPECT_EQ(http().post("/control/events", {{"account", accounts_[0].id}, {"event", json::object{{"type", 5}}}}).status,
            200);
  ASSERT_TRUE(a->waitEvent("offline", {}));
  EXPECT_FALSE(VoiceTestAccess::session(a->client()));
  EXPECT_TRUE(voice->transport->Done().closed());
  EXPECT_FALSE(VoiceTestAccess::supported(a->client()));

  auto records = a->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].Event, "invalid-server-event");
  EXPECT_EQ(records.back().Event, "connection-ended");
  EXPECT_TRUE(records.back().Configured);

  // The session's socket is closed: its port can be bound again.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << port << " still taken";
  ::close(fd);

  // Frames for the old session go nowhere, without an error.
  EXPECT_TRUE(a->sendFrame(1));
}

TEST_F(VoiceSessionTest, AClosedConnectionIsRecordedWithItsCloseCode) {
  auto a = member(0);
  ASSERT_FALSE(a->join(room_).empty());
  ASSERT_TRUE(a->waitRecord("configured"));
  stopServer();
  ASSERT_TRUE(a->waitEvent("offline", {}));
  auto records = a->records();
  ASSERT_GE(records.size(), 2u);
  const VoiceDiagnostic& closed = records[records.size() - 2];
  EXPECT_EQ(closed.Event, "signaling-closed");
  EXPECT_NE(closed.CloseCode, 0);
  EXPECT_EQ(records.back().Event, "connection-ended");
  EXPECT_EQ(records.back().CloseCode, 0);
}

}  // namespace
}  // namespace mervik::test
