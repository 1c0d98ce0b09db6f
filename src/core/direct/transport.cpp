/*
 * Carries voice frames to each peer over UDP while a recent echo proves the path, and otherwise as
 * relay events for the owner. Configure builds the links; the tick then registers with the server,
 * announces route changes and sends probes, and a matching echo in receive opens the direct path
 * that Frame uses. Datagrams and relayed packets meet in receive, which opens, checks for replay
 * and dispatches them. All of this shares the links, the sequence counter and the packet buffers
 * under one lock, so the private helpers expect their caller to hold it unless they take it
 * themselves.
 */
#include "core/direct/transport.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/direct/packet.hpp"
#include "core/direct/sealing.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/random.hpp"

namespace mervik::direct {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::udp;

namespace {

// A UDP length field has 16 bits, so no datagram is cut to fit and mistaken for a shorter one.
constexpr std::size_t kReadBufferSize = 65535;

// False for a time that was never set. The limit itself is already too old: with a lifetime of 5
// s, an age of 4.9 s is recent and one of 5 s is not.
bool recent(const std::optional<TimePoint>& at, TimePoint now, Clock::duration lifetime) {
  return at && now - *at < lifetime;
}

}  // namespace

Result<std::shared_ptr<Transport>> Transport::New(Settings settings) {
  Result<X25519KeyPair> keys = X25519KeyPair::generate();
  if (!keys) return fail(keys.error());
  try {
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<Transport>(new Transport(std::move(settings), std::move(*keys)));
  } catch (const std::system_error& error) {
    // The internal thread could not be started.
    return fail(std::string("voice transport: ") + error.what());
  }
}

Transport::Transport(Settings settingsIn, X25519KeyPair keys)
    : settings(std::move(settingsIn)),
      privateKey(std::move(keys)),
      timer(io),
      readBackoff(io),
      readBuffer(kReadBufferSize),
      packetBuffer(kMaxPacketSize),
      payloadBuffer(kMaxPacketSize) {
  // Each step runs only if the one before succeeded, and the socket becomes a member only once it
  // is open, non-blocking and bound. Any failure, including a bind address that is not IPv4 text,
  // leaves `socket` empty, which the other methods take as relay only.
  error_code error;
  const asio::ip::address_v4 bindAddress = asio::ip::make_address_v4(settings.bindAddress, error);
  if (!error) {
    udp::socket candidate(io);
    candidate.open(udp::v4(), error);
    // Writes happen under the lock: they must fail rather than wait for room in the send buffer.
    if (!error) candidate.non_blocking(true, error);
    if (!error) candidate.bind(udp::endpoint(bindAddress, settings.bindPort), error);
    if (!error) socket.emplace(std::move(candidate));
  }
  // The first receive and the first timer wait are pending before the thread starts, since
  // io.run() returns as soon as it has no work. The thread comes last because its handlers use the
  // other members.
  if (socket) read();
  run();
  thread = std::thread([this] { io.run(); });
}

Transport::~Transport() { Close(); }

// Needs no lock: the key pair is const for the life of the transport.
Bytes Transport::PublicKey() const {
  const ByteView key = privateKey.publicKey();
  return Bytes(key.begin(), key.end());
}

std::uint16_t Transport::LocalPort() const {
  std::lock_guard lock(mu);
  if (!socket || closed) return 0;
  error_code error;
  // Asked of the socket and not of the settings, since a configured port of 0 is replaced by one
  // that the system picks.
  const udp::endpoint local = socket->local_endpoint(error);
  return error ? 0 : local.port();
}

// Caller holds the lock, which also guards the drop counter. An event that the queue does not take
// is lost and counted, never waited for.
void Transport::queue(Event event) {
  if (!out.tryPush(std::move(event))) ++stats.QueueDrops;
}

// --- configuration --------------------------------------------------------------------------

std::optional<link> Transport::newLink(const std::string& peer, ByteView peerKey) {
  Result<Bytes> secret = privateKey.sharedSecret(peerKey);
  if (!secret) return std::nullopt;
  SecretBytes shared(std::move(*secret));
  // The names swap places between the two keys. If we are A and the peer is B, we seal with A to B
  // and open with B to A, while B derives the same two the other way round. Separate keys matter
  // because both sides count sequence numbers on their own: with one shared key, equal numbers
  // would give equal nonces.
  Result<SecretBytes> sendKey = direction(shared.view(), id, peer);
  Result<SecretBytes> recvKey = direction(shared.view(), peer, id);
  if (!sendKey || !recvKey) return std::nullopt;
  Result<PacketCipher> send = PacketCipher::create(sendKey->view());
  Result<PacketCipher> recv = PacketCipher::create(recvKey->view());
  if (!send || !recv) return std::nullopt;
  return link{.key = Bytes(peerKey.begin(), peerKey.end()),
              .send = std::move(*send),
              .recv = std::move(*recv),
              .window = {},
              .candidate = {},
              .source = {},
              .direct = {},
              .challenge = {},
              .lastEcho = {},
              .lastProbe = {},
              .created = settings.clock(),
              .route = {},
              .stats = {}};
}

bool Transport::Configure(const Config& config) {
  std::lock_guard lock(mu);
  if (closed || !isVoiceId(config.ID)) return false;
  const ByteView own = privateKey.publicKey();
  // Comparing with both end iterators also refuses a key of another length.
  if (!std::equal(config.Key.begin(), config.Key.end(), own.begin(), own.end())) return false;
  // The id goes into every derived key and every header, so changing it would leave the existing
  // links with keys that no longer fit.
  if (!id.empty() && config.ID != id) return false;

  id = config.ID;
  // Dereferenced without a test because isVoiceId has already accepted the id.
  rawID = *rawVoiceId(id);
  server = parseEndpoint(config.Server);
  // A ticket of another size is passed over and the one already held stays in use.
  if (config.Ticket.size() == kRegistrationSize) ticket = config.Ticket;

  // A peer that is no longer listed loses its link with its counters and replay window. If it is
  // listed again later, it gets a new link and a new ordinal.
  std::erase_if(links, [&](const auto& entry) { return !config.Peers.contains(entry.first); });

  for (const auto& [peer, info] : config.Peers) {
    if (!isVoiceId(peer) || peer == id) continue;
    auto found = links.find(peer);
    if (found == links.end()) {
      std::optional<link> made = newLink(peer, info.Key);
      if (!made) continue;
      // Numbered only after the link was made, so a peer with an unusable key takes no ordinal.
      made->stats.Peer = ++nextPeer;
      found = links.emplace(peer, std::move(*made)).first;
    }
    link& l = found->second;
    // A peer whose key changed keeps the link it had: its packets would no longer open, and
    // the server names a new participant by a new id.
    if (l.key != info.Key) continue;
    const std::optional<Endpoint> candidate = parseEndpoint(info.Address);
    // Forgetting the last probe makes the next tick probe the new address without waiting out the
    // interval. Until then echoes are refused, as they need a current probe. A direct path that
    // already works is kept until its echo gets too old.
    if (candidate != l.candidate) {
      l.candidate = candidate;
      l.lastProbe.reset();
    }
  }
  return true;
}

void Transport::SetTicket(std::string_view to, ByteView bytes) {
  std::lock_guard lock(mu);
  if (closed || id.empty() || to != id || bytes.size() != kRegistrationSize) return;
  // The time of the next registration does not change, so the new ticket goes out when that is
  // due.
  ticket.assign(bytes.begin(), bytes.end());
  ++stats.TicketsReceived;
}

// --- sending --------------------------------------------------------------------------------

void Transport::send(const std::string& peer, link& l, Kind kind, ByteView payload,
                     const std::optional<Endpoint>& destination) {
  // One counter serves all links and is not reset when links come and go. The nonce comes from
  // this number, so a link made again with the same keys still does not repeat one.
  ++sequence;
  const std::size_t size = kHeaderSize + payload.size() + kTagSize;
  packetBuffer.resize(size);
  writeHeader(packetBuffer.data(), kind, rawID, sequence);
  std::copy(payload.begin(), payload.end(), packetBuffer.begin() + kHeaderSize);
  l.send.seal(packetBuffer);

  // Probes and echoes are always given a destination and arise only with a socket, so what reaches
  // the relay branch below is frames. A failed UDP write is counted and not retried through the
  // relay.
  if (destination && socket) {
    error_code error;
    socket->send_to(asio::buffer(packetBuffer.data(), size), *destination, 0, error);
    if (error) {
      ++stats.UDPWriteErrors;
    } else if (kind == Kind::Frame) {
      ++l.stats.UDPSent;
    }
    return;
  }
  if (!out.tryPush(Event{std::string(kEventRelay), id, peer, Bytes(packetBuffer.begin(), packetBuffer.begin() + size)})) {
    ++stats.QueueDrops;
  } else if (kind == Kind::Frame) {
    ++l.stats.RelayQueued;
  }
}

void Transport::Frame(std::string_view own, ByteView frame) {
  if (frame.size() != kFrameSize) return;
  std::lock_guard lock(mu);
  if (closed || own.empty() || own != id) return;
  // Counts the captured frame once, however many peers it goes to.
  ++stats.CaptureFrames;
  const TimePoint now = settings.clock();
  // Each link decides for itself. With one peer that echoed 1 s ago, one linked 1 s ago without an
  // echo and one linked 10 s ago without an echo, the first gets the frame by UDP, the second
  // nothing and the third through the relay.
  for (auto& [peer, l] : links) {
    // The same age limit as the route's, so that frames go where the announced route says.
    std::optional<Endpoint> destination;
    if (recent(l.lastEcho, now, kEchoLifetime)) destination = l.direct;
    // Without a direct path a new link is still connecting: relaying to it would be wasted if
    // the path comes up in a moment.
    if (!destination && now - l.created < kConnectingPeriod) continue;
    send(peer, l, Kind::Frame, frame, destination);
  }
}

// --- receiving ------------------------------------------------------------------------------

void Transport::read() {
  // Only one receive is pending at a time, and the next starts after the datagram has been
  // handled, so the shared buffer and source address are not overwritten while in use.
  socket->async_receive_from(asio::buffer(readBuffer), readSource, [this](const error_code& error, std::size_t size) {
    if (error) {
      if (done.closed() || error == asio::error::operation_aborted) return;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        ++stats.UDPReadErrors;
      }
      // The pause keeps an error that persists from turning this into a busy loop.
      readBackoff.expires_after(kReadBackoff);
      readBackoff.async_wait([this](const error_code& waited) {
        if (!waited && !done.closed()) read();
      });
      return;
    }
    const ByteView datagram(readBuffer.data(), size);
    if (!settings.inboundFilter || settings.inboundFilter(readSource, datagram)) onDatagram(readSource, datagram);
    if (!done.closed()) read();
  });
}

