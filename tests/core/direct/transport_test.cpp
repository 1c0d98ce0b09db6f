/*
 * Drives real transports over loopback UDP and checks how they choose between the direct path and
 * the relay, register with a server endpoint, take configurations and drop bad packets. A test
 * calls Configure first, then moves the fake clock to trigger probes, registrations or route
 * changes, and reads the results from an EventLog, from Stats and Drops, or from a UdpPeer's
 * socket. Pair joins two transports and relays between them; elsewhere a HandPeer seals and opens
 * packets by hand, so the test decides each sequence number and challenge. Work on the transport's
 * own threads is awaited in real time, while the intervals it measures pass only when the clock is
 * advanced.
 */
#include "core/direct/transport.hpp"

#include <gtest/gtest.h>

#include "transport_fixture.hpp"

namespace mervik::direct {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::EventLog;
using test::FakeClock;
using test::HandPeer;
using test::kQuiet;
using test::makeFrame;
using test::mustCreate;
using test::testSettings;
using test::UdpPeer;

// The order of these ids matters: peers sit in a std::map, so a configuration naming b and c links
// b first.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccc";

// Key is the transport's own public key, because Configure refuses a configuration made for
// another key. Server and Ticket stay unset, so a test that wants registrations must fill in both.
Config configFor(const Transport& transport, const std::string& id, std::map<std::string, PeerInfo> peers = {}) {
  Config config;
  config.ID = id;
  config.Key = transport.PublicKey();
  config.Peers = std::move(peers);
  return config;
}

// Matches the bind address in testSettings, and is usable only once the transport exists and has
// its port.
std::string local(const Transport& transport) { return "127.0.0.1:" + std::to_string(transport.LocalPort()); }

// The matcher holds copies of the id and the bytes, so it may outlive the arguments it was built
// from.
auto frameFrom(const std::string& peer, const Bytes& data) {
  return [peer, data](const Event& e) { return e.Type == kEventFrame && e.From == peer && e.Data == data; };
}

// The index follows the order in which links were made, not the ids. ASSERT macros cannot be used
// in a function that returns a value, so a missing link is reported as a failure and zeroed stats
// are returned instead of reading past the end.
PeerStats peerStats(const Transport& transport, std::size_t index = 0) {
  const Stats stats = transport.Stats();
  EXPECT_GT(stats.Peers.size(), index);
  return stats.Peers.size() > index ? stats.Peers[index] : PeerStats{};
}

// Two transports that know each other's addresses and can block each other's datagrams; the
// test relays for them as the owner and the server would.
struct Pair {
  // Both transports share this clock, so one advance ages both sides alike.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Atomic because the test flips it while the transports' filters read it.
  std::atomic<bool> blocked{false};
  std::shared_ptr<Transport> a;
  std::shared_ptr<Transport> b;
  // Declared after a and b and therefore destroyed before them: ~EventLog joins the thread whose
  // handler calls into the opposite transport.
  std::unique_ptr<EventLog> logA;
  std::unique_ptr<EventLog> logB;
  std::atomic<int> relayed{0};

