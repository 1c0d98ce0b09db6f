#pragma once
// Engine: personal voice isolation. It downloads and checks the module archive, loads its
// library on the first Start (until Close), and runs one library denoiser per stream.
//
// Locks, always in this order: `life` (shared by every operation, exclusive for Close), then `mu`
// or the download's lock, then one stream's lock. `mu` is never held while the library creates
// a denoiser or runs; a stream's lock serialises the library calls on its denoiser, so Stop
// waits for a running Process of the same stream.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "isolation/model_download.hpp"
#include "isolation/native_runtime.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik::isolation {

extern const Error errClosed;          // "Приложение закрыто"
extern const Error errTooManyStreams;  // "Дождитесь завершения предыдущей проверки голоса"
extern const Error errBadSample;       // "Не удалось распознать образец. Запишите голос ещё раз"
extern const Error errStopped;         // "Выделение голоса остановлено"
extern const Error errBadModelAnswer;  // "Некорректный ответ модели выделения голоса"

inline constexpr std::size_t kMinSampleSamples = 48'000;
inline constexpr std::size_t kMaxSampleSamples = 96'000;
inline constexpr std::size_t kMaxBlockSamples = 9'600;
inline constexpr std::size_t kMaxStreams = 4;

struct EngineSettings {
  ModuleSettings module;
  std::filesystem::path tempRoot;  // where the unpack folder is made
  std::string libraryName;         // the library inside the archive
};

// The settings of this build: the module from the build's constants in
// <cacheFolder>/Mervik/modules, unpacked into the system's temporary folder.
EngineSettings defaultEngineSettings(const std::filesystem::path& cacheFolder);
// <website origin> + "/assets/modules/" + the archive name.
std::string moduleAddress(std::string_view origin, const EngineSettings& settings);

class Engine {
 public:
  explicit Engine(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ModuleStatus moduleStatus();
  [[nodiscard]] Result<ModuleStatus> DownloadModule(const Context& ctx, const std::string& url);
  // A new stream for the user's voice sample (Base64 16-bit samples at 16 kHz).
  [[nodiscard]] Result<std::int64_t> Start(std::string_view sample);
  // The cleaned 16 kHz audio for one block of 48 kHz input; empty while the library holds it back.
  [[nodiscard]] Result<std::string> Process(std::int64_t id, std::string_view block, bool reset);
  void Stop(std::int64_t id);
  // Waits for every running operation, stops a download, ends the streams and unloads the
  // library. Idempotent; every later operation fails with errClosed.
  void Close();

  const EngineSettings& settings() const { return settings_; }

  // For tests: whether the library is loaded, and the folder it was unpacked to.
  bool runtimeLoaded();
  std::filesystem::path runtimeFolder();

 private:
  struct Stream {
    std::mutex mu;
    void* handle = nullptr;
  };

  [[nodiscard]] Result<void*> newStream(const std::vector<float>& sample);
  void destroy(Stream& stream);

  const EngineSettings settings_;
  ModelDownload module_;
  std::shared_mutex life_;
  std::mutex mu_;
  std::unique_ptr<NativeRuntime> rt_;
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::size_t opening_ = 0;
  std::int64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace mervik::isolation
