#pragma once
// The voice of a demo friend that the server plays on air over the direct transport: a steady
// test tone in 20 ms frames, sealed for each listener as that listener's own transport expects
// (its own X25519 key pair, one AES-GCM key per direction), so it reaches them as relayed packets.
// Not synchronised: the chat server uses it under its lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/direct/sealing.hpp"
#include "core/direct/voice_id.hpp"
#include "util/bytes.hpp"
#include "util/crypto/x25519.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

inline constexpr double kDemoToneHertz = 440.0;

class DemoVoice {
 public:
  // A fresh key pair for the participant with this voice id.
  [[nodiscard]] static Result<DemoVoice> create(const std::string& voiceId);

  ByteView publicKey() const { return keys_.publicKey(); }
  // The next 964-byte frame of the tone: the frame number (big-endian), then 480 samples at
  // 24 kHz, signed 16-bit little-endian.
  Bytes nextFrame();
  // Frames made so far.
  std::uint32_t frames() const { return frames_; }
  // `frame` as a sealed packet for the listener with that voice id and public key; nullopt when
  // the key is unusable.
  std::optional<Bytes> sealFor(const std::string& listener, ByteView listenerKey, ByteView frame);

 private:
  DemoVoice(std::string voiceId, direct::RawVoiceId raw, X25519KeyPair keys)
      : voiceId_(std::move(voiceId)), raw_(raw), keys_(std::move(keys)) {}

  struct Listener {
    Bytes key;
    direct::PacketCipher cipher;
  };

  std::string voiceId_;
  direct::RawVoiceId raw_;
  X25519KeyPair keys_;
  std::map<std::string, Listener> listeners_;
  std::uint32_t frames_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace mervik::devserver