  explicit Pair(bool startBlocked) : blocked(startBlocked) {
    Transport::Settings settings = testSettings(clock);
    // True lets a datagram in. Both transports get this same filter, so one flag cuts the path in
    // both directions while relaying goes on.
    settings.inboundFilter = [this](const Endpoint&, ByteView) { return !blocked.load(); };
    a = mustCreate(settings);
    b = mustCreate(settings);
    // The server relays by handing the packet to the addressed participant's connection.
    logA = std::make_unique<EventLog>(a, [this](const Event& e) {
      // Runs on the log's thread. An event taken here is not stored, so tests see relayed traffic
      // through this counter and the stats, not through the log.
      ++relayed;
      b->Relay(e.To, e.From, e.Data);
    });
    logB = std::make_unique<EventLog>(b, [this](const Event& e) {
      ++relayed;
      a->Relay(e.To, e.From, e.Data);
    });
    // Each side needs the other's public key and port, so both transports must exist before either
    // is configured. The logs come first too, so that a relay event finds its handler ready.
    EXPECT_TRUE(a->Configure(configFor(*a, kA, {{kB, PeerInfo{b->PublicKey(), local(*b)}}})));
    EXPECT_TRUE(b->Configure(configFor(*b, kB, {{kA, PeerInfo{a->PublicKey(), local(*a)}}})));
    // a may have probed before b knew it: a second round of probes, with both configured, is
    // sure to be answered (still within the connecting period).
    clock->advance(Transport::kProbeInterval);
  }
  ~Pair() {
    // Closing comes before the members go: the log threads are joined after this body, while both
    // transports still exist.
    a->Close();
    b->Close();
  }
};

TEST(DirectTransport, FramesTravelOverUdpOnceEchoesCome) {
  Pair pair(false);
  // Both routes must be up before frames are sent, since a frame captured while still connecting
  // is not sent later.
  ASSERT_TRUE(pair.logA->waitRoute(kB, "udp"));
  ASSERT_TRUE(pair.logB->waitRoute(kA, "udp"));
  // The full history shows that the route went straight to udp, without a detour through the
  // relay.
  EXPECT_EQ(pair.logA->routes(kB), (std::vector<std::string>{"connecting", "udp"}));

  const Bytes toB = makeFrame(1);
  const Bytes toA = makeFrame(2);
  pair.a->Frame(kA, toB);
  pair.b->Frame(kB, toA);
  const std::optional<Event> atB = pair.logB->waitFor(frameFrom(kA, toB));
  ASSERT_TRUE(atB);
  EXPECT_EQ(atB->To, kB);
  ASSERT_TRUE(pair.logA->waitFor(frameFrom(kB, toA)));

  const PeerStats sent = peerStats(*pair.a);
  EXPECT_EQ(sent.Route, "udp");
  EXPECT_TRUE(sent.Candidate);
  // Not an exact number: the first round of probes may have been answered as well as the second.
  EXPECT_GE(sent.Echoes, 1u);
  EXPECT_TRUE(sent.EchoAgeMs.has_value());
  EXPECT_EQ(sent.UDPSent, 1u);
  EXPECT_EQ(sent.UDPReceived, 1u);
  // Together with the relay counter below, this shows that a frame sent directly is not also sent
  // through the relay.
  EXPECT_EQ(sent.RelayQueued, 0u);
  EXPECT_EQ(pair.relayed.load(), 0);
  EXPECT_EQ(pair.a->Stats().CaptureFrames, 1u);
  EXPECT_TRUE(pair.a->Stats().UDPAvailable);
}

TEST(DirectTransport, BlockedPathGoesToRelayAndBackToUdp) {
  Pair pair(true);
  ASSERT_TRUE(pair.logA->waitRoute(kB, "connecting"));
  // While connecting, frames go nowhere.
  pair.a->Frame(kA, makeFrame(3));
  // Frame does its counting before it returns, so the stats can be read at once without polling.
  EXPECT_EQ(peerStats(*pair.a).RelayQueued, 0u);
  EXPECT_EQ(peerStats(*pair.a).UDPSent, 0u);

  // No echo has come by the end of the connecting period, which is what moves both sides to the
  // relay.
  pair.clock->advance(Transport::kConnectingPeriod);
  ASSERT_TRUE(pair.logA->waitRoute(kB, "relay"));
  ASSERT_TRUE(pair.logB->waitRoute(kA, "relay"));
  const Bytes relayed = makeFrame(4);
  pair.a->Frame(kA, relayed);
  ASSERT_TRUE(pair.logB->waitFor(frameFrom(kA, relayed)));
  // One, not two: the frame captured while connecting was discarded, not kept for the relay.
  EXPECT_EQ(peerStats(*pair.a).RelayQueued, 1u);
  EXPECT_EQ(peerStats(*pair.b).RelayReceived, 1u);
  EXPECT_EQ(peerStats(*pair.b).UDPReceived, 0u);

  // The path comes back: the next probe (a second later) is answered.
  pair.blocked = false;
  // Clearing the flag alone changes nothing while the clock stands still, because no new probe is
  // due.
  pair.clock->advance(Transport::kProbeInterval);
  ASSERT_TRUE(pair.logA->waitRoute(kB, "udp"));
  ASSERT_TRUE(pair.logB->waitRoute(kA, "udp"));
  const Bytes direct = makeFrame(5);
  pair.a->Frame(kA, direct);
  ASSERT_TRUE(pair.logB->waitFor(frameFrom(kA, direct)));
  EXPECT_EQ(peerStats(*pair.b).UDPReceived, 1u);
  // Still the one from before: the direct frame left the relay count alone.
  EXPECT_EQ(peerStats(*pair.a).RelayQueued, 1u);

  // Lost again: five seconds without an echo fall back to the relay.
  pair.blocked = true;
  pair.clock->advance(Transport::kEchoLifetime);
  // waitRoute looks at the latest route only, so the earlier relay entry cannot satisfy this wait.
  // Only a's route is awaited because a is the sender of the next frame.
  ASSERT_TRUE(pair.logA->waitRoute(kB, "relay"));
  EXPECT_EQ(pair.logA->routes(kB), (std::vector<std::string>{"connecting", "relay", "udp", "relay"}));
  const Bytes again = makeFrame(6);
  pair.a->Frame(kA, again);
  ASSERT_TRUE(pair.logB->waitFor(frameFrom(kA, again)));
  // The frames with seeds 4 and 6; the one with seed 5 came over UDP.
  EXPECT_EQ(peerStats(*pair.b).RelayReceived, 2u);
}

TEST(DirectTransport, RegistersWithTheServerEndpointAndReportsItsReply) {
  auto clock = std::make_shared<FakeClock>();
  UdpPeer server;
  UdpPeer elsewhere;
  auto transport = mustCreate(testSettings(clock));
  EventLog log(transport);
  Bytes ticket(kRegistrationSize);
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(0xA0 + i);

  // A transport without peers does not register, so one with a sound key is needed. Its address is
  // empty, so no probes go out; the HandPeer itself is thrown away once its public key has been
  // copied.
  Config config = configFor(*transport, kA, {{kB, PeerInfo{HandPeer::make(kB, transport->PublicKey(), kA).publicKey(), ""}}});
  config.Server = server.address();
  config.Ticket = ticket;
  ASSERT_TRUE(transport->Configure(config));

  std::uint16_t from = 0;
  std::optional<Bytes> sent = server.receive(std::chrono::milliseconds(10000), &from);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, ticket);
  // The registration leaves from the same socket that carries peer traffic, so the port the server
  // sees is the one peers can reach.
  EXPECT_EQ(from, transport->LocalPort());
  // A refresh names our own id as sender and leaves To empty, as it is meant for no particular
  // peer.
  ASSERT_TRUE(log.waitFor([](const Event& e) { return e.Type == kEventRefresh && e.From == kA && e.To.empty(); }));

