// Two transports whose UDP path runs through a proxy that holds every datagram for a delay with
// jitter, and loses, duplicates or holds back voice frames: frames keep flowing over "udp", each
// delivered frame arrives once, and the receiver's counters match what the path did to the
// packets. A delay longer than an echo may take sends the route to the relay until it shrinks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/direct/packet.hpp"
#include "core/direct/transport.hpp"
#include "transport_fixture.hpp"

namespace mervik::direct {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::EventLog;
using test::kPatience;
using test::mustCreate;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// SplitMix64: the same numbers from a seed with every standard library, so that a seed always
// scripts the same path.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

// What the path does to a voice frame. Probes and echoes are only delayed: losing them would
// make the route a matter of chance, and the counters under test are about frames.
enum class Fate { Pass, Drop, Duplicate, HoldBack, Overflow };

struct PathSettings {
  // Each datagram waits delay ± jitter, uniformly.
  std::chrono::microseconds delay = 20ms;
  std::chrono::microseconds jitter = 15ms;
  double frameLoss = 0;
  double frameDuplicate = 0;
  double frameHoldBack = 0;
  // Only frames with a lower ordinal are held back, so that enough later packets follow them.
  std::size_t holdBackBefore = 0;
  std::uint64_t seed = 1;
};

enum Direction : std::size_t { AtoB = 0, BtoA = 1 };

// The UDP path between transports a and b on 127.0.0.1, one socket per direction: a sends to
// the socket of AtoB (b's address as a knows it) and b sends to the socket of BtoA (a's address
// as b knows it); each datagram leaves through the other direction's socket, so a hears b at the
// address it sends to and the other way round, like a symmetric NAT. One thread receives, holds
// and forwards, and logs every datagram it took and every one it sent.
class JitterPath {
 public:
  // Room for what a bad network holds at once; beyond it datagrams are lost, and logged so.
  static constexpr std::size_t kCapacity = 512;
  // A held-back packet goes once a packet of its direction this many sequence numbers newer
  // went ahead of it: beyond the receiver's window of 64.
  static constexpr std::size_t kHoldBackBy = 70;

  struct Arrival {
    Direction direction;
    std::uint8_t kind;
    std::uint64_t sequence;
    std::optional<std::size_t> frame;  // ordinal among the direction's voice frames
    Fate fate;
  };
  struct Release {
    Direction direction;
    std::uint8_t kind;
    std::uint64_t sequence;
    std::optional<std::size_t> frame;
  };

  explicit JitterPath(PathSettings settings)
      : settings_(settings),
        delayRandom_{SeededRandom(settings.seed * 3 + 1), SeededRandom(settings.seed * 3 + 2)},
        fateRandom_(settings.seed * 3 + 3) {
    for (std::size_t d = 0; d < 2; ++d) {
      fd_[d] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(0);
      if (fd_[d] < 0 || ::bind(fd_[d], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot bind the path's UDP socket on 127.0.0.1";
        continue;
      }
      // Best effort: room for a second of frames while this thread is kept from running.
      const int room = 1 << 20;
      ::setsockopt(fd_[d], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      socklen_t length = sizeof address;
      ::getsockname(fd_[d], reinterpret_cast<sockaddr*>(&address), &length);
      port_[d] = ntohs(address.sin_port);
    }
  }

  ~JitterPath() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fd_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Where a sends to reach b (and hears b from), and the other way round.
  std::string bAsSeenByA() const { return "127.0.0.1:" + std::to_string(port_[AtoB]); }
  std::string aAsSeenByB() const { return "127.0.0.1:" + std::to_string(port_[BtoA]); }
  // The port of the socket that takes `direction` in: the sender also hears the other end from it.
  std::uint16_t port(Direction direction) const { return port_[direction]; }

  void start(std::uint16_t portA, std::uint16_t portB) {
    ends_ = {portA, portB};
    thread_ = std::thread([this] { loop(); });
  }

  // Applies to the datagrams that arrive from now on; those already held keep their time.
  void setDelay(std::chrono::microseconds delay, std::chrono::microseconds jitter) {
    std::lock_guard lock(mu_);
    settings_.delay = delay;
    settings_.jitter = jitter;
  }

  // Waits until every datagram of `direction` that reached the path before the call has left
  // it (or was lost); false after kPatience.
  bool waitEmpty(Direction direction) {
    std::unique_lock lock(mu_);
    // Two full passes of the loop: the second began after the call, so it read whatever was
    // already waiting in the sockets.
    const std::uint64_t target = passes_ + 2;
    return changed_.wait_for(lock, kPatience, [&] {
      return passes_ >= target && std::none_of(pending_.begin(), pending_.end(),
                                               [&](const Pending& p) { return p.direction == direction; });
    });
  }

  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::vector<Release> releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }
  // Datagrams from anyone but the two transports, and sends that failed: both must stay zero.
  std::size_t strays() const { return strays_; }
  std::size_t sendFailures() const { return sendFailures_; }

 private:
  struct Pending {
    Direction direction;
    Bytes datagram;
    std::uint8_t kind;
    std::uint64_t sequence;
    std::optional<std::size_t> frame;
    std::uint64_t arrival;  // order of arrival over both directions
    Clock::time_point release;
    bool held;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void loop() {
    Bytes buffer(65535);
    while (!stop_) {
      int timeout = 10;  // ms; also how soon a stop is seen
      {
        std::lock_guard lock(mu_);
        for (const Pending& p : pending_) {
          if (p.held) continue;
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(p.release - Clock::now()).count();
          timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, timeout));
        }
      }
      std::array<pollfd, 2> pollers{pollfd{fd_[AtoB], POLLIN, 0}, pollfd{fd_[BtoA], POLLIN, 0}};
      ::poll(pollers.data(), pollers.size(), timeout);
      for (Direction d : {AtoB, BtoA}) receiveAll(d, buffer);
      std::lock_guard lock(mu_);
      releaseDue();
      ++passes_;
      changed_.notify_all();
    }
  }

