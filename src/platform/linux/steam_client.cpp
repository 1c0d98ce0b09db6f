#include "platform/steam_client.hpp"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace mervik {

namespace {

// The Steam client's executable on Linux (ubuntu12_32/steam in the Steam folder).
constexpr std::string_view kSteamExecutable = "steam";
// What the kernel appends to the link of an executable whose file was replaced or removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";

class LinuxSteamClientHost final : public SteamClientHost {
 public:
  LinuxSteamClientHost(std::filesystem::path home, std::filesystem::path procRoot)
      : home_(std::move(home)), procRoot_(std::move(procRoot)) {}

  std::filesystem::path registryDocument() const override { return home_ / ".steam" / "registry.vdf"; }

  bool runsSteamClient(std::uint32_t pid) const override {
    auto exe = processExecutable(procRoot_, pid);
    return exe && exe->filename() == kSteamExecutable;
  }

 private:
  const std::filesystem::path home_;
  const std::filesystem::path procRoot_;
};

}  // namespace

std::unique_ptr<SteamClientHost> linuxSteamClientHost(std::filesystem::path home, std::filesystem::path procRoot) {
  return std::make_unique<LinuxSteamClientHost>(std::move(home), std::move(procRoot));
}

std::optional<std::filesystem::path> processExecutable(const std::filesystem::path& procRoot, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::filesystem::path link = procRoot / std::to_string(pid) / "exe";
  // Longer paths than this are not an executable worth comparing.
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string_view target(buffer.data(), static_cast<std::size_t>(n));
  if (target.ends_with(kDeletedSuffix)) target.remove_suffix(kDeletedSuffix.size());
  if (target.empty() || target.front() != '/') return std::nullopt;
  return std::filesystem::path(target);
}

}  // namespace mervik