  // A new ticket from the server, sent at the next registration three seconds later.
  Bytes fresh = ticket;
  // One changed byte is enough to tell later which of the two tickets was sent.
  fresh[0] = 0x01;
  transport->SetTicket(kB, fresh);                  // another participant's
  transport->SetTicket(kA, ByteView(fresh).first(62));  // wrong size
  transport->SetTicket(kA, fresh);
  // Three calls, one accepted: the ticket for another id and the one of 62 bytes are not counted
  // and do not replace the current ticket.
  EXPECT_EQ(transport->Stats().TicketsReceived, 1u);
  // The clock has not moved, so this also shows that setting a ticket does not send it by itself.
  EXPECT_FALSE(server.receive(kQuiet)) << "registration repeats only every three seconds";
  clock->advance(Transport::kRegisterInterval);
  sent = server.receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, fresh);
  EXPECT_EQ(transport->Stats().RegistrationSent, 2u);

  // The reply from the server's address is handed to the owner unchanged.
  Bytes reply(kRegistrationSize, 0x5A);
  // Only the header is made real; the rest stays filler, because the transport passes the reply on
  // without opening it.
  writeHeader(reply.data(), Kind::Registration, *rawVoiceId(kA), 0x1122334455667788);
  server.sendTo(transport->LocalPort(), reply);
  const std::optional<Event> address = log.waitFor([](const Event& e) { return e.Type == kEventAddress; });
  ASSERT_TRUE(address);
  EXPECT_EQ(address->Data, reply);
  EXPECT_EQ(address->From, kA);
  EXPECT_TRUE(address->To.empty());
  EXPECT_EQ(transport->Stats().RegistrationReceived, 1u);

  // The same bytes from anywhere else are an ordinary packet, and dropped as one.
  elsewhere.sendTo(transport->LocalPort(), reply);
  Bytes otherId = reply;
  // Coming from the server's address is not enough: the reply must also carry our own id. This one
  // names c, which has no link, so it counts as an unknown peer just like the reply sent from
  // elsewhere, making two.
  writeHeader(otherId.data(), Kind::Registration, *rawVoiceId(kC), 1);
  server.sendTo(transport->LocalPort(), otherId);
  ASSERT_TRUE(eventually([&] { return transport->Drops().UnknownPeer == 2; }));
  // Checked only after both datagrams were counted as dropped, so neither can still be on its way.
  EXPECT_EQ(transport->Stats().RegistrationReceived, 1u);
  EXPECT_EQ(log.count([](const Event& e) { return e.Type == kEventAddress; }), 1u);

  // Refresh every forty seconds.
  EXPECT_EQ(log.count([](const Event& e) { return e.Type == kEventRefresh; }), 1u);
  clock->advance(Transport::kRefreshInterval);
  // Counted rather than awaited with waitFor, which searches from the start of the log and would
  // return the first refresh again.
  ASSERT_TRUE(eventually([&] { return log.count([](const Event& e) { return e.Type == kEventRefresh; }) == 2; }));
}

