#pragma once
// The voice server's UDP registration values. Both are 63 bytes and opaque to clients:
//
//   ticket  0-3 magic D7 56 91 01, 4 kind 1, 5-16 raw voice id, 17-24 expiry (Unix ms,
//           big-endian), 25-30 random, 31-62 HMAC-SHA-256 of bytes 0-30
//   reply   0-3 magic, 4 kind 2, 5-16 raw voice id, 17 address family (4), 18-19 port
//           (big-endian), 20-35 address (IPv4 in 20-23, the rest zero), 36-43 issue time
//           (Unix ms, big-endian), 44-62 the first 19 bytes of HMAC-SHA-256 of bytes 0-43
//
// A client sends its ticket to the UDP endpoint, which answers with a reply naming the address
// the datagram came from; the client hands that reply back over its chat connection, which
// proves to the chat server that the address is really the participant's. Both tags are keyed
// with one random secret per server run (separate derived keys), so nothing outside the server
// can forge or alter either value. Thread-safe (immutable after construction).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace mervik::devserver {

inline constexpr std::size_t kVoiceTicketSize = 63;
inline constexpr std::size_t kVoiceReplySize = 63;
inline constexpr std::size_t kVoiceIdBytes = 12;
inline constexpr std::array<std::uint8_t, 4> kVoiceMagic{0xD7, 0x56, 0x91, 0x01};
inline constexpr std::uint8_t kVoiceKindTicket = 1;
inline constexpr std::uint8_t kVoiceKindReply = 2;
// A ticket works this long after it was issued; clients ask for a fresh one every 40 s.
inline constexpr std::int64_t kVoiceTicketLifetimeMillis = 120'000;
// A reply is good as an address proof this long after the endpoint sent it.
inline constexpr std::int64_t kVoiceReplyLifetimeMillis = 120'000;

// An IPv4 address and port as the endpoint saw them.
struct VoiceAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  // "a.b.c.d:port".
  std::string text() const;
  friend bool operator==(const VoiceAddress&, const VoiceAddress&) = default;
};

class VoiceTickets {
 public:
  // Draws a fresh secret.
  VoiceTickets();

  // A ticket for the participant with these 12 raw id bytes, valid until `nowMillis` plus the
  // lifetime.
  Bytes issueTicket(ByteView rawId, std::int64_t nowMillis) const;
  // The raw id of a genuine, unexpired ticket; nullopt for anything else.
  std::optional<Bytes> checkTicket(ByteView ticket, std::int64_t nowMillis) const;

  // The registration reply to the holder of `rawId` whose datagram came from `from`.
  Bytes issueReply(ByteView rawId, const VoiceAddress& from, std::int64_t nowMillis) const;
  // The address a genuine, recent reply for `rawId` names; nullopt for anything else.
  std::optional<VoiceAddress> checkReply(ByteView reply, ByteView rawId, std::int64_t nowMillis) const;

 private:
  Bytes ticketKey_;
  Bytes replyKey_;
};

}  // namespace mervik::devserver
