/*
 * Keeps the update state shared by processes as one small JSON file and provides the durable file
 * replacement that the state and staged programs both use. Reading treats a missing file as an
 * empty state but reports a damaged one. Writing goes through writeUpdateFile, which fills a
 * temporary file, syncs it, renames it over the target and syncs the folder. Nothing here takes a
 * lock, so a caller that reads, changes and writes the state must hold the state lock throughout.
 */
#include "app/update/release_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/json/object.hpp>

#include "util/atomic_file.hpp"
#include "util/fault_points.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

const Error errInvalidReleaseState("invalid shared update state");

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The error number is passed in, so it is read from errno before any clean-up call can change it.
Error systemError(std::string_view what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " + std::error_code(err, std::generic_category()).message());
}

// A missing key gives an empty manifest; a malformed one is reported as damage to the whole state,
// not as a manifest error.
Result<ReleaseManifest> manifestMember(const json::object& object, std::string_view key) {
  const auto* member = findMemberFold(object, key);
  if (!member) return ReleaseManifest{};
  auto manifest = ReleaseManifest::fromJson(*member);
  if (!manifest) return fail(errInvalidReleaseState);
  return manifest;
}

}  // namespace

// Appends 18 decimal digits, one from each random byte: a byte of 137 gives '7'. The name is only
// unlikely to be taken, so the caller still has to create the file exclusively.
std::string randomUpdateName(std::string_view prefix) {
  std::string name(prefix);
  Bytes digits = randomBytes(18);
  for (auto b : digits) name += static_cast<char>('0' + b % 10);
  return name;
}

Result<ReleaseState> readReleaseState(const fs::path& file) {
  auto bytes = readFileLimited(file, kMaxReleaseStateBytes);
  if (!bytes) {
    // Before the first update there is no file yet, which is the normal empty state.
    if (is(bytes.error(), errFileNotFound)) return ReleaseState{};
    std::error_code ec;
    // readFileLimited refuses an oversized file with its own text; it is a damaged state here.
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > kMaxReleaseStateBytes) {
      return fail(errInvalidReleaseState);
    }
    return fail(bytes.error());
  }
  return parseReleaseState(asText(*bytes));
}

Result<ReleaseState> parseReleaseState(std::string_view text) {
  if (text.size() > kMaxReleaseStateBytes) return fail(errInvalidReleaseState);
  auto parsed = parseJson(text);
  if (!parsed) return fail(errInvalidReleaseState);
  if (parsed->is_null()) return ReleaseState{};
  const auto* object = parsed->if_object();
  if (!object) return fail(errInvalidReleaseState);
  ReleaseState state;
  auto ready = manifestMember(*object, "Ready");
  if (!ready) return fail(ready.error());
  auto installed = manifestMember(*object, "Installed");
  if (!installed) return fail(installed.error());
  state.Ready = std::move(*ready);
  state.Installed = std::move(*installed);
  if (const auto* restart = findMemberFold(*object, "Restart"); restart && !restart->is_null()) {
    if (!restart->is_string()) return fail(errInvalidReleaseState);
    state.Restart = std::string(restart->as_string());
  }
  return state;
}

// Replaces the whole file, so fields the caller did not carry over from the previous state are
// lost.
Result<void> writeReleaseState(const fs::path& file, const ReleaseState& state) {
  json::object object{{"Ready", state.Ready.toJson()}, {"Installed", state.Installed.toJson()}, {"Restart", state.Restart}};
  const std::string text = serializeJson(object);
  return writeUpdateFile(file, asBytes(text), 0644);
}

// A rename is an entry in the folder, and syncing the file alone does not make that entry survive
// a power loss.
Result<void> syncUpdateFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", folder, errno));
  if (injectedFault(FaultKind::File)) return fail(systemError("fsync", folder, EIO));
  // Some file systems cannot sync a folder (EINVAL); the rename is as durable as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(systemError("fsync", folder, errno));
  return {};
}

Result<void> writeUpdateFile(const fs::path& target, ByteView data, mode_t mode) {
  // A bare file name has an empty parent path, which open would refuse.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  UniqueFd fd;
  // Only a name already taken is retried, up to eight times; another error ends the write at once.
  // The temporary file lies in the target's folder because rename cannot cross file systems.
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    temp = folder / randomUpdateName(".mervik-update-");
    if (injectedFault(FaultKind::File)) return fail(systemError("create", temp, EIO));
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) return fail(systemError("create", temp, errno));
  }
  if (fd.get() < 0) return fail(systemError("create", temp, EEXIST));
  // Closes and deletes the temporary file; used only up to the rename, while the target still has
  // its old content.
  auto failWith = [&](Error err) -> Result<void> {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return fail(std::move(err));
  };
  // The umask must not take the executable bits off a staged program.
  if (::fchmod(fd.get(), mode) != 0) return failWith(systemError("chmod", temp, errno));
  while (!data.empty()) {
    if (injectedFault(FaultKind::File)) return failWith(systemError("write", temp, EIO));
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(systemError("write", temp, errno));
    }
    // A write may take only part of the data: if 4,096 of 10,000 bytes went out, the next round
    // starts with the remaining 5,904.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (injectedFault(FaultKind::File)) return failWith(systemError("fsync", temp, EIO));
  // Synced before the rename; otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return failWith(systemError("fsync", temp, errno));
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd.close() != 0) return failWith(systemError("close", temp, errno));
  if (injectedFault(FaultKind::File)) return failWith(systemError("rename", temp, EIO));
  if (::rename(temp.c_str(), target.c_str()) != 0) return failWith(systemError("rename", temp, errno));
  // An error from here comes after the rename: the target already has the new content, though the
  // caller sees a failure.
  return syncUpdateFolder(folder);
}

}  // namespace mervik