TEST(DirectTransport, WithoutPeersNothingIsSent) {
  auto clock = std::make_shared<FakeClock>();
  UdpPeer server;
  auto transport = mustCreate(testSettings(clock));
  EventLog log(transport);
  Config config = configFor(*transport, kA);
  config.Server = server.address();
  // Server and ticket are both set, so the missing peer is the only thing that can hold the
  // registration back.
  config.Ticket = Bytes(kRegistrationSize, 7);
  ASSERT_TRUE(transport->Configure(config));
  // The quiet time is real time and spans about 30 ticks of 5 ms, enough for a wrong send to show
  // up.
  EXPECT_FALSE(server.receive(kQuiet));
  EXPECT_EQ(log.count([](const Event&) { return true; }), 0u);
  EXPECT_EQ(transport->Stats().RegistrationSent, 0u);

  // With a peer the same configuration registers.
  UdpPeer peer;
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  config.Peers[kB] = PeerInfo{b.publicKey(), peer.address()};
  // Configuring again with the same id and key is allowed, and registration and probe follow
  // without the clock moving.
  ASSERT_TRUE(transport->Configure(config));
  ASSERT_TRUE(server.receive());
  ASSERT_TRUE(peer.receive()) << "a probe";
}

TEST(DirectTransport, ConfigurationRefusalsChangeNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  const Bytes keyB(b.keys.publicKey().begin(), b.keys.publicKey().end());

  Config wrongKey = configFor(*transport, kA, {{kB, {keyB, ""}}});
  // A single flipped bit in our own key must be enough for a refusal.
  wrongKey.Key[0] ^= 1;
  Config shortId = configFor(*transport, "aaaa", {{kB, {keyB, ""}}});
  Config upperId = configFor(*transport, "AAAAAAAAAAAAAAAAAAAAAAAA", {{kB, {keyB, ""}}});
  for (const Config* refused : {&wrongKey, &shortId, &upperId}) {
    EXPECT_FALSE(transport->Configure(*refused)) << refused->ID;
  }
  // A refused configuration must leave no links behind, although each of the three named a sound
  // peer.
  EXPECT_TRUE(transport->Stats().Peers.empty());

  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {keyB, ""}}})));
  // This one names two peers, so a partly applied configuration would show up in the number of
  // links checked below.
  EXPECT_FALSE(transport->Configure(configFor(*transport, kC, {{kB, {keyB, ""}}, {kA, {keyB, ""}}})))
      << "the first accepted id is final";
  EXPECT_EQ(transport->Stats().Peers.size(), 1u);

  transport->Close();
  // The same configuration was accepted above, so only Close can be the reason for this refusal.
  EXPECT_FALSE(transport->Configure(configFor(*transport, kA, {{kB, {keyB, ""}}})));
}

TEST(DirectTransport, ConfigurationSkipsBadPeersAndKeepsLinks) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  // Makes a sound public key; the id plays no part in the key itself.
  auto keyOf = [&](const std::string& id) {
    HandPeer peer = HandPeer::make(id, transport->PublicKey(), kA);
    return peer.publicKey();
  };
  const Bytes keyB = keyOf(kB);
  const Bytes keyC = keyOf(kC);
  const std::string kD = "dddddddddddddddddddddddd";
  const std::string kE = "eeeeeeeeeeeeeeeeeeeeeeee";
  // The all-zero point makes an all-zero secret: that peer is skipped, as are short keys,
  // bad ids and our own id.
  ASSERT_TRUE(transport->Configure(configFor(
      *transport, kA,
      {{kC, {keyC, "127.0.0.1:9"}}, {kB, {keyB, "not an address"}}, {kD, {Bytes(32, 0), ""}}, {kE, {Bytes(31, 1), ""}},
       {"BBBBBBBBBBBBBBBBBBBBBBBB", {keyB, ""}}, {"bbbb", {keyB, ""}}, {kA, {transport->PublicKey(), ""}}})));
  Stats stats = transport->Stats();
  // Of the seven entries only b and c survive. An unreadable address does not cost b its link, it
  // merely leaves it without a candidate.
  ASSERT_EQ(stats.Peers.size(), 2u);
  // Links are made in the order of the map (by id): b, then c.
  EXPECT_EQ(stats.Peers[0].Peer, 1u);
  EXPECT_FALSE(stats.Peers[0].Candidate);
  EXPECT_EQ(stats.Peers[1].Peer, 2u);
  EXPECT_TRUE(stats.Peers[1].Candidate);
  EXPECT_FALSE(stats.Peers[0].EchoAgeMs.has_value());

  // b leaves, c announces another key (ignored: its link and address stay), d comes with a
  // sound key and gets the next ordinal.
  const Bytes keyD = keyOf(kD);
  // The key given for c here is b's, and its address is empty: were the entry applied, c would
  // lose its candidate.
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kC, {keyB, ""}}, {kD, {keyD, ""}}})));
  stats = transport->Stats();
  ASSERT_EQ(stats.Peers.size(), 2u);
  // Ordinals are not handed out again: with b's link 1 gone, c keeps 2 and d gets 3.
  EXPECT_EQ(stats.Peers[0].Peer, 2u);
  EXPECT_TRUE(stats.Peers[0].Candidate) << "a link whose key differs keeps its address";
  EXPECT_EQ(stats.Peers[1].Peer, 3u);

  // b back: a new link, a new ordinal.
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {keyB, ""}}, {kC, {keyC, ""}}, {kD, {keyD, ""}}})));
  stats = transport->Stats();
  ASSERT_EQ(stats.Peers.size(), 3u);
  // Although b sorts before c and d by id, its new link stands last, since the stats list links in
  // the order they were made: 2, 3, 4.
  EXPECT_EQ(stats.Peers[2].Peer, 4u);
  EXPECT_FALSE(stats.Peers[0].Candidate) << "c's own key again: its empty address now counts";
}