void Transport::onDatagram(const Endpoint& from, ByteView datagram) {
  std::lock_guard lock(mu);
  if (closed) return;
  // Only the server's exact endpoint can deliver a registration reply. It goes to the owner
  // unchanged, and everything else is treated as a peer packet.
  if (!id.empty() && server && from == *server && isRegistrationReply(datagram, rawID)) {
    ++stats.RegistrationReceived;
    queue(Event{std::string(kEventAddress), id, "", Bytes(datagram.begin(), datagram.end())});
    return;
  }
  receive(datagram, from);
}

void Transport::Relay(std::string_view to, std::string_view from, ByteView packet) {
  std::lock_guard lock(mu);
  if (closed) return;
  // The size test must stand before the subspan, which reads the sender id at offset 5 and would
  // otherwise run past a short packet.
  if (id.empty() || to != id || packet.size() <= kHeaderSize - 1 ||
      voiceIdText(packet.subspan(5, kVoiceIdSize)) != from) {
    ++drops.RelayRefused;
    return;
  }
  // The missing source marks the packet as relayed, so receive takes frames from it but no probe
  // or echo: those say something about a UDP path only when they came over one.
  receive(packet, std::nullopt);
}

void Transport::receive(ByteView bytes, const std::optional<Endpoint>& source) {
  if (closed) return;
  const std::optional<PacketView> packet = parsePacket(bytes);
  if (!packet) {
    ++drops.Malformed;
    return;
  }
  const std::string sender = voiceIdText(packet->sender);
  const auto found = links.find(sender);
  if (found == links.end()) {
    ++drops.UnknownPeer;
    return;
  }
  link& l = found->second;
  const std::span<std::uint8_t> payload(payloadBuffer.data(), packet->sealed.size() - kTagSize);
  // Authentication comes before the sequence check, so that a forged packet cannot use up a number
  // and have the genuine one refused as a duplicate.
  if (!l.recv.open(*packet, payload)) {
    ++l.stats.AuthFailures;
    return;
  }
  if (!l.accept(packet->sequence)) {
    ++l.stats.DuplicateOrLate;
    return;
  }
  const TimePoint now = settings.clock();
  switch (static_cast<Kind>(packet->kind)) {
    case Kind::Probe:
      if (source && payload.size() == kChallengeSize) {
        // Where the probe really came from may differ from the candidate, for instance behind a
        // NAT. The tick probes this address too.
        l.source = source;
        // The payload lies in its own buffer, so building the echo in packetBuffer does not
        // overwrite it.
        send(sender, l, Kind::Echo, payload, source);
        return;
      }
      break;
    case Kind::Echo:
      // An echo counts only if it returns the challenge of the latest probe within 5 s. That shows
      // that the peer received our probe and that its answer got back, so its source becomes the
      // direct path.
      if (source && l.lastProbe && payload.size() == kChallengeSize &&
          std::equal(payload.begin(), payload.end(), l.challenge.begin()) && now - *l.lastProbe < kEchoLifetime) {
        l.direct = source;
        l.lastEcho = now;
        ++l.stats.Echoes;
        return;
      }
      break;
    case Kind::Frame:
      if (payload.size() == kFrameSize) {
        if (source) {
          ++l.stats.UDPReceived;
        } else {
          ++l.stats.RelayReceived;
        }
        queue(Event{std::string(kEventFrame), sender, id, Bytes(payload.begin(), payload.end())});
        return;
      }
      break;
    default:
      break;
  }
  ++drops.Unusable;
}

