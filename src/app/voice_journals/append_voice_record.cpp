#include "app/voice_journals/append_voice_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/file_io.hpp"
#include "util/json.hpp"

namespace mervik::journals {

namespace {

// One lock for both files: appends of this process never interleave or race a rotation.
std::mutex& journalFilesLock() {
  static std::mutex lock;
  return lock;
}

Result<void> rotateWhenFull(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(fileError("stat", file, errno));
  }
  if (static_cast<std::uintmax_t>(info.st_size) <= kJournalRotateAbove) return {};
  std::filesystem::path previous = file;
  previous += ".1";
  if (::rename(file.c_str(), previous.c_str()) != 0) return fail(fileError("rename", file, errno));
  return {};
}

}  // namespace

std::filesystem::path voiceLogsFolder(const std::filesystem::path& config) { return config / "Mervik" / "logs"; }

Result<void> appendVoiceRecord(const ConfigFolder& config, std::string_view fileName,
                               const boost::json::object& record) {
  std::string line = serializeJson(record);
  line += '\n';

  std::lock_guard lock(journalFilesLock());
  auto configFolder = config();
  if (!configFolder) return fail(configFolder.error());
  // Both levels are made here, so "Mervik" is owner-only too when the journal creates it.
  if (auto made = makeDirectory(*configFolder / "Mervik"); !made) return fail(made.error());
  const auto folder = voiceLogsFolder(*configFolder);
  if (auto made = makeDirectory(folder); !made) return fail(made.error());

  const auto file = folder / fileName;
  if (auto rotated = rotateWhenFull(file); !rotated) return fail(rotated.error());

  UniqueFd fd = openFile(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.valid()) return fail(fileError("open", file, errno));
  // One write per line: with O_APPEND, lines of other processes land before or after it.
  auto written = writeAll(fd.get(), asBytes(line), file);
  auto closed = closeFile(fd, file);
  if (!written && !closed) return fail(Error(written.error().text() + "; " + closed.error().text(), written.error()));
  if (!written) return fail(written.error());
  if (!closed) return fail(closed.error());
  return {};
}

}  // namespace mervik::journals
