#pragma once
// The direct peer transport of one voice session: fixed-size voice frames between the members of
// a room over encrypted UDP, with hole punching (probes and echoes helped by a registration with
// the server's UDP endpoint) and a fallback that hands the same sealed packets to the owner for
// relaying over its server connection.
//
// Threads: one internal thread reads the socket and runs the 200 ms tick. Every public method may
// be called from any thread; one lock guards all state. The transport never calls into its owner:
// it only puts events into its queue, without waiting, so the owner may hold its own lock while
// calling Configure, SetTicket, Relay, Stats and Close (but must not wait on Events() meanwhile).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/direct/address.hpp"
#include "core/direct/config.hpp"
#include "core/direct/done_signal.hpp"
#include "core/direct/event_queue.hpp"
#include "core/direct/link.hpp"
#include "core/direct/stats.hpp"
#include "core/direct/voice_id.hpp"
#include "util/bytes.hpp"
#include "util/crypto/x25519.hpp"
#include "util/result.hpp"

namespace mervik::direct {

// Packets refused without a counter of their own in Stats. Not part of the diagnostics: they say
// why nothing happened, for tests and debugging.
struct DropCounts {
  std::uint64_t Malformed = 0;    // wrong size or magic
  std::uint64_t UnknownPeer = 0;  // sender id without a link
  std::uint64_t Unusable = 0;     // authentic, but an unknown kind, a wrong payload size, a relayed
                                  // probe or echo, or an echo that answers no current probe
  std::uint64_t RelayRefused = 0;  // a relayed packet not addressed to us or not from the named sender
};

class Transport {
 public:
  struct Settings {
    // Where the UDP socket is bound; the port 0 lets the system choose.
    std::string bindAddress = "0.0.0.0";
    std::uint16_t bindPort = 0;
    std::chrono::milliseconds tickInterval{200};
    // The time every deadline of the transport is measured with.
    std::function<TimePoint()> clock = [] { return Clock::now(); };
    // Sees each datagram before the transport does, on the internal thread without the lock;
    // false drops it as if the network had lost it.
    std::function<bool(const Endpoint& from, ByteView datagram)> inboundFilter;
  };

  // Timings of the protocol.
  static constexpr std::chrono::seconds kConnectingPeriod{2};
  static constexpr std::chrono::seconds kEchoLifetime{5};
  static constexpr std::chrono::seconds kProbeInterval{1};
  static constexpr std::chrono::seconds kProbeIntervalUDP{2};
  static constexpr std::chrono::seconds kRegisterInterval{3};
  static constexpr std::chrono::seconds kRefreshInterval{40};
  static constexpr std::chrono::milliseconds kReadBackoff{20};

  // Generates the key pair (its failure is returned), opens the socket (without one the
  // transport relays only) and starts the internal thread.
  [[nodiscard]] static Result<std::shared_ptr<Transport>> New(Settings settings);
  [[nodiscard]] static Result<std::shared_ptr<Transport>> New() { return New(Settings{}); }
  // Closes and joins the internal thread.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The 32-byte X25519 public key.
  Bytes PublicKey() const;
  // The owner must drain it; closed (and emptied) by Close.
  EventQueue& Events() { return out; }
  const DoneSignal& Done() const { return done; }

  // True if accepted. Refused, changing nothing: after Close, an id that is not a voice id, a key
  // other than ours, or another id than the one of the first accepted configuration.
  bool Configure(const Config& config);
  // Takes a ticket (63 bytes) addressed to our id; anything else is ignored.
  void SetTicket(std::string_view id, ByteView ticket);
  // A packet that the server relayed from `from` to `to`.
  void Relay(std::string_view to, std::string_view from, ByteView packet);
  // Sends one 964-byte frame to every peer; ignored after Close, for another id or another size.
  void Frame(std::string_view own, ByteView frame);
  direct::Stats Stats() const;
  DropCounts Drops() const;
  // The bound UDP port, 0 without a socket.
  std::uint16_t LocalPort() const;
  // Final and idempotent: ends the internal thread (joined unless called on it), empties the
  // queue and closes the done signal.
  void Close();

 private:
  Transport(Settings settings, X25519KeyPair keys);

  void read();
  void onDatagram(const Endpoint& from, ByteView datagram);
  void receive(ByteView packet, const std::optional<Endpoint>& source);
  void send(const std::string& peer, link& l, Kind kind, ByteView payload, const std::optional<Endpoint>& destination);
  void tick(TimePoint now);
  void run();
  std::optional<link> newLink(const std::string& peer, ByteView peerKey);
  void queue(Event event);

  const Settings settings;
  mutable std::mutex mu;
  const X25519KeyPair privateKey;
  boost::asio::io_context io;
  std::optional<boost::asio::ip::udp::socket> socket;
  boost::asio::steady_timer timer;
  boost::asio::steady_timer readBackoff;
  std::thread thread;
  std::string id;
  RawVoiceId rawID{};
  std::uint64_t sequence = 0;
  std::optional<Endpoint> server;
  Bytes ticket;
  TimePoint nextRegister{};
  TimePoint nextRefresh{};
  std::map<std::string, link> links;
  EventQueue out;
  DoneSignal done;
  bool closed = false;
  direct::Stats stats;
  DropCounts drops;
  std::uint32_t nextPeer = 0;
  // Reused for every datagram and every sealed packet.
  Bytes readBuffer;
  Endpoint readSource;
  Bytes packetBuffer;
  Bytes payloadBuffer;
};

}  // namespace mervik::direct
