/*
 * Keeps attachment copies in one directory, choosing the stored form from the content and turning
 * each form back into bytes. Writes converge on stageFile, which fills a synced temporary that is
 * then renamed onto its final name, or hard-linked in the case of the cache key. cacheAttachment
 * sniffs content and stores it as is or seals it with the cipher from cipherForCache; open finds
 * unsealed copies and readEncryptedAttachment the sealed ones. Saving and the directory-wide
 * migration share attachmentDirLock(), while pruning needs it exclusively.
 */
#include "core/client/files/attachment_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/attachment/file.hpp"
#include "core/client/data_folder.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "platform/file_io.hpp"
#include "util/fault_points.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/media_type.hpp"
#include "util/random.hpp"

namespace mervik {

const Error errAttachmentSizeChanged("Размер файла изменился во время передачи");
const Error errCorruptPlainCopy("Повреждена локальная копия вложения");
const Error errCacheCipherKind("Для кэша вложений требуется GCM со случайным nonce");
const Error errNoCacheEncryption("Не настроено шифрование кэша вложений");
const Error errCorruptCacheKey("Повреждён ключ кэша вложений");
const Error errAttachmentDirBusy("Дождитесь завершения работы с вложениями и повторите очистку");
const Error errBadAttachmentId("Некорректный файл");

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr std::size_t kMaxKeyFile = 64 * 1024;
constexpr std::string_view kFileTooLarge = "Максимальный размер файла — 100 МБ";

// Appends `next` to the errors met so far; the first one stays reachable through the chain.
void joinError(std::optional<Error>& all, const Error& next) {
  // Each step wraps the previous accumulation, so errors A, B and C end as three lines of text.
  // Later errors contribute only that text; the chain leads back to A.
  if (!all) {
    all = next;
    return;
  }
  all = Error(all->text() + "\n" + next.text(), *all);
}

// Opens an existing file for reading without following a final symbolic link and without
// blocking on a FIFO; nullopt when it does not exist.
Result<std::optional<UniqueFd>> openExisting(const fs::path& path) {
  UniqueFd file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file.valid()) {
    // ENOTDIR counts as missing too. A symbolic link in the last place fails with ELOOP under
    // O_NOFOLLOW and is therefore reported as an error, not as a missing file.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<UniqueFd>{};
    return fail(fileError("open", path, errno));
  }
  const int fd = file.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<UniqueFd>(std::move(file));
}

std::chrono::system_clock::time_point modifiedTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The boundary is inclusive: a copy modified exactly 2592000 seconds (30 days) before now has
// expired, one modified a second later has not.
bool oldEnoughToExpire(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
  return now - modified >= kChatAttachmentLifetime;
}

// Reads the head at explicit offsets because callers go on to read the same descriptor
// sequentially and need its position still at the start.
std::string mediaTypeOfFd(int fd) {
  std::array<std::uint8_t, kMediaSniffLength> head{};
  std::size_t filled = 0;
  while (filled < head.size()) {
    // Only what could be read counts; the sniff needs no error.
    auto n = readAt(fd, std::span<std::uint8_t>(head).subspan(filled), filled, {});
    if (!n || *n == 0) break;
    filled += *n;
  }
  return attachmentMediaType(ByteView(head.data(), filled));
}

bool isImageType(std::string_view type) { return type.starts_with("image/"); }