TEST(DirectTransport, ANewAddressIsProbedAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  UdpPeer first;
  UdpPeer second;
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  const Bytes keyB(b.keys.publicKey().begin(), b.keys.publicKey().end());
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {keyB, first.address()}}})));
  std::optional<Bytes> probe = first.receive();
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->size(), kProbePacketSize);
  std::array<std::uint8_t, kChallengeSize> challenge{};
  // Opening it with b's receiving key shows that the probe was sealed by this transport for b. The
  // output must be exactly as long as the payload.
  ASSERT_TRUE(b.fromThem->open(*parsePacket(*probe), challenge));
  // Byte 4 of the header holds the packet kind.
  EXPECT_EQ((*probe)[4], static_cast<std::uint8_t>(Kind::Probe));

  // The clock stands still: only the new address explains a new probe.
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {keyB, second.address()}}})));
  ASSERT_TRUE(second.receive());
  // The old address must not get a copy of the new probe.
  EXPECT_FALSE(first.receive(kQuiet));
}

TEST(DirectTransport, EchoesMustAnswerTheLatestProbeFromTheirAddress) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  EventLog log(transport);
  UdpPeer peer;
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {b.publicKey(), peer.address()}}})));
  // Also used on an echo further down, because an echo carries a challenge of the same size in the
  // same place.
  auto challengeOf = [&](const Bytes& probe) {
    std::array<std::uint8_t, kChallengeSize> challenge{};
    EXPECT_TRUE(b.fromThem->open(*parsePacket(probe), challenge));
    return challenge;
  };
  std::optional<Bytes> probe = peer.receive();
  ASSERT_TRUE(probe);
  const auto old = challengeOf(*probe);
  clock->advance(Transport::kProbeInterval);
  probe = peer.receive();
  ASSERT_TRUE(probe);
  const auto latest = challengeOf(*probe);
  // The rest of the test rests on this: if a challenge were repeated, an echo of the old one would
  // be a good answer.
  ASSERT_NE(old, latest);

  // Each packet gets a fresh number, so a refusal below is due to the challenge or the path and
  // not to replay protection.
  std::uint64_t sequence = 1;
  peer.sendTo(transport->LocalPort(), b.seal(Kind::Echo, sequence++, old));
  // Wait for the UDP drop before relaying, so that the exact count of 2 can be checked straight
  // after.
  ASSERT_TRUE(eventually([&] { return transport->Drops().Unusable == 1; }));
  // The right challenge, but relayed: not a path.
  transport->Relay(kA, kB, b.seal(Kind::Echo, sequence++, latest));
  EXPECT_EQ(transport->Drops().Unusable, 2u);
  EXPECT_EQ(peerStats(*transport).Echoes, 0u);

  peer.sendTo(transport->LocalPort(), b.seal(Kind::Echo, sequence++, latest));
  ASSERT_TRUE(log.waitRoute(kB, "udp"));
  EXPECT_EQ(peerStats(*transport).Echoes, 1u);
  // Exactly zero, because the fake clock has not moved since the echo arrived.
  EXPECT_EQ(peerStats(*transport).EchoAgeMs, 0);

  // Frames now go to the address the echo came from.
  const Bytes frame = makeFrame(9);
  transport->Frame(kA, frame);
  std::optional<Bytes> packet;
  // Reads on past packets of another size; a packet that carries a frame has the maximum size.
  ASSERT_TRUE(eventually([&] {
    packet = peer.receive(kQuiet);
    return packet && packet->size() == kMaxPacketSize;
  }));
  Bytes opened(kFrameSize);
  ASSERT_TRUE(b.fromThem->open(*parsePacket(*packet), opened));
  EXPECT_EQ(opened, frame);

  // A probe from the peer is answered with an echo of its challenge, to where it came from.
  const std::array<std::uint8_t, kChallengeSize> mine{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  peer.sendTo(transport->LocalPort(), b.seal(Kind::Probe, sequence++, mine));
  std::optional<Bytes> echo;
  // Probes and echoes have the same size, so the kind byte must be checked as well.
  ASSERT_TRUE(eventually([&] {
    echo = peer.receive(kQuiet);
    return echo && echo->size() == kProbePacketSize && (*echo)[4] == static_cast<std::uint8_t>(Kind::Echo);
  }));
  EXPECT_EQ(challengeOf(*echo), mine);
}

