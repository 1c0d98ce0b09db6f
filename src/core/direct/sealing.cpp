/*
 * Derives one key per direction between two voice ids and uses it to seal and open packets with
 * AES-256-GCM. direction() makes the 32-byte key, create() loads it into an encrypting and a
 * decrypting OpenSSL context, and seal() and open() then set only the nonce for each packet. The
 * header is authenticated but not encrypted, so it must be complete before seal() runs. A wrong
 * key size or a failed tag is reported to the caller, while a failing OpenSSL setup call aborts
 * the process.
 */
#include "core/direct/sealing.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/crypto/kdf.hpp"

namespace mervik::direct {

namespace {

constexpr std::string_view kInfoPrefix = "mervik/voice/1/";
constexpr std::size_t kKeySize = 32;

// Valid input cannot make these calls fail; a failure means OpenSSL itself is broken.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

// The order of the ids separates the directions: "a" to "b" uses "mervik/voice/1/a/b", the way
// back "mervik/voice/1/b/a". Both ends must therefore name the sender first.
Result<SecretBytes> direction(ByteView sharedSecret, std::string_view sender, std::string_view receiver) {
  std::string info(kInfoPrefix);
  info.append(sender).append("/").append(receiver);
  Result<Bytes> key = hkdfSha256(sharedSecret, {}, asBytes(info), kKeySize);
  if (!key) return fail(key.error());
  return SecretBytes(std::move(*key));
}

struct PacketCipher::Context {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Context() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

PacketCipher::PacketCipher(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defaulted here because destroying the unique_ptr needs the complete Context.
PacketCipher::~PacketCipher() = default;
// A moved-from cipher holds no context, so it must not seal or open again.
PacketCipher::PacketCipher(PacketCipher&&) noexcept = default;
PacketCipher& PacketCipher::operator=(PacketCipher&&) noexcept = default;

Result<PacketCipher> PacketCipher::create(ByteView key) {
  // OpenSSL gets only a pointer and reads 32 bytes from it, so the length has to be checked
  // before.
  if (key.size() != kKeySize) return fail("voice packet key of " + std::to_string(key.size()) + " bytes");
  auto context = std::make_unique<Context>();
  context->encrypt = EVP_CIPHER_CTX_new();
  context->decrypt = EVP_CIPHER_CTX_new();
  if (context->encrypt == nullptr || context->decrypt == nullptr) fatal("EVP_CIPHER_CTX_new");
  // Keyed once here; each packet then sets only its nonce (the default GCM nonce is 12 bytes).
  if (EVP_EncryptInit_ex(context->encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(context->decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    fatal("AES-GCM init");
  }
  return PacketCipher(std::move(context));
}

// Encrypts in place: the payload between header and tag space is overwritten, and the tag goes
// into the last 16 bytes. Though const, this changes the shared context, so calls on one cipher
// must not overlap.
void PacketCipher::seal(std::span<std::uint8_t> packet) const {
  if (packet.size() < kHeaderSize + kTagSize) fatal("voice packet seal (short buffer)");
  EVP_CIPHER_CTX* ctx = context_->encrypt;
  const std::size_t payload = packet.size() - kHeaderSize - kTagSize;
  std::uint64_t sequence = 0;
  // Reading the sequence from the header itself ensures that the nonce matches the one the
  // receiver derives.
  for (int i = 0; i < 8; ++i) sequence = sequence << 8 | packet[17 + i];
  const auto nonce = packetNonce(sequence);
  int written = 0;
  // The null key keeps the one set in create(). The update without an output buffer feeds the
  // header as authenticated data, and the tag can be fetched only after the final call.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &written, packet.data(), static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(ctx, packet.data() + kHeaderSize, &written, packet.data() + kHeaderSize,
                        static_cast<int>(payload)) != 1 ||
      EVP_EncryptFinal_ex(ctx, packet.data() + kHeaderSize + payload, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          packet.data() + kHeaderSize + payload) != 1) {
    fatal("AES-GCM seal");
  }
}

bool PacketCipher::open(const PacketView& packet, std::span<std::uint8_t> out) const {
  // `out` must fit exactly: a probe's 32 sealed bytes need 16 bytes of output.
  if (packet.sealed.size() < kTagSize || out.size() != packet.sealed.size() - kTagSize) return false;
  EVP_CIPHER_CTX* ctx = context_->decrypt;
  const auto nonce = packetNonce(packet.sequence);
  // OpenSSL wants a writable tag buffer.
  std::uint8_t tag[kTagSize];
  std::copy_n(packet.sealed.data() + out.size(), kTagSize, tag);
  int written = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &written, packet.header.data(), static_cast<int>(packet.header.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &written, packet.sealed.data(), static_cast<int>(out.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fatal("AES-GCM open");
  }
  // The tag is verified only here, when the plaintext is already in `out`, so a mismatch must
  // erase it. Clearing the error queue keeps this expected failure from being taken for that of a
  // later OpenSSL call.
  if (EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &written) != 1) {
    wipe(out);
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace mervik::direct