  void receiveAll(Direction direction, Bytes& buffer) {
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t size = ::recvfrom(fd_[direction], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 0) return;
      if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(from.sin_port) != ends_[direction]) {
        ++strays_;
        continue;
      }
      arrive(direction, Bytes(buffer.begin(), buffer.begin() + size));
    }
  }

  Fate drawFate(std::size_t frame) {
    const double draw = fateRandom_.unit();
    if (draw < settings_.frameLoss) return Fate::Drop;
    if (draw < settings_.frameLoss + settings_.frameDuplicate) return Fate::Duplicate;
    if (draw < settings_.frameLoss + settings_.frameDuplicate + settings_.frameHoldBack && frame < settings_.holdBackBefore) {
      return Fate::HoldBack;
    }
    return Fate::Pass;
  }

  Clock::time_point releaseTime(Direction direction, Clock::time_point now) {
    const std::int64_t base = settings_.delay.count();
    const std::int64_t spread = settings_.jitter.count();
    const std::int64_t wait = std::max<std::int64_t>(0, delayRandom_[direction].between(base - spread, base + spread));
    return now + std::chrono::microseconds(wait);
  }

  void arrive(Direction direction, Bytes datagram) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    std::uint8_t kind = 0;
    std::uint64_t sequence = 0;
    if (datagram.size() >= kHeaderSize && std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) {
      kind = datagram[4];
      for (std::size_t i = 17; i < kHeaderSize; ++i) sequence = sequence << 8 | datagram[i];
    }
    std::optional<std::size_t> frame;
    Fate fate = Fate::Pass;
    if (kind == static_cast<std::uint8_t>(Kind::Frame)) {
      frame = framesArrived_[direction]++;
      fate = drawFate(*frame);
    }
    const std::size_t copies = fate == Fate::Drop ? 0 : fate == Fate::Duplicate ? 2 : 1;
    if (pending_.size() + copies > kCapacity) fate = Fate::Overflow;
    if (fate != Fate::Drop && fate != Fate::Overflow) {
      for (std::size_t copy = 0; copy < copies; ++copy) {
        pending_.push_back(Pending{direction, datagram, kind, sequence, frame, arrivals_.size(),
                                   releaseTime(direction, now), fate == Fate::HoldBack});
      }
    }
    arrivals_.push_back(Arrival{direction, kind, sequence, frame, fate});
  }

  // In the order of the release times, as a network that delays each packet on its own would.
  void releaseDue() {
    for (;;) {
      const Clock::time_point now = Clock::now();
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->held || it->release > now) continue;
        if (next == pending_.end() || std::tie(it->release, it->arrival) < std::tie(next->release, next->arrival)) next = it;
      }
      if (next == pending_.end()) return;
      const Pending sent = std::move(*next);
      pending_.erase(next);
      const Direction out = sent.direction == AtoB ? BtoA : AtoB;
      const sockaddr_in to = loopback(ends_[out]);
      const ssize_t written = ::sendto(fd_[out], sent.datagram.data(), sent.datagram.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (written != static_cast<ssize_t>(sent.datagram.size())) {
        ++sendFailures_;
        continue;
      }
      releases_.push_back(Release{sent.direction, sent.kind, sent.sequence, sent.frame});
      for (Pending& p : pending_) {
        if (p.held && p.direction == sent.direction && sent.sequence >= p.sequence + kHoldBackBy) {
          p.held = false;
          p.release = now;
        }
      }
    }
  }

  PathSettings settings_;
  std::array<SeededRandom, 2> delayRandom_;
  SeededRandom fateRandom_;
  std::array<int, 2> fd_{-1, -1};
  std::array<std::uint16_t, 2> port_{0, 0};
  std::array<std::uint16_t, 2> ends_{0, 0};  // the transports' ports: a's, then b's
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;
  std::vector<Arrival> arrivals_;
  std::vector<Release> releases_;
  std::array<std::size_t, 2> framesArrived_{0, 0};
  std::uint64_t passes_ = 0;
  std::atomic<std::size_t> strays_{0};
  std::atomic<std::size_t> sendFailures_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the receiver must make of the packets that left the path, in the order they left it:
