/*
 * Seals attachment content into a cache file and opens it again; both directions pass the
 * identifier as associated data, so a file stored under another identifier fails to open.
 */
#include "core/client/files/attachment_file_format.hpp"

#include <algorithm>

#include "core/client/files/cache_cipher.hpp"

namespace mervik {

const Error errCorruptEncryptedCopy("Повреждена зашифрованная копия вложения");
const Error errAttachmentDecrypt("Не удалось расшифровать вложение");

bool validEncryptedAttachmentSize(std::int64_t size) {
  // Empty content still gives 18 + 28 = 46 bytes, the smallest size accepted.
  return size >= static_cast<std::int64_t>(kEncryptedAttachmentOverhead) &&
         size <= kMaxCachedAttachmentSize + static_cast<std::int64_t>(kEncryptedAttachmentOverhead);
}

Bytes sealAttachmentFile(const Aead& cipher, std::string_view id, ByteView content) {
  const Bytes sealed = cipher.seal(content, asBytes(id));
  // Sized first: GCC 12 at -O3 warns falsely about two inserts into a reserved vector.
  Bytes out(kAttachmentMagic.size() + sealed.size());
  const auto body = std::copy(kAttachmentMagic.begin(), kAttachmentMagic.end(), out.begin());
  std::copy(sealed.begin(), sealed.end(), body);
  return out;
}

Result<Bytes> openAttachmentFile(const Aead& cipher, std::string_view id, ByteView data) {
  // The size check must come first: it guarantees at least 46 bytes, so comparing the 18 magic
  // bytes cannot read past the end.
  if (!validEncryptedAttachmentSize(static_cast<std::int64_t>(data.size())) ||
      !std::equal(kAttachmentMagic.begin(), kAttachmentMagic.end(), data.begin())) {
    return fail(errCorruptEncryptedCopy);
  }
  // The cipher does not authenticate the magic; only the comparison above covers it.
  auto content = cipher.open(data.subspan(kAttachmentMagic.size()), asBytes(id));
  if (!content) return fail(errAttachmentDecrypt);
  return content;
}

}  // namespace mervik
