#pragma once
// Keys and sealing of peer packets: one AES-256-GCM key per direction of each pair, derived with
// HKDF-SHA-256 from the X25519 shared secret; the nonce comes from the header's sequence number
// and the header is the additional authenticated data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/direct/packet.hpp"
#include "util/bytes.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/result.hpp"

namespace mervik::direct {

// The 32-byte key for packets from `sender` to `receiver` (textual voice ids).
[[nodiscard]] Result<SecretBytes> direction(ByteView sharedSecret, std::string_view sender, std::string_view receiver);

// One direction's cipher. It keeps its OpenSSL context keyed, so a packet costs only a nonce
// change. Not synchronised: the transport uses it under its lock. Move-only.
class PacketCipher {
 public:
  // Fails unless `key` is 32 bytes.
  [[nodiscard]] static Result<PacketCipher> create(ByteView key);
  ~PacketCipher();
  PacketCipher(PacketCipher&&) noexcept;
  PacketCipher& operator=(PacketCipher&&) noexcept;

  // `packet` is a written header, the payload, and kTagSize spare bytes at the end: encrypts the
  // payload in place and writes the tag after it.
  void seal(std::span<std::uint8_t> packet) const;
  // Decrypts `packet.sealed` into `out` (exactly sealed size − kTagSize bytes). False when the
  // packet does not authenticate; `out` is then wiped.
  bool open(const PacketView& packet, std::span<std::uint8_t> out) const;

 private:
  struct Context;
  explicit PacketCipher(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace mervik::direct
