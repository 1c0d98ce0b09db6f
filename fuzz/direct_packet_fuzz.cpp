// The packet parser and opener never crash or read past their input; nothing but a packet sealed
// under the right key opens; a sealed packet opens to what was sealed; and the replay window
// agrees with a plain model of "each number once, at most 63 behind the highest".
//
// The first input byte picks the mode: 0 parses and opens the rest as a received packet, 1 seals
// the rest as a payload and opens it again (a changed byte chosen by the input must make it fail),
// 2 feeds the rest as sequence numbers to the replay window.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "core/direct/packet.hpp"
#include "core/direct/replay_window.hpp"
#include "core/direct/sealing.hpp"
#include "core/direct/voice_id.hpp"

namespace {

using namespace mervik;
using namespace mervik::direct;

void check(bool ok) {
  if (!ok) std::abort();
}

const PacketCipher& cipher() {
  static const PacketCipher instance = [] {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 1);
    Result<SecretBytes> key = direction(secret, "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb");
    check(key.has_value());
    Result<PacketCipher> made = PacketCipher::create(key->view());
    check(made.has_value());
    return std::move(*made);
  }();
  return instance;
}

void receive(ByteView bytes) {
  const std::optional<PacketView> packet = parsePacket(bytes);
  if (!packet) {
    check(bytes.size() < kMinPacketSize || bytes.size() > kMaxPacketSize ||
          !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()));
    return;
  }
  check(packet->header.size() == kHeaderSize && packet->sender.size() == kVoiceIdSize);
  check(packet->header.size() + packet->sealed.size() == bytes.size());
  Bytes out(packet->sealed.size() - kTagSize);
  // Forging a tag by chance is out of reach: anything the fuzzer makes must be refused.
  check(!cipher().open(*packet, out));
  check(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

void roundTrip(ByteView input) {
  if (input.size() < 9) return;
  const std::uint64_t sequence = input[0] | std::uint64_t{input[1]} << 8 | std::uint64_t{input[2]} << 56;
  const std::size_t flip = input[3] | std::size_t{input[4]} << 8;
  const ByteView payload = input.subspan(5).first(std::min(input.size() - 5, kFrameSize));
  Bytes packet(kHeaderSize + payload.size() + kTagSize);
  writeHeader(packet.data(), Kind::Frame, *rawVoiceId("aaaaaaaaaaaaaaaaaaaaaaaa"), sequence);
  std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderSize);
  cipher().seal(packet);
  const std::optional<PacketView> view = parsePacket(packet);
  if (packet.size() < kMinPacketSize) {
    check(!view);
    return;
  }
  check(view.has_value() && view->sequence == sequence && view->kind == static_cast<std::uint8_t>(Kind::Frame));
  Bytes out(payload.size());
  check(cipher().open(*view, out));
  check(std::equal(out.begin(), out.end(), payload.begin(), payload.end()));
  packet[flip % packet.size()] ^= static_cast<std::uint8_t>(1 + input[5] % 255);
  const std::optional<PacketView> changed = parsePacket(packet);
  if (changed) check(!cipher().open(*changed, out));
}

void replay(ByteView input) {
  ReplayWindow window;
  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i + 2 <= input.size(); i += 2) {
    // Small steps around the highest number, so the window's edges are reached often.
    const std::uint64_t sequence = highest + input[i] - static_cast<std::uint64_t>(input[i + 1] % 80);
    if (sequence > highest + 255) continue;  // wrapped below zero
    const bool expected = sequence != 0 && !accepted.contains(sequence) && (sequence > highest || highest - sequence <= 63);
    check(window.accept(sequence) == expected);
    if (expected) {
      accepted.insert(sequence);
      highest = std::max(highest, sequence);
    }
    check(window.highest == highest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      receive(input);
      break;
    case 1:
      roundTrip(input);
      break;
    default:
      replay(input);
      break;
  }
  return 0;
}
