// voice_transport: the direct voice transport carrying a room of peers in one process.
//
//   crypto  CPU per 964-byte frame sealed and opened on one core (the packet layer the transport
//           uses: kept cipher contexts, header as associated data, replay window), beside the
//           same work through util's AesGcm (a fresh cipher context per message) as baseline.
//   udp     N transports on 127.0.0.1, each configured with the others' addresses; once every
//           link reports "udp", every transport sends one frame every 20 ms for --seconds.
//   relay   the same room with no addresses: after the two connecting seconds every link
//           reports "relay", and the bench plays owner and server, handing each "voiceRelay"
//           packet to the addressed transport's Relay in process.
// For udp and relay: frames delivered per link and second, frames lost, queue drops, one-way
// latency from Frame to the "voiceFrame" event (median, p99, max), process CPU per frame.
//
// Usage: voice_transport [--peers=25] [--seconds=5] [--only=crypto|udp|relay]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/direct/packet.hpp"
#include "core/direct/replay_window.hpp"
#include "core/direct/sealing.hpp"
#include "core/direct/transport.hpp"
#include "util/crypto/aes_gcm.hpp"
#include "util/crypto/x25519.hpp"

namespace {

using namespace mervik;
using namespace mervik::direct;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Times frame encryption on one core, then runs rooms of transports and prints throughput, loss,
// latency and CPU cost. main parses the options and calls benchCrypto and benchRoom in turn. In a
// room the calling thread stamps and sends the frames, while a drain thread per member pops its
// transport's events, carries relay packets and tallies arrivals. Both sides share the Room: its
// atomics switch measuring and stopping, and each Member's mutex guards what its drain thread
// collects. Order matters: all transports exist before one is configured, routes get time to
// settle before frames flow, and drain threads are joined before Close.
constexpr auto kFrameInterval = 20ms;

// Sender and receivers share this process and its steady clock, so a stamp written by one thread
// can be subtracted from a reading taken in another without clock adjustments distorting the
// latency.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Sums user and system time over all threads of the process, so a difference of two readings
// covers the sender, the drain threads and whatever the transports run. For example 1 s 250000 us
// of user time and 0 s 500000 us of system time give 1.75.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void printMachine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(cpuinfo, line)) {
    // The file repeats these lines for each CPU; the empty() checks keep the first. The + 2 steps
    // over the colon and the space after it.
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    // The padding with a space at both ends lets the search below match whole words: " avx " is
    // not found inside " avx2 ", and the first and last flags still match.
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = " " + line.substr(line.find(':') + 2) + " ";
  }
  std::string features;
  for (const char* flag : {"sse4_2", "avx", "avx2", "avx512f", "aes", "pclmulqdq", "vaes", "vpclmulqdq", "sha_ni"}) {
    if (flags.find(std::string(" ") + flag + " ") != std::string::npos) features += std::string(features.empty() ? "" : ", ") + flag;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine: %u vCPUs, \"%s\" (%s), load average %.1f %.1f %.1f\n", std::thread::hardware_concurrency(),
              model.c_str(), features.c_str(), load[0], load[1], load[2]);
}

// --- crypto ---------------------------------------------------------------------------------