// the replay window as a set of accepted sequence numbers, refusing zero, repeats, and anything
// 64 or more behind the highest accepted number.
struct Verdicts {
  std::uint64_t refused = 0;          // any kind: what DuplicateOrLate counts
  std::uint64_t framesAccepted = 0;   // what UDPReceived counts
  std::uint64_t framesReordered = 0;  // accepted although a later frame came first
  std::uint64_t framesRepeated = 0;   // refused: the number was accepted before
  std::uint64_t framesLate = 0;       // refused: too far behind
  std::set<std::size_t> delivered;    // frame ordinals
};

Verdicts judge(const std::vector<JitterPath::Release>& releases, Direction direction) {
  Verdicts verdicts;
  std::uint64_t highest = 0;
  std::set<std::uint64_t> accepted;
  for (const JitterPath::Release& r : releases) {
    if (r.direction != direction) continue;
    const bool behind = r.sequence < highest;
    const bool tooLate = r.sequence == 0 || highest - std::min(highest, r.sequence) >= 64;
    const bool repeated = accepted.contains(r.sequence);
    const bool accept = !tooLate && !repeated;
    if (accept) {
      accepted.insert(r.sequence);
      highest = std::max(highest, r.sequence);
    } else {
      ++verdicts.refused;
    }
    if (!r.frame) continue;
    if (accept) {
      ++verdicts.framesAccepted;
      if (behind) ++verdicts.framesReordered;
      EXPECT_TRUE(verdicts.delivered.insert(*r.frame).second) << "two sequence numbers for frame " << *r.frame;
    } else if (repeated) {
      ++verdicts.framesRepeated;
    } else {
      ++verdicts.framesLate;
    }
  }
  return verdicts;
}

// Frames that say which one they are.
Bytes numberedFrame(std::size_t number) {
  Bytes frame(kFrameSize);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(number * 7 + i);
  for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(number >> (8 * i));
  return frame;
}

std::optional<std::size_t> frameNumber(const Event& event) {
  if (event.Type != kEventFrame || event.Data.size() != kFrameSize) return std::nullopt;
  std::size_t number = 0;
  for (std::size_t i = 0; i < 4; ++i) number |= std::size_t{event.Data[i]} << (8 * i);
  if (event.Data != numberedFrame(number)) return std::nullopt;
  return number;
}

// One frame every 20 ms, as a microphone delivers them; a sender kept from running does not
// catch up in a burst.
void stream(Transport& transport, const std::string& own, std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    transport.Frame(own, numberedFrame(i));
    std::this_thread::sleep_until(Clock::now() + 20ms);
  }
}

// The routes a link announced, without the "connecting" it may start with.
std::vector<std::string> routesAfterConnecting(EventLog& log, const std::string& peer) {
  std::vector<std::string> routes = log.routes(peer);
  if (!routes.empty() && routes.front() == kRouteConnecting) routes.erase(routes.begin());
  return routes;
}

// Two transports on real time (the path's delays are real), moved forward on request; each
// hears the other only through the path, and relays for the other as owner and server would.
struct Pair {
  JitterPath path;
  std::atomic<Clock::rep> skipped{0};
  std::atomic<std::size_t> straysAtA{0};
  std::atomic<std::size_t> straysAtB{0};
  std::shared_ptr<Transport> a;
  std::shared_ptr<Transport> b;
  std::unique_ptr<EventLog> logA;
  std::unique_ptr<EventLog> logB;

