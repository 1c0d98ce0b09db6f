#pragma once
// AttachmentCache: the local copies of one account's attachments on one server, kept in one
// directory. Media the web view streams (pictures, audio, video) is stored plain under the file's
// identifier, voice messages plain under identifier + ".mrvvoice", everything else encrypted
// under identifier + ".mrvenc" with a per-directory key that the platform protects. Every file
// is written through a ".transfer-" temporary and renamed into place, so a cache name never
// holds a partial file.
//
// Whole-directory operations (clearing, pruning, sign-out) are separated from per-file work by
// attachmentDirLock() (attachment_dir_lock.hpp); the per-file members here do not take it
// unless their comment says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/client/files/attachment_file_format.hpp"
#include "core/client/files/cache_cipher.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/environment.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

struct File;

// Fills `buffer` with the next bytes of a body; returns how many (0 = the end) or an error.
// The same shape as HttpBodyReader, so request and response bodies pass straight through.
using AttachmentReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;
// Platform::ProtectCacheKey: protects (true) or unprotects (false) the cache key.
using ProtectCacheKeyFn = std::function<Result<Bytes>(ByteView data, bool protect)>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// Voice copies and plain picture copies older than this are treated as gone and pruned.
inline constexpr std::chrono::seconds kChatAttachmentLifetime{2592000};
inline constexpr std::string_view kVoiceSuffix = ".mrvvoice";
inline constexpr std::string_view kEncryptedSuffix = ".mrvenc";
inline constexpr std::string_view kCacheKeyFile = ".attachment-key";
inline constexpr std::string_view kTransferPrefix = ".transfer-";

extern const Error errAttachmentSizeChanged;   // "Размер файла изменился во время передачи"
extern const Error errCorruptPlainCopy;        // "Повреждена локальная копия вложения"
extern const Error errCacheCipherKind;         // "Для кэша вложений требуется GCM со случайным nonce"
extern const Error errNoCacheEncryption;       // "Не настроено шифрование кэша вложений"
extern const Error errCorruptCacheKey;         // "Повреждён ключ кэша вложений"
extern const Error errAttachmentDirBusy;       // "Дождитесь завершения работы с вложениями и повторите очистку"
extern const Error errBadAttachmentId;         // "Некорректный файл"

// True when `id` is 24 hexadecimal characters (the form of a file identifier).
bool isAttachmentId(std::string_view id);

// base / "Mervik" / "attachments" / hex(SHA-256(serverUrl ‖ 0 ‖ account)), where base is
// `dataDir`, or the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) when it is
// empty. Fails only when no base folder can be found. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> attachmentDirectory(const std::string& dataDir, const std::string& serverUrl,
                                                                const std::string& account,
                                                                const EnvLookup& env = processEnvironment());

// Exactly `size` bytes of `reader` (at most size + 1 are read); errAttachmentSizeChanged when
// the body is shorter or longer, or `size` is negative or above kMaxCachedAttachmentSize.
[[nodiscard]] Result<Bytes> readAttachment(const AttachmentReader& reader, std::int64_t size);
// Copies exactly `size` bytes of `reader` into a new ".transfer-" file in `directory` (made with
// mode 0700 when missing), flushed to disk; the temporary's path. On any failure (wrong size
// included) the temporary is removed.
[[nodiscard]] Result<std::filesystem::path> stageFile(const std::filesystem::path& directory, const AttachmentReader& reader,
                                                      std::int64_t size);
// stageFile into the destination's folder, then renames the temporary over `destination`.
[[nodiscard]] Result<void> saveAttachmentFile(const std::filesystem::path& destination, const AttachmentReader& reader,
                                              std::int64_t size);
// Removes one cache file; a missing file is not an error.
[[nodiscard]] Result<void> removeCachedAttachment(const std::filesystem::path& path);
// True when `path` is a regular file of exactly `size` bytes.
bool cachedAttachmentSize(const std::filesystem::path& path, std::int64_t size);
// The media type of the first 512 bytes of the file at `path` (attachmentMediaType), or "" when
// it is not media or cannot be read.
std::string localFileType(const std::filesystem::path& path);

// The copy check for downloads, upload replies and device copies: the size must match; with a
// "sha256" only the digest is compared, otherwise images must pass the image rule and voice
// messages the voice rule.
bool validAttachmentCopy(ByteView bytes, const File& file);

// How a cache file stores its content.
enum class CachedForm { Plain, Voice, Encrypted };

// One cache file found by visitLocalAttachments.
struct LocalAttachment {
  std::filesystem::path path;
  std::string id;  // the identifier the name carries
  CachedForm form = CachedForm::Plain;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Calls `visitor` for every regular file of `directory` named identifier, identifier +
// ".mrvvoice" or identifier + ".mrvenc" (a missing directory has none; the key file and
// temporaries are skipped). Every entry is visited; the visitor's errors, except those wrapping
// errFileNotFound, are joined into the result.
[[nodiscard]] Result<void> visitLocalAttachments(const std::filesystem::path& directory,
                                                 const std::function<Result<void>(const LocalAttachment&)>& visitor);

// An open plain cache copy. Move-only; closes the file when destroyed.
class AttachmentFile {
 public:
  AttachmentFile(AttachmentFile&& other) noexcept = default;
  AttachmentFile& operator=(AttachmentFile&& other) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  std::int64_t size() const { return size_; }
  // True for a voice copy (".mrvvoice").
  bool voice() const { return voice_; }
  // The next bytes from the current position; 0 at the end.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // A reader over this file; valid while the file lives.
  AttachmentReader reader();
  // The open descriptor, for readers that stream the file themselves; the file is left
  // without one.
  UniqueFd takeDescriptor() && { return std::move(fd_); }

