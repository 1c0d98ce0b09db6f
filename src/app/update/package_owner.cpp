#include "app/update/package_owner.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace mervik {

namespace fs = std::filesystem;

namespace {

bool listsFile(const fs::path& list, const fs::path& file) {
  std::ifstream in(list);
  const std::string name = "/" + file.filename().string();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.ends_with(name)) continue;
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
