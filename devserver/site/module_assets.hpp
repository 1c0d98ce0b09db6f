#pragma once
// The voice isolation module on the website: GET and HEAD "/assets/modules/<archive name>" with
// ranges, from the archive this build packs. For tests the control API ("/control/modules")
// switches what is served: the archive as built, one byte more than expected, a changed byte,
// a body cut short, an answer held back, a 404, a redirect, or an archive whose entries break
// the unpacking rules (a folder name, "..", the same name twice, a symbolic link). Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/web_listener.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

inline constexpr std::string_view kModuleAssetsPrefix = "/assets/modules/";

class ModuleAssets {
 public:
  // `archive`: the module file; it is served under its own file name. A missing file answers 404.
  explicit ModuleAssets(std::filesystem::path archive);
  ~ModuleAssets();

  WebResponse handle(const WebRequest& request);
  // POST {"mode": "..."}: answers {"mode","size","digest"} of what is served from now on.
  WebResponse control(const WebRequest& request);
  // Lets held-back answers go (for stopping the server) and serves the archive as built again.
  void reset();

 private:
  struct Served {
    std::string bytes;       // the body as served (for "truncated" the whole archive)
    std::uint64_t sent = 0;  // how many of them go out before the cut ("truncated")
  };
  [[nodiscard]] Result<Served> build(const std::string& mode) const;

  const std::filesystem::path archive_;
  std::mutex mu_;
  std::condition_variable released_;
  std::string mode_ = "normal";
  // What the mode serves, made once when it was chosen (so the digest answered stays true);
  // null for "normal", which reads the archive at each request.
  std::shared_ptr<const Served> served_;
  std::uint64_t generation_ = 0;  // changes on every mode switch and reset
};

}  // namespace mervik::devserver