// Every kind of bad packet, over UDP and through the relay, is counted and dropped, and the
// transport goes on working.
TEST(DirectTransport, BadPacketsAreCountedAndDropped) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  EventLog log(transport);
  UdpPeer peer;
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  HandPeer stranger = HandPeer::make(kC, transport->PublicKey(), kA);
  // Someone who claims to be b but holds another key.
  HandPeer forger = HandPeer::make(kB, transport->PublicKey(), kA);
  // The empty address means no probes are sent, so the last check can demand that the socket stays
  // silent.
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {b.publicKey(), ""}}})));

  const Bytes frame = makeFrame(7);
  // The replay window is measured from sequence 100: 37 is 63 behind and still fits, 36 is 64
  // behind and does not. The forged and altered packets numbered 103 to 105 come earlier in the
  // table but must not move the window; had 105 done so, 37 would be 68 behind and refused.
  const Bytes valid = b.seal(Kind::Frame, 100, frame);
  Bytes truncated = valid;
  truncated.resize(kMinPacketSize - 1);
  Bytes oversized = b.seal(Kind::Frame, 101, makeFrame(8));
  // A sealed frame already has the maximum size, so one more byte is too many.
  oversized.push_back(0);
  Bytes badMagic = b.seal(Kind::Frame, 102, frame);
  badMagic[1] ^= 0xFF;
  Bytes flippedKind = b.seal(Kind::Frame, 103, frame);
  // Probe is a valid kind, so the packet gets past the format check and fails only because the
  // header is authenticated too.
  flippedKind[4] = static_cast<std::uint8_t>(Kind::Probe);
  Bytes flippedBody = b.seal(Kind::Frame, 104, frame);
  flippedBody[600] ^= 0x20;

  enum class Path { Udp, Relay };
  struct Case {
    const char* name;
    Path path;
    Bytes packet;
    std::string from;  // the sender the server names for relayed packets
    std::string to;
    // Each case sets one of these two pointers and leaves the other null: drop for counters of the
    // whole transport, counter for those of b's link.
    std::uint64_t DropCounts::*drop;
    std::uint64_t PeerStats::*counter;
  } cases[] = {
      {"truncated", Path::Udp, truncated, "", "", &DropCounts::Malformed, nullptr},
      {"oversized", Path::Udp, oversized, "", "", &DropCounts::Malformed, nullptr},
      {"bad magic", Path::Udp, badMagic, "", "", &DropCounts::Malformed, nullptr},
      {"empty", Path::Udp, Bytes(1, 0), "", "", &DropCounts::Malformed, nullptr},
      {"unknown sender", Path::Udp, stranger.seal(Kind::Frame, 1, frame), "", "", &DropCounts::UnknownPeer, nullptr},
      {"foreign key", Path::Udp, forger.seal(Kind::Frame, 105, frame), "", "", nullptr, &PeerStats::AuthFailures},
      {"changed header", Path::Udp, flippedKind, "", "", nullptr, &PeerStats::AuthFailures},
      {"changed body", Path::Relay, flippedBody, kB, kA, nullptr, &PeerStats::AuthFailures},
      {"sequence zero", Path::Udp, b.seal(Kind::Frame, 0, frame), "", "", nullptr, &PeerStats::DuplicateOrLate},
      {"valid", Path::Udp, valid, "", "", nullptr, &PeerStats::UDPReceived},
      {"replayed", Path::Udp, valid, "", "", nullptr, &PeerStats::DuplicateOrLate},
      {"replayed by relay", Path::Relay, valid, kB, kA, nullptr, &PeerStats::DuplicateOrLate},
      {"64 behind", Path::Udp, b.seal(Kind::Frame, 36, frame), "", "", nullptr, &PeerStats::DuplicateOrLate},
      {"63 behind", Path::Relay, b.seal(Kind::Frame, 37, frame), kB, kA, nullptr, &PeerStats::RelayReceived},
      {"short frame", Path::Udp, b.seal(Kind::Frame, 106, Bytes(100, 1)), "", "", &DropCounts::Unusable, nullptr},
      {"unknown kind", Path::Udp, b.seal(static_cast<Kind>(9), 107, Bytes(16, 1)), "", "", &DropCounts::Unusable, nullptr},
      {"registration kind", Path::Udp, b.seal(Kind::Registration, 108, Bytes(22, 1)), "", "", &DropCounts::Unusable, nullptr},
      {"relayed probe", Path::Relay, b.seal(Kind::Probe, 109, Bytes(16, 1)), kB, kA, &DropCounts::Unusable, nullptr},
      {"probe of 17 bytes", Path::Udp, b.seal(Kind::Probe, 110, Bytes(17, 1)), "", "", &DropCounts::Unusable, nullptr},
      {"relay from another", Path::Relay, b.seal(Kind::Frame, 111, frame), kC, kA, &DropCounts::RelayRefused, nullptr},
      {"relay to another", Path::Relay, b.seal(Kind::Frame, 112, frame), kB, kC, &DropCounts::RelayRefused, nullptr},
      {"relay of 24 bytes", Path::Relay, Bytes(valid.begin(), valid.begin() + 24), kB, kA, &DropCounts::RelayRefused, nullptr},
      {"relay truncated", Path::Relay, truncated, kB, kA, &DropCounts::Malformed, nullptr},
  };

  // The order of the table matters: the replays and the window cases need the valid packet
  // accepted first. Both paths share one window, so packet 100, taken over UDP, is also refused
  // when it comes through the relay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DropCounts dropsBefore = transport->Drops();
    const PeerStats before = peerStats(*transport);
    if (c.path == Path::Udp) {
      peer.sendTo(transport->LocalPort(), c.packet);
    } else {
      transport->Relay(c.to, c.from, c.packet);
    }
    // A datagram is handled on another thread, so its counter is polled. Waiting for exactly one
    // more than before also keeps a case from running into the next.
    ASSERT_TRUE(eventually([&] {
      return c.drop ? transport->Drops().*c.drop == dropsBefore.*c.drop + 1 : peerStats(*transport).*c.counter == before.*c.counter + 1;
    }));
    const PeerStats after = peerStats(*transport);
    const DropCounts dropsAfter = transport->Drops();
    std::uint64_t changes = 0;
    // Adding up the growth of every listed counter catches a packet that is counted twice, for
    // instance as both received and unusable.
    for (auto field : {&PeerStats::AuthFailures, &PeerStats::DuplicateOrLate, &PeerStats::UDPReceived, &PeerStats::RelayReceived,
                       &PeerStats::Echoes}) {
      changes += after.*field - before.*field;
    }
    for (auto field : {&DropCounts::Malformed, &DropCounts::UnknownPeer, &DropCounts::Unusable, &DropCounts::RelayRefused}) {
      changes += dropsAfter.*field - dropsBefore.*field;
    }
    EXPECT_EQ(changes, 1u) << "exactly one counter moves";
  }
  // Only the two authentic, fresh frames were delivered.
  ASSERT_TRUE(eventually([&] { return log.count([](const Event& e) { return e.Type == kEventFrame; }) == 2; }));
  // Both accepted packets, 100 and 37, carry the same frame bytes.
  EXPECT_EQ(log.count(frameFrom(kB, frame)), 2u);
  const Stats stats = transport->Stats();
  EXPECT_EQ(stats.UDPReadErrors, 0u);
  EXPECT_EQ(stats.UDPWriteErrors, 0u);
  EXPECT_FALSE(peer.receive(kQuiet)) << "nothing is answered (no candidate: no probes either)";
}

