#pragma once
// The wire layout shared by UDP datagrams between peers and relayed packets:
//   magic D7 56 91 01 | kind | sender's raw voice id (12) | sequence (8, big-endian) | ciphertext | tag (16)
// and the server's unencrypted 63-byte registration reply. Layout only: no keys here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/direct/voice_id.hpp"
#include "util/bytes.hpp"

namespace mervik::direct {

inline constexpr std::array<std::uint8_t, 4> kMagic{0xD7, 0x56, 0x91, 0x01};

enum class Kind : std::uint8_t { Registration = 2, Probe = 3, Echo = 4, Frame = 5 };

inline constexpr std::size_t kHeaderSize = 25;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kChallengeSize = 16;
inline constexpr std::size_t kFrameSize = 964;
inline constexpr std::size_t kMinPacketSize = kHeaderSize + kTagSize;                    // 41
inline constexpr std::size_t kProbePacketSize = kHeaderSize + kChallengeSize + kTagSize;  // 57
inline constexpr std::size_t kMaxPacketSize = kHeaderSize + kFrameSize + kTagSize;       // 1,005
inline constexpr std::size_t kRegistrationSize = 63;  // replies and tickets alike

// Writes the 25 header bytes to the start of `out` (at least kHeaderSize long).
void writeHeader(std::uint8_t* out, Kind kind, const RawVoiceId& sender, std::uint64_t sequence);

// A packet taken apart; views refer into the parsed bytes.
struct PacketView {
  std::uint8_t kind = 0;  // as received: may be a kind this transport does not know
  ByteView sender;        // 12 raw bytes
  std::uint64_t sequence = 0;
  ByteView header;  // the 25 bytes, the additional authenticated data
  ByteView sealed;  // ciphertext || tag
};

// The parts of a peer packet, or nullopt when it is shorter than kMinPacketSize, longer than
// kMaxPacketSize or lacks the magic.
std::optional<PacketView> parsePacket(ByteView packet);

// The 12-byte nonce of a packet: four zero bytes and the header's sequence bytes.
std::array<std::uint8_t, 12> packetNonce(std::uint64_t sequence);

// True for a 63-byte registration reply addressed to `own`.
bool isRegistrationReply(ByteView datagram, const RawVoiceId& own);

}  // namespace mervik::direct
