/*
 * Picks, creates and deletes the web view's storage folder; one WebViewFolder value goes through
 * all three steps, and its temporary flag decides whether the contents are wiped before use and
 * afterwards.
 */
#include "shell/gtk/webview_folder.hpp"

#include <system_error>

#include "util/log.hpp"

namespace mervik::shell {

namespace fs = std::filesystem;

WebViewFolder chooseWebViewFolder(const Folders& folders, bool first, long pid) {
  WebViewFolder out;
  fs::path root;
  if (first) {
    root = folders.data() / "Mervik" / "webview";
    const fs::path former = folders.data() / "Palem" / "webview";
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the new path counts as
    // existing and rules out the former folder.
    if (!fs::exists(fs::symlink_status(root, ec)) && fs::is_directory(former, ec)) root = former;
  } else {
    root = folders.cache() / "Mervik" / ("webview-" + std::to_string(pid));
    out.temporary = true;
  }
  out.data = root;
  // Lies inside data, so removing data removes both.
  out.cache = root / "cache";
  return out;
}

Result<void> prepareWebViewFolder(const WebViewFolder& folder) {
  std::error_code ec;
  if (folder.temporary) fs::remove_all(folder.data, ec);
  for (const auto& path : {folder.data, folder.cache}) {
    fs::create_directories(path, ec);
    if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
    if (ec) return fail("cannot prepare the web view folder " + path.string() + ": " + ec.message());
  }
  return {};
}

void removeWebViewFolder(const WebViewFolder& folder) {
  if (!folder.temporary) return;
  std::error_code ec;
  fs::remove_all(folder.data, ec);
  if (ec) logf("Mervik: cannot remove the web view folder %s: %s", folder.data.c_str(), ec.message().c_str());
}

}  // namespace mervik::shell
