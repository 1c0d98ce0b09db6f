#include "isolation/native_runtime.hpp"

#include <dlfcn.h>

#include "isolation/module_archive.hpp"
#include "util/log.hpp"

namespace mervik::isolation {

const Error errModelLoad("Не удалось загрузить модель выделения голоса");

namespace {

template <class Fn>
bool resolve(void* dll, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(dll, name));
  return out != nullptr;
}

}  // namespace

Result<std::unique_ptr<NativeRuntime>> NativeRuntime::loadRuntime(int moduleFd, const std::filesystem::path& tempRoot,
                                                          const std::string& libraryName) {
  // The page shows one of its own texts: a system failure is logged and reported as a model
  // that could not be loaded.
  auto dir = makePrivateFolder(tempRoot, "Mervik-voice-");
  if (!dir) {
    logf("voice isolation: %s", dir.error().text().c_str());
    return fail(errModelLoad);
  }
  // From here the destructor removes the folder and unloads whatever was loaded.
  std::unique_ptr<NativeRuntime> rt(new NativeRuntime(*dir));
  if (auto r = unpack(moduleFd, rt->dir_); !r) {
    if (r.error().is(errInvalidArchive)) return fail(r.error());
    logf("voice isolation: %s", r.error().text().c_str());
    return fail(errModelLoad);
  }
  // An absolute path: the library comes from this folder and nowhere else. Its own
  // dependencies are looked up by the loader's usual rules (its RUNPATH, then the system's).
  const auto library = rt->dir_ / libraryName;
  rt->dll_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!rt->dll_) {
    const char* why = ::dlerror();
    logf("voice isolation: loading %s failed: %s", library.c_str(), why ? why : "unknown error");
    return fail(errModelLoad);
  }
  const bool complete = resolve(rt->dll_, "SherpaOnnxCreateOnlineSpeechDenoiser", rt->create) &&
                        resolve(rt->dll_, "SherpaOnnxDestroyOnlineSpeechDenoiser", rt->destroy) &&
                        resolve(rt->dll_, "SherpaOnnxOnlineSpeechDenoiserSetVoiceSample", rt->enroll) &&
                        resolve(rt->dll_, "SherpaOnnxOnlineSpeechDenoiserRun", rt->run) &&
                        resolve(rt->dll_, "SherpaOnnxDestroyDenoisedAudio", rt->free) &&
                        resolve(rt->dll_, "SherpaOnnxOnlineSpeechDenoiserReset", rt->reset);
  if (!complete) {
    logf("voice isolation: %s lacks a function of the denoiser interface", library.c_str());
    return fail(errModelLoad);
  }
  return rt;
}

NativeRuntime::~NativeRuntime() {
  if (dll_) ::dlclose(dll_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) logf("voice isolation: removing %s failed: %s", dir_.c_str(), ec.message().c_str());
}

}  // namespace mervik::isolation