 private:
  friend class AttachmentCache;
  AttachmentFile(UniqueFd fd, std::filesystem::path path, std::int64_t size, bool voice)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size), voice_(voice) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  std::int64_t size_ = 0;
  bool voice_ = false;
};

// One attachment directory and its cipher. Thread-safe: members may be called concurrently
// (the cipher read from the key file is remembered under an internal mutex).
class AttachmentCache {
 public:
  // `cipher` is the platform's cache cipher (preferred when set), `protectKey` the platform's
  // key protection used for the key file otherwise; `now` is the clock of the expiry rule.
  AttachmentCache(std::filesystem::path directory, std::shared_ptr<const Aead> cipher, ProtectCacheKeyFn protectKey,
                  SystemClock now = [] { return std::chrono::system_clock::now(); });
  AttachmentCache(const AttachmentCache&) = delete;
  AttachmentCache& operator=(const AttachmentCache&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path plainPath(std::string_view id) const;
  std::filesystem::path voicePath(std::string_view id) const;
  std::filesystem::path encryptedPath(std::string_view id) const;

  // Stores `bytes` as the copy of `file`: a voice message plain as ".mrvvoice", anything else
  // through cacheAttachment.
  [[nodiscard]] Result<void> cacheFile(ByteView bytes, const File& file) const;
  // Stores media plain under `id`; seals anything else into ".mrvenc" and then removes a plain
  // copy of `id`, if any.
  [[nodiscard]] Result<void> cacheAttachment(std::string_view id, ByteView bytes) const;

  // The plain copy of `id` (voice copy first), or nullopt when there is none or it expired (a
  // voice copy, or a plain image, modified 30 days ago or earlier). Fails for a malformed
  // identifier or a copy that is not a regular file or cannot be opened.
  [[nodiscard]] Result<std::optional<AttachmentFile>> open(std::string_view id) const;
  bool hasPlainAttachment(std::string_view id) const;
  bool hasPlainAttachmentSize(std::string_view id, std::int64_t size) const;
  // True when `id` has an encrypted copy of a possible size.
  bool hasEncryptedAttachment(std::string_view id) const;

  // The decrypted content of the encrypted copy of `id` (errCorruptEncryptedCopy,
  // errAttachmentDecrypt, or the key's error).
  [[nodiscard]] Result<Bytes> readEncryptedAttachment(std::string_view id) const;
  // Writes the content of `id` (plain copy, else the decrypted one) to `destination`
  // atomically, holding attachmentDirLock() shared.
  [[nodiscard]] Result<void> saveCachedAttachment(std::string_view id, const std::filesystem::path& destination) const;

  // The cache cipher: the platform's (errCacheCipherKind unless it draws its own nonce and adds
  // 28 bytes), else the one of ".attachment-key" (errNoCacheEncryption without key protection).
  // A missing key file is created when `create` is true (two writers end up with one key), an
  // error otherwise; a key that does not unprotect to 32 bytes is errCorruptCacheKey.
  [[nodiscard]] Result<std::shared_ptr<const Aead>> cipherForCache(bool create) const;

  // A voice message kept under the bare identifier with exactly the file's size is renamed to
  // its ".mrvvoice" name, unless that already exists.
  [[nodiscard]] Result<void> migrateCachedVoice(const File& file) const;
  // migrateCachedAttachment for every regular file named by a bare identifier, holding
  // attachmentDirLock() shared; stops with ctx's error when it ends; the last error met.
  [[nodiscard]] Result<void> migrateAttachmentCache(const Context& ctx) const;
  // Encrypts a plain non-media copy of `id` of at most 100 MiB in place; media stays plain and
  // a missing copy is nothing to do.
  [[nodiscard]] Result<void> migrateCachedAttachment(std::string_view id) const;
  // Deletes voice copies and plain pictures modified 30 days or more before `now`; encrypted
  // files and plain audio or video stay. Only tries attachmentDirLock() exclusively:
  // errAttachmentDirBusy when it is held.
  [[nodiscard]] Result<void> pruneChatAttachmentCache(std::chrono::system_clock::time_point now) const;

 private:
  [[nodiscard]] Result<std::shared_ptr<const Aead>> keyFileCipher(bool create) const;
  [[nodiscard]] Result<void> writeCacheFile(const std::filesystem::path& target, ByteView bytes) const;

  const std::filesystem::path directory_;
  const std::shared_ptr<const Aead> platformCipher_;
  const ProtectCacheKeyFn protectKey_;
  const SystemClock now_;

  mutable std::mutex keyMu_;
  mutable std::shared_ptr<const Aead> keyCipher_;  // from the key file content below
  mutable Bytes keyStored_;
};

}  // namespace mervik