// --- timer ----------------------------------------------------------------------------------

void Transport::run() {
  // Armed again only after the tick has finished, so ticks never overlap. The waiting follows the
  // timer's own clock, while deadlines are measured with settings.clock.
  timer.expires_after(settings.tickInterval);
  timer.async_wait([this](const error_code& error) {
    if (error || done.closed()) return;
    tick(settings.clock());
    run();
  });
}

void Transport::tick(TimePoint now) {
  std::lock_guard lock(mu);
  if (closed || id.empty() || links.empty()) return;

  if (socket && now >= nextRefresh) {
    queue(Event{std::string(kEventRefresh), id, "", {}});
    nextRefresh = now + kRefreshInterval;
  }
  if (socket && server && now >= nextRegister && ticket.size() == kRegistrationSize) {
    error_code error;
    socket->send_to(asio::buffer(ticket), *server, 0, error);
    if (error) {
      ++stats.UDPWriteErrors;
    } else {
      ++stats.RegistrationSent;
    }
    // Moved on after a failed write as well, so errors are retried every 3 s and not on each tick.
    nextRegister = now + kRegisterInterval;
  }

  for (auto& [peer, l] : links) {
    const bool echoed = recent(l.lastEcho, now, kEchoLifetime);
    // Without any echo a link is "connecting" for its first 2 s and "relay" after that. An echo
    // makes it "udp" at the next tick, and it falls back once that echo is 5 s old.
    const std::string_view route = echoed ? kRouteUDP : now - l.created < kConnectingPeriod ? kRouteConnecting : kRouteRelay;
    // A new link has an empty route, so its first tick always announces one.
    if (route != l.route) {
      l.route = route;
      queue(Event{std::string(kEventRoute), peer, id, Bytes(route.begin(), route.end())});
    }

    if (!socket) continue;
    // A working path is probed every 2 s against an echo lifetime of 5 s, so it survives one lost
    // probe or echo: if the one after 2 s fails, the one after 4 s still renews it.
    const Clock::duration interval = echoed ? Clock::duration(kProbeIntervalUDP) : Clock::duration(kProbeInterval);
    if (l.lastProbe && now - *l.lastProbe < interval) continue;
    l.lastProbe = now;
    // Both probes below carry this challenge, so an echo from either address is accepted, while
    // late echoes of the previous challenge no longer match.
    randomFill(l.challenge);
    if (l.candidate) send(peer, l, Kind::Probe, l.challenge, l.candidate);
    if (l.source && l.source != l.candidate) send(peer, l, Kind::Probe, l.challenge, l.source);
  }
}

