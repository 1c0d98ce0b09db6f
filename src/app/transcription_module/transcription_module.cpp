#include "app/transcription_module/transcription_module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "app/transcription_module/model_response.hpp"
#include "app/transcription_module/stall_timer.hpp"
#include "app/transcription_module/transcription_settings.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {

const Error errTranscriptionModuleCorrupt("Модуль расшифровки не прошёл проверку целостности");
const Error errTranscriptionFolder("Не удалось найти папку для модуля");
const Error errTranscriptionConnect("Не удалось подключиться к хранилищу модели");
const Error errTranscriptionSizeMismatch("Размер модуля на сайте не совпадает с ожидаемым");
const Error errTranscriptionInterrupted("Загрузка модуля прервана");
const Error errTranscriptionDigestMismatch("Загруженный модуль не прошёл проверку целостности");
const Error errTranscriptionLocalFile("local file error");

namespace {

namespace fs = std::filesystem;

Error fileError(std::string_view operation, const fs::path& path, int code) {
  return Error(std::string(operation) + " " + path.string() + ": " + std::strerror(code), errTranscriptionLocalFile);
}

Error httpStatusError(int status) { return Error("Сервер модели вернул ошибку HTTP " + std::to_string(status)); }

std::string randomDigits() {
  std::array<std::uint8_t, 8> bytes{};
  randomFill(bytes);
  std::uint64_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return std::to_string(value);
}

// Writes all of `data`; EINTR retried.
Result<void> writeAll(int fd, ByteView data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

TranscriptionModuleSettings defaultTranscriptionSettings(std::function<Result<fs::path>()> cacheFolder,
                                                         std::string websiteOrigin) {
  TranscriptionModuleSettings settings;
  settings.cacheFolder = std::move(cacheFolder);
  settings.firstSource = std::string(build::kTranscriptionModuleSource);
  settings.websiteOrigin = std::move(websiteOrigin);
  settings.expectedSize = build::kTranscriptionModuleSize;
  settings.expectedDigest = std::string(build::kTranscriptionModuleDigest);
  return settings;
}

namespace {

HttpClientOptions plainClient(HttpClientOptions options) {
  // The per-source limit and the stall timer bound the download; the client has none of its own.
  options.timeLimit = std::chrono::milliseconds(0);
  options.followRedirects = false;
  return options;
}

}  // namespace

TranscriptionModule::TranscriptionModule(TranscriptionModuleSettings settings)
    : settings_(std::move(settings)), http_(plainClient(settings_.http)) {}

TranscriptionModule::~TranscriptionModule() = default;

Result<fs::path> TranscriptionModule::transcriptionModulePath() const {
  if (!settings_.cacheFolder) return fail("no cache folder");
  auto cache = settings_.cacheFolder();
  if (!cache) return fail(cache.error());
  return *cache / "Mervik" / "modules" / std::string(kTranscriptionModuleName);
}

Result<void> TranscriptionModule::verifyTranscriptionModule(int fd) {
  std::lock_guard lock(verifyMutex_);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != settings_.expectedSize) {
    return fail(errTranscriptionModuleCorrupt);
  }
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  if (passed_ && *passed_ == identity) return {};
  // Reading one byte past the expected size tells a file that grew since the size check.
  Sha256 hasher;
  std::uint64_t total = 0;
  const std::uint64_t limit = settings_.expectedSize + 1;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errTranscriptionModuleCorrupt);
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != settings_.expectedSize || hexEncode(hasher.finish()) != settings_.expectedDigest) {
    return fail(errTranscriptionModuleCorrupt);
  }
  passed_ = identity;
  return {};
}

Result<UniqueFd> TranscriptionModule::openTranscriptionModule() {
  auto path = transcriptionModulePath();
  if (!path) return fail(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fileError("open", *path, errno));
  if (auto ok = verifyTranscriptionModule(fd.get()); !ok) return fail(ok.error());
  return fd;
}

bool TranscriptionModule::TranscriptionModuleReady() { return openTranscriptionModule().has_value(); }

Result<void> TranscriptionModule::DownloadTranscriptionModule(const Context& app) {
  std::lock_guard lock(downloadMutex_);
  if (TranscriptionModuleReady()) return {};
  auto path = transcriptionModulePath();
  if (!path) return fail(errTranscriptionFolder);
  return downloadTranscriptionFromSources(app, *path);
}

Result<void> TranscriptionModule::downloadTranscriptionFromSources(const Context& app, const fs::path& target) {
  // A build without a published source (the stand-in model) goes to the website at once.
  if (!settings_.firstSource.empty()) {
    auto first = downloadTranscriptionModule(app, settings_.firstSource, target);
    if (first || app.done() || is(first.error(), errTranscriptionLocalFile) || settings_.websiteOrigin.empty()) {
      return first;
    }
  } else if (settings_.websiteOrigin.empty()) {
    return fail(errTranscriptionConnect);
  }
  std::string origin = settings_.websiteOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return downloadTranscriptionModule(app, origin + std::string(kTranscriptionSitePath), target);
}

