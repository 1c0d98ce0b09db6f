/*
 * Makes a steady tone frame by frame and seals it for listeners one at a time. nextFrame()
 * advances the tone and sealFor() only wraps a finished frame, so one frame can go to several
 * listeners. The two count separately: one counter numbers the frames of sound, the other the
 * sealed packets across listeners. Ciphers are kept per listener and rebuilt when that listener's
 * key changes.
 */
#include "devserver/voice/demo_voice.hpp"

#include <cmath>
#include <numbers>

#include "core/direct/packet.hpp"

namespace mervik::devserver {

namespace {

// 24000 samples a second for 20 ms is 480 samples, or 960 bytes; with the 4-byte number a frame is
// 964.
constexpr std::size_t kSamplesPerFrame = 480;
constexpr double kSampleRate = 24000.0;
// A quarter of full scale, about 8192, so rounding can never overflow 16 bits.
constexpr double kAmplitude = 0.25 * 32767.0;

}  // namespace

Result<DemoVoice> DemoVoice::create(const std::string& voiceId) {
  auto raw = direct::rawVoiceId(voiceId);
  if (!raw) return fail("not a voice id");
  auto keys = X25519KeyPair::generate();
  if (!keys) return fail(keys.error());
  return DemoVoice(voiceId, *raw, std::move(*keys));
}

Bytes DemoVoice::nextFrame() {
  Bytes frame(direct::kFrameSize);
  const std::uint32_t number = frames_++;
  // Highest byte first: frame 258 starts with 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
  // The phase runs on across frames so the tone has no click at frame edges.
  const std::uint64_t first = static_cast<std::uint64_t>(number) * kSamplesPerFrame;
  for (std::size_t i = 0; i < kSamplesPerFrame; ++i) {
    // Wrapping at 24000 samples, one second, keeps the sine's argument small. It is seamless only
    // because the tone has a whole number of cycles per second.
    const double t = static_cast<double>((first + i) % 24000) / kSampleRate;
    const auto sample = static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(2 * std::numbers::pi * kDemoToneHertz * t)));
    const auto bits = static_cast<std::uint16_t>(sample);
    frame[4 + 2 * i] = static_cast<std::uint8_t>(bits & 0xff);
    frame[5 + 2 * i] = static_cast<std::uint8_t>(bits >> 8);
  }
  return frame;
}

std::optional<Bytes> DemoVoice::sealFor(const std::string& listener, ByteView listenerKey, ByteView frame) {
  auto it = listeners_.find(listener);
  if (it == listeners_.end() || !std::equal(it->second.key.begin(), it->second.key.end(), listenerKey.begin(), listenerKey.end())) {
    if (it != listeners_.end()) listeners_.erase(it);
    auto secret = keys_.sharedSecret(listenerKey);
    if (!secret) return std::nullopt;
    auto key = direct::direction(*secret, voiceId_, listener);
    if (!key) return std::nullopt;
    auto cipher = direct::PacketCipher::create(key->view());
    if (!cipher) return std::nullopt;
    it = listeners_.emplace(listener, Listener{Bytes(listenerKey.begin(), listenerKey.end()), std::move(*cipher)}).first;
  }
  Bytes packet(direct::kHeaderSize + frame.size() + direct::kTagSize);
  // One sequence serves all listeners, so with two of them the first gets 1, 3, 5. A failed key
  // setup returns earlier and uses up no number.
  direct::writeHeader(packet.data(), direct::Kind::Frame, raw_, ++sequence_);
  std::copy(frame.begin(), frame.end(), packet.begin() + direct::kHeaderSize);
  it->second.cipher.seal(packet);
  return packet;
}

}  // namespace mervik::devserver
