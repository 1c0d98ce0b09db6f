/*
 * Fakes of platform services for tests: a folder tree under a fresh temporary directory, and a
 * value store, a data protector and an input state held in memory. FakeFolders makes its tree on
 * construction and removes it on destruction. The others guard their state with a mutex, so a test
 * can set or inspect it while another thread uses the fake.
 */
#include "support/platform_fakes.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace mervik::test {

namespace {

// TMPDIR when set; else /dev/shm, where the many fsyncs of atomic writes cost nothing (a busy
// disk can stall them for seconds); else the system's temporary folder.
std::filesystem::path scratchBase() {
  // A relative or empty TMPDIR is passed over.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') return tmp;
  if (::access("/dev/shm", W_OK | X_OK) == 0 && std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace

FakeFolders::FakeFolders(bool withRuntime) {
  std::string pattern = (scratchBase() / "mervik-folders-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(cache());
  std::filesystem::create_directories(data());
  if (withRuntime) {
    runtime_ = root_ / "runtime";
    std::filesystem::create_directory(*runtime_);
    // Set explicitly because the mode at creation depends on the umask.
    std::filesystem::permissions(*runtime_, std::filesystem::perms::owner_all);
  }
  executable_ = std::filesystem::read_symlink("/proc/self/exe");
}

FakeFolders::~FakeFolders() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

Result<std::optional<Bytes>> FakeUserStore::read(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  // An unknown name is a success without a value, not an error.
  if (it == values_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<void> FakeUserStore::write(const std::string& name, ByteView value) {
  std::lock_guard lock(mu_);
  // Logged before the value is looked at, so deletions appear in writes() too.
  writes_.push_back({name, Bytes(value.begin(), value.end())});
  // An empty value deletes the entry and later reads as absent.
  if (value.empty()) {
    values_.erase(name);
  } else {
    values_[name] = Bytes(value.begin(), value.end());
  }
  return {};
}

// Shows up in writes() as a write of an empty value; write does the locking.
Result<void> FakeUserStore::remove(const std::string& name) { return write(name, {}); }

std::map<std::string, Bytes> FakeUserStore::values() const {
  std::lock_guard lock(mu_);
  return values_;
}

std::vector<FakeUserStore::Write> FakeUserStore::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Result<Bytes> FakeDataProtection::protect(ByteView plain) {
  std::lock_guard lock(mu_);
  if (failing_) return fail("fake data protection failure");
  // The blob is the prefix and then the plain bytes, so empty input gives the prefix alone.
  Bytes out = toBytes(kPrefix);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Result<Bytes> FakeDataProtection::unprotect(ByteView blob) {
  std::lock_guard lock(mu_);
  if (failing_) return fail("fake data protection failure");
  // This also ensures that the blob is long enough for the prefix to be skipped below.
  if (!asText(blob).starts_with(kPrefix)) return fail(errProtectedDataInvalid);
  return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), blob.end());
}

// Applies to protect and unprotect alike until it is set back.
void FakeDataProtection::setFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

std::optional<std::chrono::milliseconds> FakeInputState::idleTime() {
  std::lock_guard lock(mu_);
  return idle_;
}

KeyState FakeInputState::keyState(int virtualKey) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(virtualKey);
  // Keys that no test has set are Unknown.
  return it == keys_.end() ? KeyState::Unknown : it->second;
}

void FakeInputState::setIdleTime(std::optional<std::chrono::milliseconds> idle) {
  std::lock_guard lock(mu_);
  idle_ = idle;
}

void FakeInputState::setKeyState(int virtualKey, KeyState state) {
  std::lock_guard lock(mu_);
  keys_[virtualKey] = state;
}

}  // namespace mervik::test