// Opens one candidate plain copy; nullopt when it is missing or expired (a voice copy, or a
// picture, modified kChatAttachmentLifetime or longer before `now`).
Result<std::optional<UniqueFd>> openCopy(const fs::path& path, bool voice, std::chrono::system_clock::time_point now) {
  auto file = openExisting(path);
  if (!file || !*file) return file;
  struct stat st{};
  if (::fstat((*file)->get(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errCorruptPlainCopy);
  // The age test comes first so that content is sniffed only for old copies. Old audio or video is
  // still returned. An expired copy is only hidden here; its removal is left to
  // pruneChatAttachmentCache.
  if (oldEnoughToExpire(modifiedTime(st), now) && (voice || isImageType(mediaTypeOfFd((*file)->get())))) {
    return std::optional<UniqueFd>{};
  }
  return file;
}

// The closure keeps a view, so the bytes must outlive the reader. Each call consumes the front of
// that view: 10 bytes read with a 4-byte buffer come back as 4, 4, 2 and then 0, the end mark.
AttachmentReader bytesReader(ByteView data) {
  return [data](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), data.size());
    std::copy_n(data.begin(), n, buffer.begin());
    data = data.subspan(n);
    return n;
  };
}

// readAttachment without the content limit, for files that are larger than their content.
Result<Bytes> readExactly(const AttachmentReader& reader, std::int64_t size) {
  if (size < 0) return fail(errAttachmentSizeChanged);
  const auto expected = static_cast<std::size_t>(size);
  Bytes body(expected + 513);
  std::size_t count = 0;
  // One byte more than expected is requested to notice a body that is too long. With size 10 the
  // limit is 11: a 12-byte body stops at 11 and a 7-byte body at 7, and both differ from 10 and
  // fail.
  while (count < expected + 1) {
    auto n = reader(std::span<std::uint8_t>(body).subspan(count, expected + 1 - count));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > expected + 1 - count) return fail(errAttachmentSizeChanged);
    count += *n;
  }
  if (count != expected) return fail(errAttachmentSizeChanged);
  body.resize(count);
  return body;
}

struct FileStat {
  bool exists = false;
  bool regular = false;
  std::int64_t size = 0;
};

