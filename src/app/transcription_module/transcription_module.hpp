#pragma once
// The speech-recognition encoder: downloaded once into the user's cache folder, checked (size and
// SHA-256 of the whole file) before anything uses it, and streamed to the page's transcription
// worker from that file. A download is written through a temporary file in the same folder and
// only a complete, checked file is renamed into place, so a reader never sees a partial model.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "net/web_listener.hpp"
#include "util/context.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

extern const Error errTranscriptionModuleCorrupt;   // "Модуль расшифровки не прошёл проверку целостности"
extern const Error errTranscriptionFolder;          // "Не удалось найти папку для модуля"
extern const Error errTranscriptionConnect;         // "Не удалось подключиться к хранилищу модели"
extern const Error errTranscriptionSizeMismatch;    // "Размер модуля на сайте не совпадает с ожидаемым"
extern const Error errTranscriptionInterrupted;     // "Загрузка модуля прервана"
extern const Error errTranscriptionDigestMismatch;  // "Загруженный модуль не прошёл проверку целостности"
// Wrapped by every error of the local file system (such errors end a download without trying
// the next source).
extern const Error errTranscriptionLocalFile;

inline constexpr std::string_view kTranscriptionModuleName = "gigaam-v3-e2e-rnnt-compact-int8.onnx";
inline constexpr std::string_view kTranscriptionAssetPath = "/vendor/gigaam/encoder_int8.onnx";
inline constexpr std::string_view kTranscriptionSitePath = "/assets/modules/gigaam-v3-e2e-rnnt-compact-int8.onnx";

struct TranscriptionModuleSettings {
  // The user's cache folder; an error when there is none.
  std::function<Result<std::filesystem::path>()> cacheFolder;
  std::string firstSource;
  // The service's website origin; the second source is it + kTranscriptionSitePath. Empty: no
  // second source.
  std::string websiteOrigin;
  std::uint64_t expectedSize = 0;
  std::string expectedDigest;  // 64 lower-case hex digits
  std::chrono::milliseconds timeLimit{std::chrono::minutes(45)};
  std::chrono::milliseconds stallLimit{std::chrono::seconds(60)};
  int maxRedirects = 5;
  HttpClientOptions http;  // proxy and trusted roots; redirects and time limits are set here
};

// The settings this build ships with (the build's source, size and digest; the origin given).
TranscriptionModuleSettings defaultTranscriptionSettings(std::function<Result<std::filesystem::path>()> cacheFolder,
                                                         std::string websiteOrigin);

class TranscriptionModule {
 public:
  explicit TranscriptionModule(TranscriptionModuleSettings settings);
  ~TranscriptionModule();
  TranscriptionModule(const TranscriptionModule&) = delete;
  TranscriptionModule& operator=(const TranscriptionModule&) = delete;

  // True when the model file exists and passes the check. Thread-safe.
  bool TranscriptionModuleReady();
  // Downloads the model unless it is ready; one download at a time, later callers find the
  // first one's result. Ends early with `app`.
  [[nodiscard]] Result<void> DownloadTranscriptionModule(const Context& app);

  // Answers the encoder's asset path; nullopt for every other path. Thread-safe.
  std::optional<WebResponse> serveTranscriptionAsset(const WebRequest& request);

  [[nodiscard]] Result<std::filesystem::path> transcriptionModulePath() const;

 private:
  [[nodiscard]] Result<UniqueFd> openTranscriptionModule();
  [[nodiscard]] Result<void> verifyTranscriptionModule(int fd);
  [[nodiscard]] Result<void> downloadTranscriptionFromSources(const Context& app, const std::filesystem::path& target);
  [[nodiscard]] Result<void> downloadTranscriptionModule(const Context& app, const std::string& source,
                                                         const std::filesystem::path& target);

  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  const TranscriptionModuleSettings settings_;
  HttpClient http_;
  std::mutex verifyMutex_;  // guards passed_ and serialises the checks
  std::optional<FileIdentity> passed_;
  std::mutex downloadMutex_;
};

}  // namespace mervik