void benchCrypto() {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
  Result<SecretBytes> key = direction(secret, "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb");
  // Sealing and opening get a context each, built once from the same key and reused for every
  // frame, so the loops below pay no setup cost.
  Result<PacketCipher> sealer = PacketCipher::create(key->view());
  Result<PacketCipher> opener = PacketCipher::create(key->view());
  Result<AesGcm> baseline = AesGcm::create(key->view());
  const RawVoiceId sender = *rawVoiceId("aaaaaaaaaaaaaaaaaaaaaaaa");
  Bytes frame(kFrameSize, 0x42);
  Bytes packet(kMaxPacketSize);
  Bytes out(kFrameSize);
  constexpr int kRounds = 5;
  constexpr int kFrames = 100'000;
  std::vector<double> seal, open, base;
  std::uint64_t sequence = 0;
  ReplayWindow window;
  // Runs kRounds + 1 = 6 rounds, as round 0 is discarded further down.
  for (int round = 0; round <= kRounds; ++round) {
    auto start = SteadyClock::now();
    for (int i = 0; i < kFrames; ++i) {
      // The header has to be in place before seal, since it is authenticated along with the frame
      // and a later change would make open fail. The body is copied in again each time because
      // seal works in place and leaves ciphertext there.
      writeHeader(packet.data(), Kind::Frame, sender, ++sequence);
      std::copy(frame.begin(), frame.end(), packet.begin() + kHeaderSize);
      sealer->seal(packet);
    }
    const double sealNs = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kFrames;
    // Opening the same sealed packet each time costs what opening distinct ones does; the
    // window sees a fresh number each time, as it would.
    start = SteadyClock::now();
    int opened = 0;
    for (int i = 0; i < kFrames; ++i) {
      const std::optional<PacketView> view = parsePacket(packet);
      // Only parsing and opening decide the count: "|| true" runs the window for its cost but
      // ignores its verdict. It gets the numbers after the sealed ones, so round 0 seals 1 to
      // 100000 and the window sees 100001 to 200000.
      opened += view && opener->open(*view, out) && (window.accept(sequence + 1 + static_cast<std::uint64_t>(i)) || true);
    }
    const double openNs = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kFrames;
    // Steps over the numbers given to the window, so the next round seals from 200001 and the
    // window's numbers keep rising from round to round.
    sequence += kFrames;
    if (opened != kFrames) std::printf("crypto: %d of %d packets did not open\n", kFrames - opened, kFrames);
    start = SteadyClock::now();
    const ByteView header(packet.data(), kHeaderSize);
    for (int i = 0; i < kFrames; ++i) {
      const auto nonce = packetNonce(static_cast<std::uint64_t>(i + 1));
      // The sealed message and the opened one are new buffers on each pass, so the baseline figure
      // includes their allocation; the packet path above reuses packet and out.
      Bytes sealed = baseline->sealWithNonce(nonce, frame, header);
      Result<Bytes> back = baseline->openWithNonce(nonce, sealed, header);
      if (!back) std::printf("crypto: baseline did not open\n");
    }
    const double baseNs = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kFrames;
    if (round == 0) continue;  // warm-up
    seal.push_back(sealNs);
    open.push_back(openNs);
    base.push_back(baseNs);
  }
  // Sorts its own copy. With five kept rounds it returns v[2], so a single disturbed round does
  // not move the result.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double s = median(seal), o = median(open), b = median(base);
  // The times are in nanoseconds and are divided by 1000 for display. With seal 1000, open 1000
  // and baseline 4000 the line shows 2.00 us and 50 % of baseline.
  std::printf("crypto: seal %.2f us, open %.2f us, seal+open %.2f us per 964-byte frame (target < 5 us); "
              "baseline AesGcm seal+open %.2f us (%.0f %% of baseline)\n",
              s / 1000, o / 1000, (s + o) / 1000, b / 1000, 100 * (s + o) / b);
}

// --- rooms ----------------------------------------------------------------------------------

struct LinkTally {
  // Counts only frames popped while Room::measuring is set; warm-up frames leave it at zero.
  std::uint64_t received = 0;
  std::uint32_t lastSequence = 0;
};

// One participant. Its drain thread writes links, latencies and routes under the mutex, and
// benchRoom and allRoutes take the same mutex to read them. The mutex cannot be moved, so Room
// holds members by pointer, which also keeps the addresses in byId and in the thread arguments
// valid.
struct Member {
  std::string id;
  std::shared_ptr<Transport> transport;
  std::thread drain;
  std::mutex mu;
  std::map<std::string, LinkTally> links;  // by sender id
  std::vector<std::int64_t> latencies;     // ns, while measuring
  std::map<std::string, std::string> routes;
};

// Shared by the sender and all drain threads. members and byId are filled before the first thread
// starts and do not change while threads run, so they are read without a lock; the two flags
// change during the run and are atomic.
struct Room {
  std::vector<std::unique_ptr<Member>> members;
  std::map<std::string, Member*> byId;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
};

