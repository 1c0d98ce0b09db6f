// The Client's operations on the local attachment copies: their type for the page, saving one
// where the user chooses, the size of the account's copies and clearing them.

#include "core/client/files/local_attachments.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "core/attachment/names.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_copies.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "util/media_type.hpp"

namespace mervik {

const Error errLocalAttachmentsUnavailable("Локальные вложения аккаунта недоступны");

namespace {

const Error errNoLocalCopy("На этом устройстве нет копии файла");
const Error errNoSaveDialog("Диалог сохранения файла недоступен на этой платформе");
const Error errNoDestination("Не выбрано место для сохранения файла");
const Error errLocalSize("Не удалось определить размер локальных вложений");
const Error errClearFailed("Не удалось удалить все локальные вложения");

constexpr std::string_view kDefaultSaveName = "Вложение";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kLegacyAccount = "_legacy";

// toupper is only defined for values an unsigned char can hold, so each char is converted first; a
// non-ASCII byte of a UTF-8 name would otherwise arrive as a negative int where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Device names that open a device instead of a file wherever they appear, whatever extension
// follows ("NUL.txt") and with trailing spaces or dots ignored.
bool reservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts: "con .txt" gives "con ", the trailing space goes,
  // and "CON" matches. A name without a dot is taken whole.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  const std::string base = upper(stem);
  static constexpr std::array kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kNames, base) != kNames.end()) return true;
  // Exactly one digit may follow, so "LPT1" is reserved while the five-character "COM10" is not.
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

}  // namespace

// An unsuitable suggestion is replaced whole, not repaired: "report?.pdf" yields the default name,
// extension lost.
std::string defaultSaveName(std::string_view suggested) {
  // ValidName already refuses separators, drive colons, "." and "..".
  const bool safe = ValidName(suggested) && !reservedDeviceName(suggested) &&
                    suggested.find_first_of("<>|?*\"") == std::string_view::npos;
  return std::string(safe ? suggested : kDefaultSaveName);
}

// Expects mu_ to be held. The folder depends on the server's URL as well as the account, so the
// sources are tried in order: the live file session's own directory, the URL of the present
// connection, then the saved configuration. Any account but the active one is refused.
Result<std::filesystem::path> Client::localAttachmentDirectoryLocked(const std::string& account) {
  if (accounts_.locked() || account.empty() || account == kLegacyAccount || account != accounts_.store().Active) {
    return fail(errLocalAttachmentsUnavailable);
  }
  if (files_.live()) return files_.live()->directory();
  if (ws_) return attachmentDirectory(platform_.DataDir, signalConfig_.URL, account);
  if (!platform_.LoadConfig) return fail(errLocalAttachmentsUnavailable);
  auto config = platform_.LoadConfig();
  if (!config) return fail(config.error());
  return attachmentDirectory(platform_.DataDir, config->URL, account);
}

// Holds mu_ just for the lookup. The returned shared_ptr keeps the session object alive, so
// callers read files and wait for dialogs without blocking the client.
Result<std::shared_ptr<FileSession>> Client::readableAttachmentSession(const std::string& session) {
  std::lock_guard lock(mu_);
  return readableFilesLocked(session);
}

// An empty result means that there is no readable copy or session; a copy whose type cannot be
// told is reported as an octet stream.
std::string Client::LocalAttachmentType(const std::string& session, const std::string& id) {
  if (!isAttachmentId(id)) return {};
  auto files = readableAttachmentSession(session);
  if (!files) return {};
  const AttachmentCache& cache = (*files)->cache();
  if (auto plain = cache.open(id); plain && *plain) {
    std::array<std::uint8_t, kMediaSniffLength> head{};
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full. A read
    // error ends the loop as the end of the file does, and the type is judged from what has
    // arrived.
    while (filled < head.size()) {
      auto n = (*plain)->read(std::span<std::uint8_t>(head).subspan(filled));
      if (!n || *n == 0) break;
      filled += *n;
    }
    const std::string type = attachmentMediaType(ByteView(head.data(), filled));
    return type.empty() ? std::string(kOctetStream) : type;
  }
  // With just an encrypted copy there are no plain bytes to sniff, so the generic type is given.
  return cache.hasEncryptedAttachment(id) ? std::string(kOctetStream) : std::string();
}

Result<void> Client::SaveAttachment(const std::string& session, const std::string& id,
                                    const std::string& suggestedName) {
  auto files = readableAttachmentSession(session);
  if (!files) return fail(files.error());
  const AttachmentCache& cache = (*files)->cache();
  // Checked before the dialog opens, so that the user is not asked for a place when there is
  // nothing to save. The id's form is tested first and a malformed one never reaches the cache.
  if (!isAttachmentId(id) || !(cache.hasPlainAttachment(id) || cache.hasEncryptedAttachment(id))) {
    return fail(errNoLocalCopy);
  }
  if (!platform_.SaveFile) return fail(errNoSaveDialog);
  auto destination = platform_.SaveFile(defaultSaveName(suggestedName));
  if (!destination) return fail(destination.error());
  // An empty path from the dialog counts as a cancelled save, which is success and not an error.
  if (destination->empty()) return {};
  return cache.saveCachedAttachment(id, *destination);
}

Result<void> Client::ExportAttachment(const std::string& session, const std::string& id,
                                      const std::string& destination) {
  auto files = readableAttachmentSession(session);
  if (!files) return fail(files.error());
  const AttachmentCache& cache = (*files)->cache();
  if (!isAttachmentId(id) || !(cache.hasPlainAttachment(id) || cache.hasEncryptedAttachment(id))) {
    return fail(errNoLocalCopy);
  }
  // Here the caller supplies the path, so an empty one is an error, unlike in SaveAttachment.
  if (destination.empty()) return fail(errNoDestination);
  return cache.saveCachedAttachment(id, destination);
}

Result<std::int64_t> Client::LocalAttachmentSize(const std::string& account) {
  std::filesystem::path directory;
  {
    // mu_ covers only finding the folder; walking many files under it would hold up the rest of
    // the client.
    std::lock_guard lock(mu_);
    auto found = localAttachmentDirectoryLocked(account);
    if (!found) return fail(found.error());
    directory = std::move(*found);
  }
  std::shared_lock reading(attachmentDirLock());
  std::int64_t total = 0;
  auto visited = visitLocalAttachments(directory, [&total](const LocalAttachment& entry) -> Result<void> {
    total += entry.size;
    return {};
  });
  if (!visited) return fail(Error(errLocalSize.text(), visited.error()));
  return total;
}

Result<void> Client::ClearLocalAttachments(const std::string& account) {
  std::lock_guard lock(mu_);
  auto directory = localAttachmentDirectoryLocked(account);
  if (!directory) return fail(directory.error());
  // Tries the lock instead of waiting, because mu_ is held here: waiting for a long reader such as
  // LocalAttachmentSize would block every operation that needs mu_. The caller gets a busy error
  // and can try again.
  std::unique_lock clearing(attachmentDirLock(), std::try_to_lock);
  if (!clearing.owns_lock()) return fail(errAttachmentDirBusy);
  auto removed = visitLocalAttachments(*directory, [](const LocalAttachment& entry) {
    return removeCachedAttachment(entry.path);
  });
  // Runs before the failure check, since a clearing that failed part way may still have deleted
  // some files.
  if (files_.copies()) files_.copies()->resetLocalCopies();
  if (!removed) return fail(Error(errClearFailed.text(), removed.error()));
  return {};
}

}  // namespace mervik