  explicit Pair(PathSettings settings) : path(settings) {
    Transport::Settings common;
    common.bindAddress = "127.0.0.1";
    common.tickInterval = 10ms;
    common.clock = [this] { return Clock::now() + Clock::duration(skipped.load()); };
    Transport::Settings atA = common;
    atA.inboundFilter = [this](const Endpoint& from, ByteView) {
      if (from.port() != path.port(AtoB)) ++straysAtA;
      return true;
    };
    Transport::Settings atB = common;
    atB.inboundFilter = [this](const Endpoint& from, ByteView) {
      if (from.port() != path.port(BtoA)) ++straysAtB;
      return true;
    };
    a = mustCreate(atA);
    b = mustCreate(atB);
    if (!a || !b) return;
    path.start(a->LocalPort(), b->LocalPort());
    logA = std::make_unique<EventLog>(a, [this](const Event& e) { b->Relay(e.To, e.From, e.Data); });
    logB = std::make_unique<EventLog>(b, [this](const Event& e) { a->Relay(e.To, e.From, e.Data); });
  }

  static Config config(const Transport& own, const std::string& id, const std::string& peer,
                       const Transport& other, const std::string& address) {
    return Config{id, own.PublicKey(), "", {}, {{peer, PeerInfo{other.PublicKey(), address}}}};
  }

  // Both routes "udp". b learns its peer first without an address, so that a's first probes find
  // it ready; the address then given makes b probe on its next tick rather than a second later.
  bool connect() {
    if (!a || !b) return false;
    return b->Configure(config(*b, kB, kA, *a, "")) && a->Configure(config(*a, kA, kB, *b, path.bAsSeenByA())) &&
           b->Configure(config(*b, kB, kA, *a, path.aAsSeenByB())) && logA->waitRoute(kB, kRouteUDP) &&
           logB->waitRoute(kA, kRouteUDP);
  }

  void skip(Clock::duration by) { skipped += by.count(); }

  std::size_t framesAtB() {
    return logB->count([](const Event& e) { return e.Type == kEventFrame && e.From == kA; });
  }
  std::size_t deliveriesAtB(std::size_t number) {
    return logB->count([&](const Event& e) { return e.From == kA && frameNumber(e) == number; });
  }
};

TEST(DirectJitter, FramesKeepFlowingAndTheCountersMatchWhatThePathDid) {
  constexpr std::size_t kFrames = 200;
  Pair pair(PathSettings{.delay = 20ms,
                         .jitter = 15ms,
                         .frameLoss = 0.05,
                         .frameDuplicate = 0.04,
                         .frameHoldBack = 0.03,
                         .holdBackBefore = kFrames - 80,
                         .seed = 24});
  ASSERT_TRUE(pair.connect());

  stream(*pair.a, kA, 0, kFrames);

  // Every frame went out over UDP: the route never left "udp" at either end.
  const PeerStats sent = pair.a->Stats().Peers.at(0);
  EXPECT_EQ(sent.UDPSent, kFrames);
  EXPECT_EQ(sent.RelayQueued, 0u);
  EXPECT_EQ(routesAfterConnecting(*pair.logA, kB), std::vector<std::string>{"udp"});
  EXPECT_EQ(routesAfterConnecting(*pair.logB, kA), std::vector<std::string>{"udp"});

  // Nothing more from a: the path's log of a's packets is then complete once it is empty.
  pair.a->Close();
  ASSERT_TRUE(pair.path.waitEmpty(AtoB));
  const std::vector<JitterPath::Arrival> arrivals = pair.path.arrivals();
  const Verdicts expected = judge(pair.path.releases(), AtoB);

  std::map<Fate, std::size_t> fates;
  std::size_t framesArrived = 0;
  for (const JitterPath::Arrival& arrival : arrivals) {
    if (arrival.direction != AtoB || !arrival.frame) continue;
    ++framesArrived;
    ++fates[arrival.fate];
  }
  ASSERT_EQ(framesArrived, kFrames);
  // The seeded script put every kind of trouble on the path, and the jitter reordered frames.
  ASSERT_GT(fates[Fate::Drop], 0u);
  ASSERT_GT(fates[Fate::Duplicate], 0u);
  ASSERT_GT(fates[Fate::HoldBack], 0u);
  ASSERT_EQ(fates[Fate::Overflow], 0u);
  ASSERT_GT(expected.framesReordered, 0u);
  // A frame delayed by at most delay + jitter is never 64 packets behind; a held-back one always
  // is; of two copies the second is a repeat.
  EXPECT_EQ(expected.framesLate, fates[Fate::HoldBack]);
  EXPECT_EQ(expected.framesRepeated, fates[Fate::Duplicate]);
  EXPECT_EQ(expected.framesAccepted, kFrames - fates[Fate::Drop] - fates[Fate::HoldBack]);
  EXPECT_GE(expected.framesAccepted, kFrames * 8 / 10);

  // b counts exactly what its window made of the packets, and delivers each accepted frame once.
  auto counted = [&] {
    const PeerStats s = pair.b->Stats().Peers.at(0);
    return s.UDPReceived == expected.framesAccepted && s.DuplicateOrLate == expected.refused;
  };
  EXPECT_TRUE(eventually(counted));
  const PeerStats received = pair.b->Stats().Peers.at(0);
  EXPECT_EQ(received.UDPReceived, expected.framesAccepted);
  EXPECT_EQ(received.DuplicateOrLate, expected.refused);
  EXPECT_EQ(received.RelayReceived, 0u);
  EXPECT_EQ(received.AuthFailures, 0u);
  EXPECT_EQ(pair.b->Stats().QueueDrops, 0u);
  EXPECT_TRUE(eventually([&] { return pair.framesAtB() == expected.framesAccepted; }));
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(pair.deliveriesAtB(i), expected.delivered.contains(i) ? 1u : 0u) << "frame " << i;
  }

  // The transports knew each other only by the path's addresses.
  EXPECT_EQ(pair.straysAtA.load(), 0u);
  EXPECT_EQ(pair.straysAtB.load(), 0u);
  EXPECT_EQ(pair.path.strays(), 0u);
  EXPECT_EQ(pair.path.sendFailures(), 0u);
}