Result<void> TranscriptionModule::downloadTranscriptionModule(const Context& app, const std::string& source,
                                                              const fs::path& target) {
  const Context ctx = app.withTimeout(settings_.timeLimit);
  StallTimer stall(ctx, settings_.stallLimit);

  const fs::path folder = target.parent_path();
  fs::path partPath;
  UniqueFd part;
  // The temporary file goes whatever happens; only a rename takes it out of the way first.
  struct RemovePart {
    fs::path& path;
    ~RemovePart() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removePart{partPath};

  Sha256 hasher;
  std::uint64_t received = 0;
  const std::uint64_t limit = settings_.expectedSize + 1;
  std::optional<Error> failure;  // why a callback ended the request
  int status = 0;
  std::optional<std::string> location;

  auto openPart = [&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fileError("mkdir", folder, ec.value()));
    ::chmod(folder.c_str(), 0700);
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate = folder / (".transcription-" + randomDigits() + ".part");
      UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.valid()) {
        partPath = std::move(candidate);
        part = std::move(fd);
        return {};
      }
      if (errno != EEXIST) return fail(fileError("open", candidate, errno));
    }
    return fail(fileError("open", folder, EEXIST));
  };

  std::string url = source;
  for (int hop = 0;; ++hop) {
    status = 0;
    location.reset();
    HttpRequest request;
    request.url = url;
    request.timeLimit = std::chrono::milliseconds(0);
    request.followRedirects = false;
    request.receiveBufferSize = 256 * 1024;
    request.onHeaders = [&](int code, const HttpHeaders& headers) -> Result<void> {
      stall.progress();
      status = code;
      if (code >= 300 && code < 400 && hop < settings_.maxRedirects) {
        if (auto where = headers.get("Location")) {
          location = httpsRedirect(url, *where);
          if (location) return {};
        }
      }
      if (code != 200) {
        failure = httpStatusError(code);
        return fail(*failure);
      }
      if (auto length = headers.get("Content-Length")) {
        if (declaredLength(*length) != settings_.expectedSize) {
          failure = errTranscriptionSizeMismatch;
          return fail(*failure);
        }
      }
      if (auto opened = openPart(); !opened) {
        failure = opened.error();
        return fail(*failure);
      }
      return {};
    };
    request.bodySink = [&](ByteView chunk) -> Result<void> {
      stall.progress();
      if (status != 200) return {};  // a redirect's own body
      const std::uint64_t room = limit - received;
      if (chunk.size() > room) chunk = chunk.first(static_cast<std::size_t>(room));
      if (auto ok = writeAll(part.get(), chunk, partPath); !ok) {
        failure = ok.error();
        return fail(*failure);
      }
      hasher.update(chunk);
      received += chunk.size();
      if (received >= limit) {
        failure = errTranscriptionInterrupted;
        return fail(*failure);
      }
      return {};
    };

    auto response = http_.send(ctx, std::move(request));
    if (failure) return fail(*failure);
    if (!response) {
      // Nothing answered (or the stall timer ended the wait for the first bytes): a connection
      // failure; once the body had begun, an interrupted download.
      if (!part.valid()) return fail(errTranscriptionConnect);
      return fail(errTranscriptionInterrupted);
    }
    if (location) {
      url = *location;
      continue;
    }
    if (response->status != 200) return fail(httpStatusError(response->status));
    break;
  }

  if (!part.valid()) return fail(errTranscriptionInterrupted);
  if (::fsync(part.get()) != 0) return fail(fileError("fsync", partPath, errno));
  if (::close(part.release()) != 0) return fail(fileError("close", partPath, errno));
  if (received != settings_.expectedSize) return fail(errTranscriptionInterrupted);
  if (hexEncode(hasher.finish()) != settings_.expectedDigest) return fail(errTranscriptionDigestMismatch);

  // A good model already in place (another process finished first) is kept.
  if (TranscriptionModuleReady()) return {};
  if (::rename(partPath.c_str(), target.c_str()) != 0) return fail(fileError("rename", partPath, errno));
  partPath.clear();
  return {};
}

std::optional<WebResponse> TranscriptionModule::serveTranscriptionAsset(const WebRequest& request) {
  if (request.path != kTranscriptionAssetPath) return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") {
    WebResponse refused;
    refused.status = 405;
    refused.headers.add("Allow", "GET, HEAD");
    return refused;
  }
  auto fd = openTranscriptionModule();
  if (!fd) return WebResponse::text(404, "404 page not found\n");
  WebResponse answer;
  answer.headers.add("Content-Type", "application/octet-stream");
  answer.headers.add("Cache-Control", "no-store");
  answer.file = WebFileBody{std::make_shared<const UniqueFd>(std::move(*fd)), 0, settings_.expectedSize};
  return answer;
}

}  // namespace mervik
