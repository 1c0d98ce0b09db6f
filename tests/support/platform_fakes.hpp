#pragma once
// Fakes of the platform interfaces for tests of the layers above it.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_protection.hpp"
#include "platform/folders.hpp"
#include "platform/input_state.hpp"
#include "platform/user_store.hpp"

namespace mervik::test {

// Folders under a fresh temporary folder (in $TMPDIR, else /dev/shm, else /tmp), removed with
// this object: <root>/home, and below it
// .config, .cache, .local/share and (unless told otherwise) a 0700 runtime folder. The
// executable is the running test binary.
class FakeFolders final : public Folders {
 public:
  explicit FakeFolders(bool withRuntime = true);
  ~FakeFolders() override;
  FakeFolders(const FakeFolders&) = delete;
  FakeFolders& operator=(const FakeFolders&) = delete;

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path config() const override { return home() / ".config"; }
  std::filesystem::path cache() const override { return home() / ".cache"; }
  std::filesystem::path data() const override { return home() / ".local" / "share"; }
  std::optional<std::filesystem::path> runtime() const override { return runtime_; }
  std::filesystem::path executable() const override { return executable_; }
  std::filesystem::path home() const override { return root_ / "home"; }

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> runtime_;
  std::filesystem::path executable_;
};

// An in-memory user store that records every write (removals are writes of an empty value).
// Thread-safe.
class FakeUserStore final : public UserStore {
 public:
  struct Write {
    std::string name;
    Bytes value;
  };

  Result<std::optional<Bytes>> read(const std::string& name) override;
  Result<void> write(const std::string& name, ByteView value) override;
  Result<void> remove(const std::string& name) override;

  std::map<std::string, Bytes> values() const;
  std::vector<Write> writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Bytes> values_;
  std::vector<Write> writes_;
};

// A Platform's ProtectCacheKey for tests that do not look at the key's protection: the key
// stays as it is both ways.
inline Result<Bytes> plainProtect(ByteView data, bool) { return Bytes(data.begin(), data.end()); }

// Reversible, recognisable "protection": the plain bytes behind the prefix "fake-protected:".
// Unprotecting anything else fails with errProtectedDataInvalid; setFailing makes both
// directions fail. Thread-safe.
class FakeDataProtection final : public DataProtection {
 public:
  static constexpr std::string_view kPrefix = "fake-protected:";

  Result<Bytes> protect(ByteView plain) override;
  Result<Bytes> unprotect(ByteView blob) override;

  void setFailing(bool failing);

 private:
  std::mutex mu_;
  bool failing_ = false;
};

// Settable answers: idle time unknown and every key Unknown until set. Thread-safe.
class FakeInputState final : public InputState {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override;
  KeyState keyState(int virtualKey) override;

  void setIdleTime(std::optional<std::chrono::milliseconds> idle);
  void setKeyState(int virtualKey, KeyState state);

 private:
  std::mutex mu_;
  std::optional<std::chrono::milliseconds> idle_;
  std::map<int, KeyState> keys_;
};

}  // namespace mervik::test