FileStat lstatFile(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

// Besides the form, this guards path building: hexadecimal digits contain no slash or dot, so an
// accepted identifier names an entry directly inside the directory.
bool isAttachmentId(std::string_view id) {
  return id.size() == 24 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<fs::path> attachmentDirectory(const std::string& dataDir, const std::string& serverUrl,
                                     const std::string& account, const EnvLookup& env) {
  auto base = clientDataFolder(dataDir, env);
  if (!base) return fail(base.error());
  std::string material = serverUrl;
  // The zero byte separates the two parts; without it the pairs "ab", "c" and "a", "bc" would hash
  // alike and share one folder.
  material.push_back('\0');
  material += account;
  return *base / "attachments" / hexEncode(sha256(asBytes(material)));
}

Result<Bytes> readAttachment(const AttachmentReader& reader, std::int64_t size) {
  // The bound is checked before readExactly allocates a buffer of the declared size.
  if (size < 0 || size > kMaxCachedAttachmentSize) return fail(errAttachmentSizeChanged);
  return readExactly(reader, size);
}

Result<fs::path> stageFile(const fs::path& directory, const AttachmentReader& reader, std::int64_t size) {
  if (size < 0) return fail(errAttachmentSizeChanged);
  if (auto made = makeDirectory(directory); !made) return fail(made.error());
  // Created beside its later name, so that a rename or link stays within one file system.
  auto temporary = createTemporary(directory, kTransferPrefix);
  if (!temporary) return fail(temporary.error());
  auto& [fd, path] = *temporary;
  auto copy = [&, &fd = fd, &path = path]() -> Result<void> {
    const auto limit = static_cast<std::uint64_t>(size) + 1;
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    std::uint64_t count = 0;
    while (count < limit) {
      // For a size of 100000 the limit is 100001, so the first request asks for 65536 bytes and
      // the next for at most 34465. The spare byte exposes a body that goes on past its size.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - count));
      auto n = reader(std::span<std::uint8_t>(buffer.data(), want));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (*n > want) return fail(errAttachmentSizeChanged);
      if (auto written = writeAll(fd.get(), ByteView(buffer.data(), *n), path); !written) return written;
      count += *n;
    }
    if (count != static_cast<std::uint64_t>(size)) return fail(errAttachmentSizeChanged);
    // Syncing before the rename keeps the final name from appearing ahead of its data after a
    // crash. The result of closing matters because some file systems report write errors only
    // then.
    if (auto synced = syncFile(fd.get(), path); !synced) return synced;
    return closeFile(fd, path);
  };
  if (auto copied = copy(); !copied) {
    fd.reset();
    ::unlink(path.c_str());
    return fail(copied.error());
  }
  return path;
}

Result<void> saveAttachmentFile(const fs::path& destination, const AttachmentReader& reader, std::int64_t size) {
  auto staged = stageFile(destination.parent_path(), reader, size);
  if (!staged) return fail(staged.error());
  const bool injected = injectedFault(FaultKind::File);
  if (injected || ::rename(staged->c_str(), destination.c_str()) != 0) {
    // The code is taken before unlink runs, since that call may overwrite errno.
    const int code = injected ? EIO : errno;
    ::unlink(staged->c_str());
    return fail(fileError("rename", destination, code));
  }
  return {};
}

Result<void> removeCachedAttachment(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", path, errno));
  return {};
}

bool cachedAttachmentSize(const fs::path& path, std::int64_t size) {
  const FileStat st = lstatFile(path);
  return st.regular && st.size == size;
}

std::string localFileType(const fs::path& path) {
  auto file = openExisting(path);
  // Failures and non-media look the same to callers, so pruning keeps an old plain file that it
  // cannot read.
  if (!file || !*file) return {};
  struct stat st{};
  if (::fstat((*file)->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return mediaTypeOfFd((*file)->get());
}

Result<void> visitLocalAttachments(const fs::path& directory,
                                   const std::function<Result<void>(const LocalAttachment&)>& visitor) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(fileError("list", directory, ec.value()));
  }
  std::optional<Error> errors;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view id = name;
    CachedForm form = CachedForm::Plain;
    // Suffixes are stripped from the outside in. A name ending in ".mrvvoice.mrvenc" loses both
    // and is reported as Encrypted, because the voice suffix changes the form only while it is
    // still Plain.
    if (id.ends_with(kEncryptedSuffix)) {
      id.remove_suffix(kEncryptedSuffix.size());
      form = CachedForm::Encrypted;
    }
    if (id.ends_with(kVoiceSuffix)) {
      id.remove_suffix(kVoiceSuffix.size());
      if (form == CachedForm::Plain) form = CachedForm::Voice;
    }
    if (!isAttachmentId(id)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    LocalAttachment entry{it->path(), std::string(id), form, static_cast<std::int64_t>(st.st_size), modifiedTime(st)};
    if (auto visited = visitor(entry); !visited && !is(visited.error(), errFileNotFound)) {
      joinError(errors, visited.error());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes normally and
  // the cause has to be picked up from ec here.
  if (ec) joinError(errors, fileError("list", directory, ec.value()));
  if (errors) return fail(*errors);
  return {};
}

// --- AttachmentFile ---

Result<std::size_t> AttachmentFile::read(std::span<std::uint8_t> buffer) { return readSome(fd_.get(), buffer, path_); }

AttachmentReader AttachmentFile::reader() {
  // The closure holds the address of this object, not the descriptor. Moving the AttachmentFile
  // while a reader is in use would leave that reader on the moved-from object.
  return [this](std::span<std::uint8_t> buffer) { return read(buffer); };
}

// --- AttachmentCache ---

AttachmentCache::AttachmentCache(fs::path directory, std::shared_ptr<const Aead> cipher, ProtectCacheKeyFn protectKey,
                                 SystemClock now)
    : directory_(std::move(directory)),
      platformCipher_(std::move(cipher)),
      protectKey_(std::move(protectKey)),
      now_(now ? std::move(now) : SystemClock([] { return std::chrono::system_clock::now(); })) {}

// None of the three path builders checks id, which becomes part of a file name unchanged; the
// members taking an identifier call isAttachmentId before using them.
fs::path AttachmentCache::plainPath(std::string_view id) const { return directory_ / std::string(id); }
fs::path AttachmentCache::voicePath(std::string_view id) const {
  return directory_ / (std::string(id) + std::string(kVoiceSuffix));
}
fs::path AttachmentCache::encryptedPath(std::string_view id) const {
  return directory_ / (std::string(id) + std::string(kEncryptedSuffix));
}

Result<void> AttachmentCache::writeCacheFile(const fs::path& target, ByteView bytes) const {
  return saveAttachmentFile(target, bytesReader(bytes), static_cast<std::int64_t>(bytes.size()));
}

Result<void> AttachmentCache::cacheFile(ByteView bytes, const File& file) const {
  if (!isAttachmentId(file.ID)) return fail(errBadAttachmentId);
  if (file.Kind == kKindVoice) return writeCacheFile(voicePath(file.ID), bytes);
  return cacheAttachment(file.ID, bytes);
}

Result<void> AttachmentCache::cacheAttachment(std::string_view id, ByteView bytes) const {
  if (!isAttachmentId(id)) return fail(errBadAttachmentId);
  if (bytes.size() > static_cast<std::size_t>(kMaxCachedAttachmentSize)) return fail(std::string(kFileTooLarge));
  if (!attachmentMediaType(bytes).empty()) return writeCacheFile(plainPath(id), bytes);
  auto cipher = cipherForCache(true);
  if (!cipher) return fail(cipher.error());
  const Bytes sealed = sealAttachmentFile(**cipher, id, bytes);
  // The sealed copy is in place before the plain one goes. If the write fails the plain copy is
  // untouched, and if the removal fails both exist and open can still find the plain one.
  if (auto written = writeCacheFile(encryptedPath(id), sealed); !written) return written;
  return removeCachedAttachment(plainPath(id));
}

Result<std::optional<AttachmentFile>> AttachmentCache::open(std::string_view id) const {
  if (!isAttachmentId(id)) return fail(errBadAttachmentId);
  const auto now = now_();
  for (const bool voice : {true, false}) {
    const fs::path path = voice ? voicePath(id) : plainPath(id);
    auto opened = openCopy(path, voice, now);
    // A missing or expired voice copy leads on to the plain name, whereas an error on the voice
    // copy ends the lookup without trying the plain one.
    if (!opened) return fail(opened.error());
    if (!*opened) continue;
    struct stat st{};
    if (::fstat((*opened)->get(), &st) != 0) return fail(fileError("stat", path, errno));
    return std::optional<AttachmentFile>(
        AttachmentFile(std::move(**opened), path, static_cast<std::int64_t>(st.st_size), voice));
  }
  return std::optional<AttachmentFile>{};
}

bool AttachmentCache::hasPlainAttachment(std::string_view id) const {
  auto file = open(id);
  return file && file->has_value();
}

bool AttachmentCache::hasPlainAttachmentSize(std::string_view id, std::int64_t size) const {
  auto file = open(id);
  return file && file->has_value() && (*file)->size() == size;
}

bool AttachmentCache::hasEncryptedAttachment(std::string_view id) const {
  return isAttachmentId(id) && lstatFile(encryptedPath(id)).regular;
}

Result<Bytes> AttachmentCache::readEncryptedAttachment(std::string_view id) const {
  if (!isAttachmentId(id)) return fail(errBadAttachmentId);
  const fs::path path = encryptedPath(id);
  auto opened = openExisting(path);
  if (!opened) return fail(opened.error());
  // A missing file carries the same text as a damaged one but has errFileNotFound as its cause, so
  // callers can tell the cases apart with is().
  if (!*opened) return fail(Error(errCorruptEncryptedCopy.text(), errFileNotFound));
  const int fd = (*opened)->get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || !validEncryptedAttachmentSize(static_cast<std::int64_t>(st.st_size))) {
    return fail(errCorruptEncryptedCopy);
  }
  // The file is 46 bytes longer than its content, so the content limit does not apply here.
  auto data = readExactly([&](std::span<std::uint8_t> buffer) { return readSome(fd, buffer, path); },
                          static_cast<std::int64_t>(st.st_size));
  if (!data) return fail(data.error());
  if (!std::equal(kAttachmentMagic.begin(), kAttachmentMagic.end(), data->begin())) return fail(errCorruptEncryptedCopy);
  // No key is created on this path: a new random key could not open a file sealed earlier, so a
  // missing key must surface as an error.
  auto cipher = cipherForCache(false);
  if (!cipher) return fail(cipher.error());
  return openAttachmentFile(**cipher, id, *data);
}

Result<void> AttachmentCache::saveCachedAttachment(std::string_view id, const fs::path& destination) const {
  // Held from the lookup to the final rename, so pruning cannot start and delete the source while
  // it is being copied.
  std::shared_lock lock(attachmentDirLock());
  auto plain = open(id);
  if (!plain) return fail(plain.error());
  if (*plain) {
    AttachmentFile& file = **plain;
    if (file.size() > kMaxCachedAttachmentSize) return fail(errCorruptPlainCopy);
    return saveAttachmentFile(destination, file.reader(), file.size());
  }
  auto content = readEncryptedAttachment(id);
  if (!content) return fail(content.error());
  return writeCacheFile(destination, *content);
}

Result<std::shared_ptr<const Aead>> AttachmentCache::cipherForCache(bool create) const {
  if (platformCipher_) {
    // A nonce size of 0 means the cipher expects no nonce from its caller. The overhead must be
    // fixed because the expected length of a sealed file is worked out from the content size.
    if (platformCipher_->nonceSize() != 0 || platformCipher_->overhead() != kCacheCipherOverhead) {
      return fail(errCacheCipherKind);
    }
    return platformCipher_;
  }
  if (!protectKey_) return fail(errNoCacheEncryption);
  return keyFileCipher(create);
}

Result<std::shared_ptr<const Aead>> AttachmentCache::keyFileCipher(bool create) const {
  // Held through creation, reading and unprotecting, so threads sharing this object see keyCipher_
  // and keyStored_ change together. Writers in other objects or processes are handled by the link
  // below.
  std::lock_guard lock(keyMu_);
  const fs::path keyPath = directory_ / std::string(kCacheKeyFile);
  struct stat st{};
  if (::lstat(keyPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fileError("stat", keyPath, errno));
    if (!create) return fail(Error(errAttachmentDecrypt.text(), errFileNotFound));
    Bytes key = randomBytes(AesGcm::kKeySize);
    auto stored = protectKey_(key, true);
    // The raw key is wiped before the result is looked at, so it is cleared on the failure path as
    // well.
    wipe(key);
    if (!stored) return fail(stored.error());
    auto staged = stageFile(directory_, bytesReader(*stored), static_cast<std::int64_t>(stored->size()));
    if (!staged) return fail(staged.error());
    // A hard link never replaces an existing name: when another writer got there first, its
    // key wins and both use it.
    const int linked = ::link(staged->c_str(), keyPath.c_str());
    // Saved before unlink, which may change errno. After a successful link the content stays
    // reachable under the key's name although the temporary name goes.
    const int code = errno;
    ::unlink(staged->c_str());
    if (linked != 0 && code != EEXIST) return fail(fileError("link", keyPath, code));
  }
  // Even after creating a key the file is read back, because EEXIST means another writer's key won
  // and the stored one must be used.
  auto stored = readFileLimited(keyPath, kMaxKeyFile);
  if (!stored) return fail(stored.error());
  // The file is read every time (it may have been replaced, and a new file can reuse the old
  // inode); only unprotecting it again is saved when its content is unchanged.
  if (keyCipher_ && *stored == keyStored_) return keyCipher_;
  auto key = protectKey_(*stored, false);
  if (!key) return fail(key.error());
  if (key->size() != AesGcm::kKeySize) {
    wipe(*key);
    return fail(errCorruptCacheKey);
  }
  auto cipher = streamingAesGcm(*key);
  wipe(*key);
  if (!cipher) return fail(cipher.error());
  // Both fields are replaced only after every step succeeded, so a failure leaves the earlier pair
  // intact and still matching.
  keyCipher_ = std::move(*cipher);
  keyStored_ = std::move(*stored);
  return keyCipher_;
}

Result<void> AttachmentCache::migrateCachedVoice(const File& file) const {
  if (!isAttachmentId(file.ID)) return fail(errBadAttachmentId);
  const fs::path voice = voicePath(file.ID);
  // Anything under the voice name blocks the move, even something that is not a regular file,
  // because rename would silently replace an existing file.
  if (lstatFile(voice).exists) return {};
  const fs::path plain = plainPath(file.ID);
  if (!cachedAttachmentSize(plain, file.Size)) return {};
  // ENOENT means the plain copy disappeared after the size check, for instance through a
  // concurrent call that already renamed it, so nothing is left to do.
  if (::rename(plain.c_str(), voice.c_str()) != 0 && errno != ENOENT) return fail(fileError("rename", plain, errno));
  return {};
}

Result<void> AttachmentCache::migrateAttachmentCache(const Context& ctx) const {
  std::shared_lock lock(attachmentDirLock());
  std::error_code ec;
  fs::directory_iterator it(directory_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(fileError("list", directory_, ec.value()));
  }
  std::optional<Error> last;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto stop = ctx.err()) return fail(*stop);
    const std::string name = it->path().filename().string();
    if (!isAttachmentId(name) || !lstatFile(it->path()).regular) continue;
    // A file that fails does not stop the rest. Only the latest error is kept, unlike the joined
    // errors of visitLocalAttachments.
    if (auto migrated = migrateCachedAttachment(name); !migrated) last = migrated.error();
  }
  if (ec) last = fileError("list", directory_, ec.value());
  if (last) return fail(*last);
  return {};
}

Result<void> AttachmentCache::migrateCachedAttachment(std::string_view id) const {
  if (!isAttachmentId(id)) return fail(errBadAttachmentId);
  const fs::path path = plainPath(id);
  auto opened = openCopy(path, false, now_());
  if (!opened) return fail(opened.error());
  if (!*opened) return {};
  UniqueFd owner = std::move(**opened);
  const int fd = owner.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(fileError("stat", path, errno));
  if (st.st_size > kMaxCachedAttachmentSize || !mediaTypeOfFd(fd).empty()) return {};
  auto content = readAttachment([&](std::span<std::uint8_t> buffer) { return readSome(fd, buffer, path); },
                                static_cast<std::int64_t>(st.st_size));
  if (!content) return fail(content.error());
  // The descriptor is no longer needed once the content is in memory, and cacheAttachment removes
  // this plain file after sealing.
  owner.reset();
  return cacheAttachment(id, *content);
}

Result<void> AttachmentCache::pruneChatAttachmentCache(std::chrono::system_clock::time_point now) const {
  // Trying instead of waiting keeps the caller from blocking behind a long transfer that holds the
  // lock shared.
  std::unique_lock lock(attachmentDirLock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(errAttachmentDirBusy);
  return visitLocalAttachments(directory_, [&](const LocalAttachment& entry) -> Result<void> {
    // The cheap tests on form and age come first, because localFileType has to open and read the
    // file.
    if (entry.form == CachedForm::Encrypted || !oldEnoughToExpire(entry.modified, now)) return {};
    if (entry.form == CachedForm::Voice || isImageType(localFileType(entry.path))) {
      return removeCachedAttachment(entry.path);
    }
    return {};
  });
}

}  // namespace mervik
