#pragma once
// The encrypted cache file (".mrvenc"): an 18-byte magic (0x00, "MervikAttachment", 0x01), then
// the cipher's sealed form (12-byte nonce, ciphertext, 16-byte tag), authenticating the file's
// identifier. A file is exactly kEncryptedAttachmentOverhead bytes longer than its content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

class Aead;

inline constexpr std::array<std::uint8_t, 18> kAttachmentMagic = {
    0x00, 'M', 'e', 'r', 'v', 'i', 'k', 'A', 't', 't', 'a', 'c', 'h', 'm', 'e', 'n', 't', 0x01};
// Bytes the cache cipher adds (nonce + tag).
inline constexpr std::size_t kCacheCipherOverhead = 28;
inline constexpr std::size_t kEncryptedAttachmentOverhead = kAttachmentMagic.size() + kCacheCipherOverhead;
// Largest content the cache holds, plain or encrypted (100 MiB).
inline constexpr std::int64_t kMaxCachedAttachmentSize = 104857600;

// "Повреждена зашифрованная копия вложения": wrong size or no magic.
extern const Error errCorruptEncryptedCopy;
// "Не удалось расшифровать вложение": the content does not authenticate under this identifier.
extern const Error errAttachmentDecrypt;

// The whole encrypted file for `content` of file `id`, sealed with `cipher` (which must be of
// the random-nonce kind).
Bytes sealAttachmentFile(const Aead& cipher, std::string_view id, ByteView content);
// The content of an encrypted file `data` of file `id`: errCorruptEncryptedCopy when its size is
// outside 46..104857646 bytes or it lacks the magic, errAttachmentDecrypt when it does not open.
[[nodiscard]] Result<Bytes> openAttachmentFile(const Aead& cipher, std::string_view id, ByteView data);
// True when `size` is a possible size of an encrypted file.
bool validEncryptedAttachmentSize(std::int64_t size);

}  // namespace mervik
