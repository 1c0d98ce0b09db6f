// pack_module ARCHIVE NAME=FILE...: writes the ZIP archive of the module with each FILE stored
// under its bare NAME, in the order given, deflated, with a fixed time and Unix mode and no
// extra fields, so that the same inputs give the same bytes. The archive is written beside its
// final name and renamed into place only when complete.

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pack_module ARCHIVE NAME=FILE...\n");
    return 2;
  }
  // ZIP keeps local (DOS) times: with the zone fixed the bytes do not depend on the machine's.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string archive = argv[1];
  const std::string partial = archive + ".tmp";
  std::filesystem::remove(partial);
  int code = 0;
  zip_t* z = zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!z) {
    std::fprintf(stderr, "pack_module: cannot create %s (libzip error %d)\n", partial.c_str(), code);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "pack_module: expected NAME=FILE, got %s\n", pair.c_str());
      zip_discard(z);
      return 2;
    }
    const std::string name = pair.substr(0, eq), file = pair.substr(eq + 1);
    struct stat st {};
    zip_source_t* source = ::stat(file.c_str(), &st) == 0 ? zip_source_file(z, file.c_str(), 0, -1) : nullptr;
    const zip_int64_t index = source ? zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      std::fprintf(stderr, "pack_module: cannot add %s: %s\n", file.c_str(), zip_strerror(z));
      if (source) zip_source_free(source);
      zip_discard(z);
      return 1;
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    const zip_uint32_t mode = S_IFREG | ((st.st_mode & S_IXUSR) ? 0755 : 0644);
    zip_set_file_compression(z, entry, ZIP_CM_DEFLATE, 9);
    zip_file_set_external_attributes(z, entry, 0, ZIP_OPSYS_UNIX, mode << 16);
    zip_file_set_mtime(z, entry, 1'577'836'800, 0);  // 2020-01-01 00:00:00 UTC
  }
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "pack_module: writing %s failed: %s\n", partial.c_str(), zip_strerror(z));
    zip_discard(z);
    return 1;
  }
  std::error_code ec;
  std::filesystem::rename(partial, archive, ec);
  if (ec) {
    std::fprintf(stderr, "pack_module: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
