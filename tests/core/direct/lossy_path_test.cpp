// A direct path that loses, duplicates, reorders and holds back packets: frames keep flowing,
// every duplicate and every packet too late for the replay window is counted, and every frame that
// reached the peer in time is delivered once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "core/direct/transport.hpp"
#include "transport_fixture.hpp"

namespace mervik::direct {
namespace {

using test::eventually;
using test::EventLog;
using test::FakeClock;
using test::makeFrame;
using test::mustCreate;
using test::testSettings;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// A UDP relay on 127.0.0.1 between one transport ("near") and another ("far"), like a NAT on a
// bad network: what comes from the near port goes to the far port, everything else goes back to
// the near port. Frames from the near side follow a script by their index; other packets pass.
class LossyPath {
 public:
  enum class Fate { Pass, Drop, Duplicate, HoldTwo, HoldLate };
  using Script = std::function<Fate(std::size_t index)>;

  LossyPath(std::uint16_t nearPort, std::uint16_t farPort, Script script)
      : near_(nearPort), far_(farPort), script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LossyPath() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t framesSeen() const { return seen_; }
  std::size_t framesForwarded() const { return forwarded_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void sendTo(std::uint16_t port, const Bytes& datagram) {
    sockaddr_in address = loopback(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  void forwardFrame(const Bytes& frame) {
    sendTo(far_, frame);
    ++forwarded_;
    // Packets held for two frames go once two later ones went ahead of them.
    for (auto it = heldTwo_.begin(); it != heldTwo_.end();) {
      if (++it->second == 2) {
        sendTo(far_, it->first);
        ++forwarded_;
        it = heldTwo_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    Bytes buffer(65535);
    while (!stop_) {
      pollfd poller{fd_, POLLIN, 0};
      if (::poll(&poller, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 0) continue;
      const Bytes datagram(buffer.begin(), buffer.begin() + size);
      if (ntohs(from.sin_port) != near_) {
        sendTo(near_, datagram);
        continue;
      }
      if (datagram.size() != kMaxPacketSize) {
        sendTo(far_, datagram);
        continue;
      }
      const std::size_t index = seen_;
      switch (script_(index)) {
        case Fate::Pass:
          forwardFrame(datagram);
          break;
        case Fate::Drop:
          break;
        case Fate::Duplicate:
          forwardFrame(datagram);
          forwardFrame(datagram);
          break;
        case Fate::HoldTwo:
          heldTwo_.emplace_back(datagram, 0);
          break;
        case Fate::HoldLate:
          late_.push_back(datagram);
          break;
      }
      // Held far back: released after 70 later frames, beyond the 64-packet window.
      if (index == 90) {
        for (const Bytes& held : late_) {
          sendTo(far_, held);
          ++forwarded_;
        }
        late_.clear();
      }
      ++seen_;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  const std::uint16_t near_;
  const std::uint16_t far_;
  const Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> seen_{0};
  std::atomic<std::size_t> forwarded_{0};
  std::deque<std::pair<Bytes, int>> heldTwo_;
  std::vector<Bytes> late_;
  std::thread thread_;
};

TEST(DirectLossyPath, FramesKeepFlowingAndDuplicatesAndLateOnesAreCounted) {
  auto clock = std::make_shared<FakeClock>();
  auto a = mustCreate(testSettings(clock));
  auto b = mustCreate(testSettings(clock));
  EventLog logA(a);
  EventLog logB(b);
  constexpr std::size_t kFrames = 100;
  LossyPath path(a->LocalPort(), b->LocalPort(), [](std::size_t i) {
    if (i == 20) return LossyPath::Fate::HoldLate;
    switch (i % 10) {
      case 3:
        return LossyPath::Fate::Drop;
      case 5:
        return LossyPath::Fate::Duplicate;
      case 7:
        return LossyPath::Fate::HoldTwo;
      default:
        return LossyPath::Fate::Pass;
    }
  });
  // a reaches b only through the path; b answers a's probes at the path's address and sends its
  // own probes to a directly.
  Config configA{kA, a->PublicKey(), "", {}, {{kB, PeerInfo{b->PublicKey(), path.address()}}}};
  Config configB{kB, b->PublicKey(), "", {}, {{kA, PeerInfo{a->PublicKey(), "127.0.0.1:" + std::to_string(a->LocalPort())}}}};
  ASSERT_TRUE(a->Configure(configA));
  ASSERT_TRUE(b->Configure(configB));
  // Probes sent before the other side was configured went unanswered: a second round will not.
  clock->advance(Transport::kProbeInterval);
  ASSERT_TRUE(logA.waitRoute(kB, "udp"));
  ASSERT_TRUE(logB.waitRoute(kA, "udp"));

  auto handledAtB = [&] {
    const PeerStats stats = b->Stats().Peers.at(0);
    return stats.UDPReceived + stats.DuplicateOrLate;
  };
  for (std::size_t i = 0; i < kFrames; ++i) {
    a->Frame(kA, makeFrame(static_cast<std::uint8_t>(i)));
    // One frame at a time through the path, and b done with what the path let through.
    ASSERT_TRUE(eventually([&] { return path.framesSeen() == i + 1; })) << i;
    ASSERT_TRUE(eventually([&] { return handledAtB() == path.framesForwarded(); })) << i;
  }

  // Lost: the ten dropped frames. Refused: the ten duplicates and the one held back too long.
  std::set<std::size_t> expected;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (i % 10 != 3 && i != 20) expected.insert(i);
  }
  ASSERT_TRUE(eventually([&] { return logB.count([](const Event& e) { return e.Type == kEventFrame; }) == expected.size(); }));
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(logB.count([&](const Event& e) { return e.Type == kEventFrame && e.Data == makeFrame(static_cast<std::uint8_t>(i)); }),
              expected.contains(i) ? 1u : 0u)
        << i;
  }
  const PeerStats atB = b->Stats().Peers.at(0);
  EXPECT_EQ(atB.UDPReceived, expected.size());
  EXPECT_EQ(atB.DuplicateOrLate, 11u);
  EXPECT_EQ(atB.AuthFailures, 0u);
  EXPECT_EQ(a->Stats().Peers.at(0).UDPSent, kFrames);
  EXPECT_EQ(b->Stats().QueueDrops, 0u);
}

}  // namespace
}  // namespace mervik::direct