TEST(DirectTransport, AFullQueueCountsItsDrops) {
  auto clock = std::make_shared<FakeClock>();
  // No EventLog here: its thread would drain the queue that this test has to fill.
  auto transport = mustCreate(testSettings(clock));
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {b.publicKey(), ""}}})));
  clock->advance(Transport::kConnectingPeriod);
  // Wait for the refresh and the two route events, then nothing else happens at this time.
  std::vector<Event> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto event = transport->Events().tryPop()) seen.push_back(std::move(*event));
    // Once the relay route is the last event seen, the queue is empty and frames go to the relay,
    // so the counts below start from a known state.
    return !seen.empty() && seen.back().Type == kEventRoute && asText(seen.back().Data) == "relay";
  }));
  // More frames than the queue holds. The seeds 0 to 199 fit in a byte without wrapping, so each
  // frame can be told apart.
  for (int i = 0; i < 200; ++i) transport->Frame(kA, makeFrame(static_cast<std::uint8_t>(i)));
  const Stats stats = transport->Stats();
  EXPECT_EQ(stats.CaptureFrames, 200u);
  // Only frames that found room count as queued; the rest show up as queue drops, and the two add
  // up to the 200 captured.
  EXPECT_EQ(stats.Peers.at(0).RelayQueued, EventQueue::kCapacity);
  EXPECT_EQ(stats.QueueDrops, 200 - EventQueue::kCapacity);
  EXPECT_EQ(transport->Events().size(), EventQueue::kCapacity);
  for (std::size_t i = 0; i < EventQueue::kCapacity; ++i) {
    std::optional<Event> event = transport->Events().tryPop();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, kEventRelay);
    EXPECT_EQ(event->To, kB);
    Bytes opened(kFrameSize);
    ASSERT_TRUE(b.fromThem->open(*parsePacket(event->Data), opened));
    // Event i holds frame i, so a full queue keeps its oldest entries and turns the newcomers
    // away.
    EXPECT_EQ(opened, makeFrame(static_cast<std::uint8_t>(i)));
  }
}

