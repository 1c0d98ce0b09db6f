/*
 * Writes and splits the fixed binary layout of voice packets, and derives the nonce that
 * sealing.cpp uses from the sequence number.
 */
#include "core/direct/packet.hpp"

#include <algorithm>

namespace mervik::direct {

namespace {

// Fills from the last byte backwards, taking the low byte each time: 258 ends in 01 02.
void putBigEndian64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t getBigEndian64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

bool hasMagic(ByteView bytes) { return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin()); }

}  // namespace

// Magic takes bytes 0–3, the kind 4, the sender 5–16 and the sequence 17–24. The length of `out`
// is not checked here.
void writeHeader(std::uint8_t* out, Kind kind, const RawVoiceId& sender, std::uint64_t sequence) {
  std::copy(kMagic.begin(), kMagic.end(), out);
  out[4] = static_cast<std::uint8_t>(kind);
  std::copy(sender.begin(), sender.end(), out + 5);
  putBigEndian64(out + 17, sequence);
}

// The size check comes first and makes the fixed offsets below valid; it also leaves `sealed` with
// at least the 16 tag bytes.
std::optional<PacketView> parsePacket(ByteView packet) {
  if (packet.size() < kMinPacketSize || packet.size() > kMaxPacketSize || !hasMagic(packet)) return std::nullopt;
  PacketView view;
  view.kind = packet[4];
  view.sender = packet.subspan(5, kVoiceIdSize);
  view.sequence = getBigEndian64(packet.data() + 17);
  view.header = packet.first(kHeaderSize);
  view.sealed = packet.subspan(kHeaderSize);
  return view;
}

// AES-GCM must not see a nonce twice under one key, so a sender must not reuse a sequence number
// while it keeps its key.
std::array<std::uint8_t, 12> packetNonce(std::uint64_t sequence) {
  std::array<std::uint8_t, 12> nonce{};
  putBigEndian64(nonce.data() + 4, sequence);
  return nonce;
}

bool isRegistrationReply(ByteView datagram, const RawVoiceId& own) {
  return datagram.size() == kRegistrationSize && hasMagic(datagram) &&
         datagram[4] == static_cast<std::uint8_t>(Kind::Registration) &&
         std::equal(own.begin(), own.end(), datagram.begin() + 5);
}

}  // namespace mervik::direct