// Runs on the member's own thread until stop is set. It is the only consumer of that transport's
// events, so in relay mode a stalled loop also holds up the packets this member sends to others.
void drainLoop(Room& room, Member& self) {
  while (!room.stop) {
    // The deadline bounds the wait, so an idle member looks at stop again after about 50 ms and
    // the join in benchRoom can finish.
    std::optional<Event> event = self.transport->Events().pop(SteadyClock::now() + 50ms);
    if (!event) continue;
    if (event->Type == kEventRelay) {
      // The server's part: the packet reaches the addressed participant's connection.
      const auto target = room.byId.find(event->To);
      // Handled before the mutex is taken, so this thread never holds its own lock while calling
      // into another member's transport. A packet for an unknown id is dropped.
      if (target != room.byId.end()) target->second->transport->Relay(event->To, event->From, event->Data);
      continue;
    }
    std::lock_guard lock(self.mu);
    if (event->Type == kEventRoute) {
      // Keyed by peer, so a later report replaces the earlier one and the map's size is the number
      // of peers heard about.
      self.routes[event->From] = toText(event->Data);
    } else if (event->Type == kEventFrame) {
      std::uint32_t sequence = 0;
      std::int64_t sent = 0;
      // Mirrors the layout sendTick writes: the sequence number in bytes 0 to 3 and the send time
      // in bytes 4 to 11. Change both places together.
      std::memcpy(&sequence, event->Data.data(), sizeof sequence);
      std::memcpy(&sent, event->Data.data() + 4, sizeof sent);
      LinkTally& tally = self.links[event->From];
      if (room.measuring) {
        ++tally.received;
        self.latencies.push_back(nowNs() - sent);
      }
      tally.lastSequence = sequence;
    }
  }
}

// True once each member has a report for every other member and all of them name this route. The
// size check matters: without it a room with no reports yet would pass, as there would be nothing
// to compare.
bool allRoutes(Room& room, std::string_view route) {
  for (auto& member : room.members) {
    std::lock_guard lock(member->mu);
    if (member->routes.size() != room.members.size() - 1) return false;
    for (const auto& [peer, current] : member->routes) {
      if (current != route) return false;
    }
  }
  return true;
}

