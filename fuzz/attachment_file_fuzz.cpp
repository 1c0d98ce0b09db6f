// The encrypted cache file (".mrvenc") on any bytes: opening never crashes, refuses a wrong size
// or magic as a damaged copy and anything else that does not authenticate as undecryptable, and
// what it opens is exactly what was sealed. The input's first byte splits it into the file's
// identifier and content; the content is sealed, then one byte of the file is changed (chosen
// by the input) and the raw input itself is opened as a file too.

#include <cstdlib>
#include <string>

#include "core/client/files/attachment_file_format.hpp"
#include "core/client/files/cache_cipher.hpp"
#include "util/error.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const mervik::Aead& cipher() {
  static const std::shared_ptr<const mervik::Aead> aead = [] {
    const mervik::Bytes key(32, 0x5a);
    auto made = mervik::streamingAesGcm(key);
    check(made.has_value());
    return *made;
  }();
  return *aead;
}

bool refusedAs(const mervik::Result<mervik::Bytes>& opened, const mervik::Error& reason) {
  return !opened && mervik::is(opened.error(), reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const std::size_t idLength = std::min<std::size_t>(data[0] % 48, size - 1);
  const std::string id(reinterpret_cast<const char*>(data + 1), idLength);
  const mervik::ByteView content(data + 1 + idLength, size - 1 - idLength);

  // The raw input as a file: never opens (it was not sealed under this key, except by chance
  // no fuzzer finds), and the reason follows from its size and magic.
  const mervik::ByteView raw(data, size);
  const auto rawOpened = mervik::openAttachmentFile(cipher(), id, raw);
  check(!rawOpened);
  const bool rawShaped = mervik::validEncryptedAttachmentSize(static_cast<std::int64_t>(size)) &&
                         std::equal(mervik::kAttachmentMagic.begin(), mervik::kAttachmentMagic.end(), data);
  check(refusedAs(rawOpened, rawShaped ? mervik::errAttachmentDecrypt : mervik::errCorruptEncryptedCopy));

  mervik::Bytes sealed = mervik::sealAttachmentFile(cipher(), id, content);
  check(sealed.size() == content.size() + mervik::kEncryptedAttachmentOverhead);
  check(mervik::validEncryptedAttachmentSize(static_cast<std::int64_t>(sealed.size())));
  const auto opened = mervik::openAttachmentFile(cipher(), id, sealed);
  check(opened && mervik::ByteView(*opened).size() == content.size() &&
        std::equal(content.begin(), content.end(), opened->begin()));

  // Another identifier does not open it, nor does the file with any byte changed or cut short.
  check(refusedAs(mervik::openAttachmentFile(cipher(), id + "x", sealed), mervik::errAttachmentDecrypt));
  const std::size_t at = data[size - 1] % sealed.size();
  sealed[at] ^= 0x01;
  const auto altered = mervik::openAttachmentFile(cipher(), id, sealed);
  check(refusedAs(altered, at < mervik::kAttachmentMagic.size() ? mervik::errCorruptEncryptedCopy
                                                                 : mervik::errAttachmentDecrypt));
  sealed[at] ^= 0x01;
  sealed.pop_back();
  check(!mervik::openAttachmentFile(cipher(), id, sealed));
  return 0;
}
