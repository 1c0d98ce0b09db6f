#include "app/update/package_owner.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace mervik {

namespace fs = std::filesystem;

namespace {

// A package list is read whole and searched for the file name at line ends: a desktop has a
// thousand lists and some 10 MB of them, read at every start.
bool listsFile(const fs::path& list, const fs::path& file) {
  std::ifstream in(list, std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string text = std::move(whole).str();
  text += '\n';
  const std::string tail = "/" + file.filename().string() + "\n";
  for (std::size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    const std::size_t start = text.rfind('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = text.substr(from, at + tail.size() - 1 - from);
    if (line == file.string()) return true;
    std::error_code ec;
    const fs::path resolved = fs::canonical(line, ec);
    if (!ec && resolved == file) return true;
  }
  return false;
}

}  // namespace

Result<bool> ownedByPackage(const fs::path& file, const fs::path& infoFolder) {
  std::error_code ec;
  if (!fs::exists(infoFolder, ec)) return false;
  fs::directory_iterator it(infoFolder, ec);
  if (ec) return fail("reading the package lists in " + infoFolder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("reading the package lists in " + infoFolder.string() + ": " + ec.message());
    if (it->path().extension() != ".list") continue;
    if (listsFile(it->path(), file)) return true;
  }
  return false;
}

}  // namespace mervik