TEST(DirectJitter, ADelayBeyondTheEchoLifetimeSendsTheRouteToTheRelayUntilItShrinks) {
  Pair pair(PathSettings{.delay = 20ms, .jitter = 10ms});
  ASSERT_TRUE(pair.connect());
  auto received = [&] { return pair.b->Stats().Peers.at(0); };

  stream(*pair.a, kA, 0, 10);
  ASSERT_TRUE(eventually([&] { return received().UDPReceived == 10; }));

  // Each way takes 3 s from now on, so every echo comes 6 s after its probe: too late to count.
  pair.path.setDelay(3s, 0us);
  // Instead of waiting for the last echo to grow old, the transports' time moves past its
  // lifetime; no echo can make up for it while the delay lasts.
  pair.skip(Transport::kEchoLifetime);
  ASSERT_TRUE(pair.logA->waitRoute(kB, kRouteRelay));
  ASSERT_TRUE(pair.logB->waitRoute(kA, kRouteRelay));

  stream(*pair.a, kA, 10, 25);
  ASSERT_TRUE(eventually([&] { return received().RelayReceived == 25; }));
  EXPECT_EQ(pair.a->Stats().Peers.at(0).RelayQueued, 25u);
  EXPECT_EQ(pair.a->Stats().Peers.at(0).UDPSent, 10u);

  // The next probe after the delay shrinks is answered in time.
  pair.path.setDelay(20ms, 10ms);
  ASSERT_TRUE(pair.logA->waitRoute(kB, kRouteUDP));
  ASSERT_TRUE(pair.logB->waitRoute(kA, kRouteUDP));

  stream(*pair.a, kA, 35, 10);
  ASSERT_TRUE(eventually([&] { return received().UDPReceived == 20; }));
  EXPECT_EQ(pair.a->Stats().Peers.at(0).UDPSent, 20u);
  EXPECT_EQ(pair.a->Stats().Peers.at(0).RelayQueued, 25u);
  EXPECT_EQ(received().RelayReceived, 25u);

  const std::vector<std::string> flapless{"udp", "relay", "udp"};
  EXPECT_EQ(routesAfterConnecting(*pair.logA, kB), flapless);
  EXPECT_EQ(routesAfterConnecting(*pair.logB, kA), flapless);
  EXPECT_TRUE(eventually([&] { return pair.framesAtB() == 45u; }));
  for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ(pair.deliveriesAtB(i), 1u) << "frame " << i;
  EXPECT_EQ(pair.straysAtA.load(), 0u);
  EXPECT_EQ(pair.straysAtB.load(), 0u);
}

}  // namespace
}  // namespace mervik::direct