// --- snapshot and end -----------------------------------------------------------------------

direct::Stats Transport::Stats() const {
  std::lock_guard lock(mu);
  direct::Stats snapshot = stats;
  snapshot.UDPAvailable = socket.has_value();
  const TimePoint now = settings.clock();
  for (const auto& [peer, l] : links) {
    PeerStats peerStats = l.stats;
    peerStats.Route = l.route;
    peerStats.Candidate = l.candidate.has_value();
    if (l.lastEcho) {
      peerStats.EchoAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *l.lastEcho).count();
    }
    snapshot.Peers.push_back(std::move(peerStats));
  }
  // The links are ordered by id text, so the ordinals need sorting.
  std::sort(snapshot.Peers.begin(), snapshot.Peers.end(),
            [](const PeerStats& a, const PeerStats& b) { return a.Peer < b.Peer; });
  return snapshot;
}

DropCounts Transport::Drops() const {
  std::lock_guard lock(mu);
  return drops;
}

void Transport::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // The handlers of the internal thread read this signal without the lock to decide whether to
    // start another read or wait.
    done.close();
    out.close();
    links.clear();
  }
  // The socket and timers belong to the internal thread: it closes them itself, which ends its
  // pending operations and so its run.
  asio::post(io, [this] {
    error_code ignored;
    if (socket) socket->close(ignored);
    timer.cancel();
    readBackoff.cancel();
  });
  // Joined after the lock is released, because a handler still running may need it to finish. A
  // thread cannot join itself, hence the test.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace mervik::direct
