#pragma once
// Where a window process keeps the web view's data (cookies, caches, web storage). Two
// processes must never share one folder, so only the first window process (the holder of the
// first-window lock) uses the lasting folder; every other one gets a folder of its own that is
// removed when it ends.

#include <filesystem>

#include "platform/folders.hpp"
#include "platform/named_locks.hpp"
#include "util/result.hpp"

namespace mervik::shell {

// The name of the lock the first window process holds for its life.
inline constexpr const char* kFirstWindowLock = "first-window";

struct WebViewFolder {
  std::filesystem::path data;
  std::filesystem::path cache;
  // True for a per-process folder: removeWebViewFolder deletes it at exit.
  bool temporary = false;
};

// The first window process: <data>/Mervik/webview, or <data>/Palem/webview of the former
// product when only that one exists (so its stored web data survives the rename). Any other
// process: <cache>/Mervik/webview-<pid>. Nothing is created on disk.
WebViewFolder chooseWebViewFolder(const Folders& folders, bool first, long pid);

// Creates the folders (0700). A temporary folder left by a dead process of the same id is
// emptied first.
[[nodiscard]] Result<void> prepareWebViewFolder(const WebViewFolder& folder);

// Deletes a temporary folder with everything in it; a lasting folder is kept. Errors are
// logged, not returned: the process is ending.
void removeWebViewFolder(const WebViewFolder& folder);

}  // namespace mervik::shell
