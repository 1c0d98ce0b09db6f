#pragma once
// modelDownload: the module archive's download and check state. The archive lives in the modules
// folder under its fixed name; a download goes to a ".voice-<digits>.part" file beside it and is
// renamed to that name only after its size and SHA-256 matched. A file that passed the full check
// is remembered by identity and modification time, so status polls cost one stat(2).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/object.hpp>

#include "net/http_client.hpp"
#include "util/context.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik::isolation {

extern const Error errModuleMissing;      // "Скачайте модуль распознавания голоса в настройках голоса"
extern const Error errModuleDamaged;      // "Модуль повреждён. Скачайте его заново в настройках голоса"
extern const Error errSiteUnreachable;    // "Не удалось подключиться к сайту Mervik. Проверьте соединение"
extern const Error errModuleSizeOnSite;   // "Размер модуля на сайте не совпадает с ожидаемым"
extern const Error errModuleIntegrity;    // "Загруженный модуль не прошёл проверку целостности"

// What the page sees of the module.
struct ModuleStatus {
  std::string State;  // "ready", "missing", "downloading" or "error"
  std::int64_t Total = 0;
  std::int64_t Received = 0;
  std::string Error;  // with "error"

  boost::json::object toJson() const;
};

struct ModuleSettings {
  std::filesystem::path folder;  // <cache>/Mervik/modules
  std::string archiveName;
  std::int64_t size = 0;
  std::string digest;  // 64 lower-case hex digits
  std::chrono::milliseconds timeLimit{std::chrono::minutes(30)};
};

class ModelDownload {
 public:
  explicit ModelDownload(ModuleSettings settings);
  // Stops a running download.
  ~ModelDownload();
  ModelDownload(const ModelDownload&) = delete;
  ModelDownload& operator=(const ModelDownload&) = delete;

  // The running download's progress, or what the module file is now (hashing it only when it
  // is not the file that passed last time).
  ModuleStatus inspect();

  // Starts downloading `url` unless the module is ready or a download runs; answers at once.
  ModuleStatus start(const Context& ctx, const std::string& url);

  // The module file after the full check, open for reading.
  [[nodiscard]] Result<UniqueFd> openModule() const;

  // Cancels a running download and waits for its task to end.
  void stop();

  const ModuleSettings& settings() const { return settings_; }

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  void fetch(Context ctx, std::string url);
  [[nodiscard]] Result<void> download(const Context& ctx, const std::string& url);
  void addReceived(std::size_t n);
  std::filesystem::path modulePath() const { return settings_.folder / settings_.archiveName; }

  const ModuleSettings settings_;
  HttpClient http_;

  std::mutex mu_;
  std::condition_variable doneChanged_;
  ModuleStatus status_;
  std::optional<FileIdentity> verified_;
  std::optional<FileIdentity> rejected_;  // the last file that failed the check
  std::optional<Context> cancel_;  // set while a download runs
  bool running_ = false;
  std::thread task_;
};

}  // namespace mervik::isolation
