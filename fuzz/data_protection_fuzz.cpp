// Protected blobs and the key file behind them on any bytes: a blob that is damaged, cut short
// or foreign never opens (and never to other bytes), one that is sound opens to what was sealed,
// and a key file of any content is either used or refused, never misread.
//
// The first input byte picks the mode: 0 writes the rest as the key file of a fresh store and
// seals and opens through it; otherwise the rest is opened as a blob, sealed as plain bytes and
// opened again with one byte (picked by the first input byte) changed.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/linux/data_protection.hpp"
#include "util/error.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The scratch folder goes when the fuzzer ends normally (a crash leaves it for a look).
struct RemovedAtExit {
  std::filesystem::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Memory-backed when the system has it: the target writes files on every input.
std::filesystem::path scratch() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (scratch() / "mervik-dp-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    static const RemovedAtExit cleanup{pattern};
    return std::filesystem::path(pattern);
  }();
  return made;
}

mervik::LinuxDataProtectionOptions options(const std::filesystem::path& keyFile) {
  mervik::LinuxDataProtectionOptions o;
  o.keyFile = keyFile;
  o.useKeyring = false;
  return o;
}

mervik::DataProtection& fixedStore() {
  static const std::unique_ptr<mervik::DataProtection> store =
      mervik::linuxDataProtection(options(folder() / "fixed" / ".user-key"));
  return *store;
}

bool same(const mervik::Bytes& a, mervik::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const mervik::ByteView rest(data + 1, size - 1);

  if (data[0] == 0) {
    const auto keyFile = folder() / "own" / ".user-key";
    std::filesystem::create_directories(keyFile.parent_path());
    {
      std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
    }
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto store = mervik::linuxDataProtection(options(keyFile));
    const mervik::Bytes plain = {'k', 'e', 'y'};
    auto sealed = store->protect(plain);
    if (sealed) {
      auto opened = store->unprotect(*sealed);
      check(opened && same(*opened, plain));
      // A blob of another key is foreign here.
      check(!fixedStore().unprotect(*sealed));
    }
    std::filesystem::remove(keyFile);
    return 0;
  }

  auto raw = fixedStore().unprotect(rest);
  if (raw) {
    // Only a blob this store sealed opens; sealing its bytes again opens to the same bytes.
    auto again = fixedStore().protect(*raw);
    check(again.has_value());
    auto reopened = fixedStore().unprotect(*again);
    check(reopened && *reopened == *raw);
  } else {
    check(mervik::is(raw.error(), mervik::errProtectedDataInvalid) || !raw.error().text().empty());
  }

  auto sealed = fixedStore().protect(rest);
  check(sealed.has_value());
  auto opened = fixedStore().unprotect(*sealed);
  check(opened && same(*opened, rest));
  const std::size_t at = data[0] % sealed->size();
  (*sealed)[at] ^= 0x20;
  check(!fixedStore().unprotect(*sealed));
  (*sealed)[at] ^= 0x20;
  sealed->pop_back();
  check(!fixedStore().unprotect(*sealed));
  return 0;
}
