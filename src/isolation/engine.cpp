/*
 * Turns a voice sample into a stream and blocks of microphone audio into cleaned audio, using a
 * library loaded at run time. Start decodes the sample, loads the library if no earlier call has,
 * and registers a stream that owns one denoiser handle. Process and Stop find that stream by its
 * number and then work under the stream's own lock. Close shuts everything down in dependency
 * order: the download, the streams, then the library their handles belong to.
 */
#include "isolation/engine.hpp"

#include <vector>

#include "isolation/module_build.hpp"
#include "isolation/pcm.hpp"

namespace mervik::isolation {

const Error errClosed("Приложение закрыто");
const Error errTooManyStreams("Дождитесь завершения предыдущей проверки голоса");
const Error errBadSample("Не удалось распознать образец. Запишите голос ещё раз");
const Error errStopped("Выделение голоса остановлено");
const Error errBadModelAnswer("Некорректный ответ модели выделения голоса");

namespace {

constexpr std::int32_t kSampleRate = 16'000;
constexpr std::int32_t kInputRate = 48'000;
constexpr std::int32_t kThreads = 2;

}  // namespace

EngineSettings defaultEngineSettings(const std::filesystem::path& cacheFolder) {
  EngineSettings s;
  s.module.folder = cacheFolder / "Mervik" / "modules";
  s.module.archiveName = std::string(build::kModuleArchive);
  s.module.size = build::kModuleSize;
  s.module.digest = std::string(build::kModuleDigest);
  std::error_code ec;
  // The error_code overload reports a missing temporary folder through `ec` instead of throwing,
  // and /tmp then takes its place.
  s.tempRoot = std::filesystem::temp_directory_path(ec);
  if (ec) s.tempRoot = "/tmp";
  s.libraryName = std::string(build::kModuleLibrary);
  return s;
}

std::string moduleAddress(std::string_view origin, const EngineSettings& settings) {
  return std::string(origin) + "/assets/modules/" + settings.module.archiveName;
}

// `settings_` is declared before `module_` and so is initialised first; `module_` reads the member
// because the parameter has already been moved from.
Engine::Engine(EngineSettings settings) : settings_(std::move(settings)), module_(settings_.module) {}

Engine::~Engine() { Close(); }

ModuleStatus Engine::moduleStatus() {
  std::shared_lock life(life_);
  return module_.inspect();
}

Result<ModuleStatus> Engine::DownloadModule(const Context& ctx, const std::string& url) {
  std::shared_lock life(life_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(errClosed);
  }
  return module_.start(ctx, url);
}

Result<std::int64_t> Engine::Start(std::string_view sampleText) {
  auto sample = decodePCM(sampleText, kMinSampleSamples, kMaxSampleSamples);
  if (!sample) return fail(sample.error());
  std::shared_lock life(life_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(errClosed);
    // Streams still being created count too, since `mu_` is released while the library works. With
    // 3 streams registered and 1 opening, 3 + 1 reaches the limit of 4 and a further Start is
    // refused.
    if (streams_.size() + opening_ >= kMaxStreams) return fail(errTooManyStreams);
    // Loading stays under `mu_`, so two simultaneous first calls cannot both load the library. A
    // failure leaves `rt_` empty and the next Start tries again.
    if (!rt_) {
      auto fd = module_.openModule();
      if (!fd) return fail(fd.error());
      auto rt = NativeRuntime::loadRuntime(fd->get(), settings_.tempRoot, settings_.libraryName);
      if (!rt) return fail(rt.error());
      rt_ = std::move(*rt);
    }
    ++opening_;
  }
  auto handle = newStream(*sample);
  // `closed_` needs no second look: `life_` has been held shared since the first one, which keeps
  // Close out. The reserved place is given back before the result is examined, so a failed
  // creation does not use up a slot.
  std::lock_guard lock(mu_);
  --opening_;
  if (!handle) return fail(handle.error());
  auto stream = std::make_shared<Stream>();
  stream->handle = *handle;
  // Numbers begin at 1 and are not reused, so the number of a stopped stream cannot reach a newer
  // one.
  streams_[++next_] = std::move(stream);
  return next_;
}

// rt_ stays loaded until Close, which cannot run while the caller holds `life`.
Result<void*> Engine::newStream(const std::vector<float>& sample) {
  // These strings own the characters that `config` points to and must live until create returns.
  const std::string enroll = rt_->modelPath(kEnrollModel);
  const std::string chunk = rt_->modelPath(kChunkModel);
  DenoiserConfig config;
  config.numThreads = kThreads;
  config.enrollModel = enroll.c_str();
  config.chunkModel = chunk.c_str();
  void* handle = rt_->create(&config);
  if (!handle) return fail(errModelLoad);
  // The sample arrives at 16 kHz already.
  if (rt_->enroll(handle, sample.data(), static_cast<std::int32_t>(sample.size()), kSampleRate) != 0) {
    rt_->destroy(handle);
    return fail(errBadSample);
  }
  return handle;
}

Result<std::string> Engine::Process(std::int64_t id, std::string_view blockText, bool reset) {
  auto block = decodePCM(blockText, 1, kMaxBlockSamples);
  if (!block) return fail(block.error());
  std::shared_lock life(life_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return fail(errStopped);
    // The shared copy keeps the Stream, and the mutex inside it, alive if Stop erases the map
    // entry meanwhile.
    stream = it->second;
  }
  std::vector<float> cleaned;
  {
    std::lock_guard lock(stream->mu);
    // Stop may have taken the stream's lock first and cleared the handle.
    if (!stream->handle) return fail(errStopped);
    if (reset) rt_->reset(stream->handle);
    const DenoisedAudio* result = rt_->run(stream->handle, block->data(), static_cast<std::int32_t>(block->size()), kInputRate);
    if (!result) return std::string();
    // 48 kHz to 16 kHz is a third of the samples, plus 512 of slack: a full block of 9600 may
    // yield at most 3200 + 512 = 3712.
    const auto most = static_cast<std::int64_t>(block->size() / 3) + 512;
    const bool sound = result->sampleRate == kSampleRate && result->n >= 0 && result->n <= most &&
                       (result->n == 0 || result->samples != nullptr);
    // The samples belong to the library's result, so they are copied before free; the result is
    // freed even when it is rejected.
    if (sound) cleaned.assign(result->samples, result->samples + result->n);
    rt_->free(result);
    if (!sound) return fail(errBadModelAnswer);
  }
  return encodePCM(cleaned);
}

void Engine::Stop(std::int64_t id) {
  std::shared_lock life(life_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  destroy(*stream);
}

void Engine::destroy(Stream& stream) {
  std::lock_guard lock(stream.mu);
  if (stream.handle) rt_->destroy(stream.handle);
  stream.handle = nullptr;
}

void Engine::Close() {
  std::unique_lock life(life_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  module_.stop();
  // The handles are destroyed through `rt_`, so this has to come before the reset.
  for (auto& [id, stream] : streams_) destroy(*stream);
  streams_.clear();
  rt_.reset();
}

bool Engine::runtimeLoaded() {
  std::lock_guard lock(mu_);
  return rt_ != nullptr;
}

std::filesystem::path Engine::runtimeFolder() {
  std::lock_guard lock(mu_);
  return rt_ ? rt_->dir() : std::filesystem::path();
}

}  // namespace mervik::isolation