TEST(DirectTransport, FramesOfOtherSizesOrIdsAreIgnored) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  transport->Frame(kA, makeFrame(1));  // unconfigured
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {b.publicKey(), ""}}})));
  transport->Frame(kA, Bytes(kFrameSize - 1, 0));
  transport->Frame(kA, Bytes(kFrameSize + 1, 0));
  // A configured peer's id is not enough: Frame takes only frames captured under our own id.
  transport->Frame(kB, makeFrame(1));
  transport->Frame("", makeFrame(1));
  EXPECT_EQ(transport->Stats().CaptureFrames, 0u);
  // The control: the right size and id are counted, so the zero above came from the refusals.
  transport->Frame(kA, makeFrame(1));
  EXPECT_EQ(transport->Stats().CaptureFrames, 1u);
}

TEST(DirectTransport, WithoutASocketItRelaysOnly) {
  UdpPeer holder;  // holds the port the transport is told to bind
  auto clock = std::make_shared<FakeClock>();
  Transport::Settings settings = testSettings(clock);
  // The port is taken, so binding fails, yet creation still succeeds and gives a transport without
  // UDP.
  settings.bindPort = holder.port();
  auto transport = mustCreate(settings);
  EventLog log(transport);
  EXPECT_FALSE(transport->Stats().UDPAvailable);
  EXPECT_EQ(transport->LocalPort(), 0);
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  // The peer's address and the server's both point at holder, so one silent socket rules out
  // probes and registrations together.
  Config config = configFor(*transport, kA, {{kB, {b.publicKey(), holder.address()}}});
  config.Server = holder.address();
  config.Ticket = Bytes(kRegistrationSize, 1);
  ASSERT_TRUE(transport->Configure(config));
  ASSERT_TRUE(log.waitRoute(kB, "connecting"));
  clock->advance(Transport::kConnectingPeriod);
  ASSERT_TRUE(log.waitRoute(kB, "relay"));
  transport->Frame(kA, makeFrame(3));
  // This log has no relay handler, so relay events are stored and can be awaited.
  ASSERT_TRUE(log.waitFor([](const Event& e) { return e.Type == kEventRelay && e.To == kB && e.Data.size() == kMaxPacketSize; }));
  EXPECT_FALSE(holder.receive(kQuiet)) << "no probes and no registration without a socket";
  EXPECT_EQ(log.count([](const Event& e) { return e.Type == kEventRefresh; }), 0u);
  EXPECT_EQ(transport->Stats().RegistrationSent, 0u);
}

TEST(DirectTransport, CloseIsFinal) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = mustCreate(testSettings(clock));
  HandPeer b = HandPeer::make(kB, transport->PublicKey(), kA);
  ASSERT_TRUE(transport->Configure(configFor(*transport, kA, {{kB, {b.publicKey(), ""}}})));
  // Something must be in the queue before Close, or the check that it is emptied would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return transport->Events().size() > 0; }));
  EXPECT_FALSE(transport->Done().closed());
  transport->Close();
  // A second Close must be harmless.
  transport->Close();
  EXPECT_TRUE(transport->Done().closed());
  EXPECT_TRUE(transport->Events().closed());
  EXPECT_EQ(transport->Events().size(), 0u) << "queued events are discarded";
  // On an open transport this step would end the connecting period; here neither time, frames nor
  // relayed packets may bring anything back.
  clock->advance(Transport::kConnectingPeriod);
  transport->Frame(kA, makeFrame(1));
  transport->Relay(kA, kB, b.seal(Kind::Frame, 1, makeFrame(1)));
  EXPECT_EQ(transport->Stats().CaptureFrames, 0u);
  EXPECT_TRUE(transport->Stats().Peers.empty());
  // The queue itself refuses new events once it is closed.
  EXPECT_FALSE(transport->Events().tryPush(Event{}));
}

}  // namespace
}  // namespace mervik::direct
