#pragma once
// nativeRuntime: the module's library, unpacked into a private temporary folder and loaded from
// there alone, with the six functions the engine calls resolved by name. Closing it unloads the
// library and deletes the folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace mervik::isolation {

extern const Error errModelLoad;  // "Не удалось загрузить модель выделения голоса"

inline constexpr const char* kEnrollModel = "tessera_enroll.onnx";
inline constexpr const char* kChunkModel = "tessera_chunk_int8.onnx";

// The library's result record.
struct DenoisedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sampleRate;
};
static_assert(sizeof(DenoisedAudio) == 16);

// The library's configuration record: all zero except the thread count and the model paths.
struct DenoiserConfig {
  std::uint8_t reserved0[8] = {};
  std::int32_t numThreads = 0;
  std::uint8_t reserved1[28] = {};
  const char* enrollModel = nullptr;
  const char* chunkModel = nullptr;
  std::uint8_t reserved2[8] = {};
};
static_assert(sizeof(DenoiserConfig) == 64);

class NativeRuntime {
 public:
  using CreateFn = void* (*)(const DenoiserConfig*);
  using DestroyFn = void (*)(void*);
  using EnrollFn = std::int32_t (*)(void*, const float*, std::int32_t, std::int32_t);
  using ResetFn = void (*)(void*);
  using RunFn = const DenoisedAudio* (*)(void*, const float*, std::int32_t, std::int32_t);
  using FreeFn = void (*)(const DenoisedAudio*);

  // Unpacks the module read from `moduleFd` into a new "Mervik-voice-<digits>" folder in
  // `tempRoot` and loads `libraryName` from it. Nothing stays loaded or on disk after a failure.
  [[nodiscard]] static Result<std::unique_ptr<NativeRuntime>> loadRuntime(int moduleFd, const std::filesystem::path& tempRoot,
                                                                   const std::string& libraryName);
  ~NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string modelPath(const char* name) const { return (dir_ / name).string(); }

  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
  EnrollFn enroll = nullptr;
  RunFn run = nullptr;
  FreeFn free = nullptr;
  ResetFn reset = nullptr;

 private:
  explicit NativeRuntime(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  void* dll_ = nullptr;
};

}  // namespace mervik::isolation
