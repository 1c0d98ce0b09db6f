/*
 * Reads and writes the one desktop entry that starts the program with the session. Reading parses
 * the file into keys, splits the Exec command into arguments and derives both settings from them;
 * writing builds the entry around a freshly quoted command, or deletes the file. No state is kept
 * between calls, so the file alone decides what readAutostart answers.
 */
#include "app/autostart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/desktop_entry.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"

namespace mervik {

namespace {

namespace fs = std::filesystem;

// An autostart entry is a few lines; anything far larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// An absent key is not false: an entry without X-GNOME-Autostart-enabled stays on.
bool isFalse(const std::map<std::string, std::string>& keys, const std::string& key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "false";
}

bool isTrue(const std::map<std::string, std::string>& keys, const std::string& key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "true";
}

// The flag counts only in its exact place: `mervik --autostart-in-tray` gives true, while the same
// flag among three arguments gives false.
bool startsInTray(const std::vector<std::string>& args) {
  if (args.size() == 2) return args[1] == kAutostartInTray;
  return args.size() == 5 && args[1] == "--restart-update-window" && args[4] == kAutostartInTray;
}

}  // namespace

fs::path autostartEntryPath(const fs::path& config) { return config / "autostart" / "mervik.desktop"; }

Result<AutostartSettings> readAutostart(const fs::path& config) {
  auto bytes = readFileLimited(autostartEntryPath(config), kMaxEntryBytes);
  if (!bytes) {
    // A missing entry is the ordinary off state; other read failures are reported, so they cannot
    // pass for a disabled autostart.
    if (is(bytes.error(), errFileNotFound)) return AutostartSettings{};
    return fail(Error("Не удалось прочитать настройки автозапуска: " + bytes.error().text(), bytes.error()));
  }
  const auto keys = desktopEntryKeys(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  auto exec = keys.find("Exec");
  if (exec == keys.end() || isTrue(keys, "Hidden") || isFalse(keys, "X-GNOME-Autostart-enabled")) {
    return AutostartSettings{};
  }
  auto args = execArguments(exec->second);
  if (!args) return fail(Error("Не удалось прочитать команду автозапуска: " + args.error().text(), args.error()));
  // An Exec that is empty or holds nothing but a lone field code such as %U leaves no arguments
  // and reads as off.
  return AutostartSettings{.enabled = !args->empty(), .inTray = startsInTray(*args)};
}

Result<void> writeAutostart(const fs::path& config, const fs::path& executable, bool enabled, bool inTray) {
  const fs::path entry = autostartEntryPath(config);
  if (!enabled) {
    if (std::remove(entry.c_str()) != 0 && errno != ENOENT) {
      return fail(Error("Не удалось отключить автозапуск: " + fileError("remove", entry, errno).text()));
    }
    return {};
  }
  // Checked only after the disabling branch, so autostart can be switched off even when the
  // executable's path is unknown.
  if (executable.empty() || !executable.is_absolute()) {
    return fail(Error("Не удалось определить путь к Mervik: no absolute path of the running program"));
  }
  std::vector<std::string> args{executable.string()};
  if (inTray) args.emplace_back(kAutostartInTray);
  // The command is built before the disk is touched, so a path that cannot be encoded leaves an
  // existing entry as it was.
  auto exec = execLine(args);
  if (!exec) return fail(Error("Не удалось настроить автозапуск: " + exec.error().text(), exec.error()));
  const std::string text = "[Desktop Entry]\nType=Application\nName=Mervik\nExec=" + *exec +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  auto folder = makeDirectory(entry.parent_path());
  if (!folder) return fail(Error("Не удалось настроить автозапуск: " + folder.error().text(), folder.error()));
  using fs::perms;
  auto written = writeFileAtomic(entry, toBytes(text), perms::owner_read | perms::owner_write | perms::group_read |
                                                           perms::others_read);
  if (!written) return fail(Error("Не удалось настроить автозапуск: " + written.error().text(), written.error()));
  return {};
}

}  // namespace mervik