void benchRoom(std::size_t peers, int seconds, bool relay) {
  const char* name = relay ? "relay" : "udp";
  Room room;
  for (std::size_t i = 0; i < peers; ++i) {
    auto member = std::make_unique<Member>();
    char id[25];
    // Produces 24 hexadecimal digits, so index 0 becomes "000000000000000000000001"; with the
    // terminating zero this exactly fills the 25 bytes.
    std::snprintf(id, sizeof id, "%024zx", i + 1);
    member->id = id;
    Transport::Settings settings;
    settings.bindAddress = "127.0.0.1";
    Result<std::shared_ptr<Transport>> transport = Transport::New(settings);
    if (!transport) {
      std::printf("%s: %s\n", name, transport.error().text().c_str());
      // Returning here is possible because no drain thread has started yet; destroying a joinable
      // std::thread would terminate the process.
      return;
    }
    member->transport = *transport;
    room.byId[member->id] = member.get();
    room.members.push_back(std::move(member));
  }
  // Draining starts before Configure, so route events are consumed from the first one on.
  for (auto& member : room.members) member->drain = std::thread(drainLoop, std::ref(room), std::ref(*member));
  for (auto& member : room.members) {
    Config config;
    config.ID = member->id;
    config.Key = member->transport->PublicKey();
    for (auto& other : room.members) {
      if (other.get() == member.get()) continue;
      // Each configuration needs the public key and local port of every other transport, which is
      // why creation and configuration are separate loops.
      config.Peers[other->id] =
          PeerInfo{other->transport->PublicKey(), relay ? "" : "127.0.0.1:" + std::to_string(other->transport->LocalPort())};
    }
    member->transport->Configure(config);
  }
  const auto setupStart = SteadyClock::now();
  while (!allRoutes(room, relay ? "relay" : "udp") && SteadyClock::now() - setupStart < 30s) std::this_thread::sleep_for(10ms);
  if (!allRoutes(room, relay ? "relay" : "udp")) {
    // Only a warning: the run goes on, the setup time then shows about 30 s, and links without a
    // route count as lost frames.
    std::printf("%s: the routes did not settle within 30 s\n", name);
  }
  const double setup = std::chrono::duration<double>(SteadyClock::now() - setupStart).count();

  // One sender thread plays every member's capture: each 20 ms, one frame per member.
  Bytes frame(kFrameSize, 0x33);
  const int ticks = seconds * 50;
  auto sendTick = [&](std::uint32_t sequence) {
    // One buffer serves all members. The time is taken anew before each Frame call, so a member
    // late in the loop is not charged for the sends before it.
    for (auto& member : room.members) {
      std::memcpy(frame.data(), &sequence, sizeof sequence);
      const std::int64_t sent = nowNs();
      std::memcpy(frame.data() + 4, &sent, sizeof sent);
      member->transport->Frame(member->id, frame);
    }
  };
  auto next = SteadyClock::now();
  std::uint32_t sequence = 0;
  for (int i = 0; i < 25; ++i) {  // half a second of warm-up
    sendTick(++sequence);
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
  }
  // Lets warm-up frames still under way arrive before measuring starts, as they would otherwise
  // count as delivered though expected leaves them out.
  std::this_thread::sleep_for(100ms);
  room.measuring = true;
  const double cpuStart = cpuSeconds();
  const auto start = SteadyClock::now();
  std::int64_t lateTicks = 0;
  next = SteadyClock::now();
  for (int i = 0; i < ticks; ++i) {
    sendTick(++sequence);
    // The schedule is absolute: a slow tick does not push later ones back, because sleep_until
    // returns at once until the sender has caught up. A tick is late when sending ran past the
    // start of the next slot.
    next += kFrameInterval;
    if (SteadyClock::now() > next) ++lateTicks;
    std::this_thread::sleep_until(next);
  }
  // Frames still in flight arrive within this grace.
  std::this_thread::sleep_for(200ms);
  room.measuring = false;
  // Takes the 0.2 s grace off again so the rate covers the sending time only: 250 ticks give about
  // 5.0 s. The CPU reading after it does include the grace.
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count() - 0.2;
  const double cpu = cpuSeconds() - cpuStart;

  std::uint64_t delivered = 0, queueDrops = 0, writeErrors = 0, minLink = ~std::uint64_t{0};
  std::vector<std::int64_t> latencies;
  for (auto& member : room.members) {
    std::lock_guard lock(member->mu);
    for (auto& other : room.members) {
      if (other.get() == member.get()) continue;
      // For a link that delivered nothing, operator[] adds an entry with zero, so minLink drops to
      // 0 instead of passing over the silent link.
      const std::uint64_t got = member->links[other->id].received;
      delivered += got;
      minLink = std::min(minLink, got);
    }
    latencies.insert(latencies.end(), member->latencies.begin(), member->latencies.end());
    const Stats stats = member->transport->Stats();
    queueDrops += stats.QueueDrops;
    writeErrors += stats.UDPWriteErrors;
  }
  room.stop = true;
  // Joining before Close ensures no drain thread is still popping from or relaying into a
  // transport that is being closed.
  for (auto& member : room.members) member->drain.join();
  for (auto& member : room.members) member->transport->Close();

  // Links are directed: 25 peers make 25 * 24 = 600, and 5 s of 50 ticks make 150000 expected
  // frames.
  const std::uint64_t links = peers * (peers - 1);
  const std::uint64_t expected = links * static_cast<std::uint64_t>(ticks);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    // Picks an element of the sorted list without interpolation, rounding the index down: with
    // 150000 samples, 0.99 selects index 148499 and 1.0 the last. Nanoseconds become milliseconds,
    // and an empty list yields 0.
    return latencies.empty() ? 0.0 : static_cast<double>(latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]) / 1e6;
  };
  // The loss is computed signed, since a warm-up frame that arrives late can lift delivered above
  // expected.
  std::printf("%s: %zu peers, %llu links, setup %.1f s; %d s of frames: %.1f frames/s per link (target 50), "
              "fewest on one link %llu of %d; lost %lld of %llu; queue drops %llu, write errors %llu; "
              "sender late on %lld of %d ticks\n",
              name, peers, static_cast<unsigned long long>(links), setup, seconds,
              static_cast<double>(delivered) / static_cast<double>(links) / elapsed, static_cast<unsigned long long>(minLink), ticks,
              static_cast<long long>(expected) - static_cast<long long>(delivered), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(queueDrops), static_cast<unsigned long long>(writeErrors),
              static_cast<long long>(lateTicks), ticks);
  std::printf("%s: latency Frame -> voiceFrame median %.3f ms, p99 %.3f ms, max %.3f ms; process CPU %.2f us per "
              "frame delivered (%.0f %% of one core)\n",
              name, at(0.5), at(0.99), at(1.0), delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0.0, 100 * cpu / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t peers = 25;
  int seconds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--peers=", 0) == 0) {
      peers = std::stoul(arg.substr(8));
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::stoi(arg.substr(10));
    } else if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else {
      std::fprintf(stderr, "usage: %s [--peers=25] [--seconds=5] [--only=crypto|udp|relay]\n", argv[0]);
      return 2;
    }
  }
  // A single peer would give zero links to divide by, and zero seconds would give no ticks.
  if (peers < 2 || seconds < 1) {
    std::fprintf(stderr, "need at least 2 peers and 1 second\n");
    return 2;
  }
  printMachine();
  if (only.empty() || only == "crypto") benchCrypto();
  if (only.empty() || only == "udp") benchRoom(peers, seconds, false);
  if (only.empty() || only == "relay") benchRoom(peers, seconds, true);
  return 0;
}
