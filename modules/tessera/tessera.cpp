// Tessera: the voice isolation module this project ships for Linux. It exports the six functions
// of the sherpa-onnx C API that the engine loads by name and does a simple, real speech
// enhancement: a spectral gate whose noise and voice profiles come from the user's voice sample.
//
// Signal path of one stream: 48 kHz input → low-pass FIR and decimation by 3 → 16 kHz frames of
// 512 samples with a hop of 256 (square-root Hann windows on both sides, so that overlap-add
// reconstructs exactly) → per-bin gain → 16 kHz output.
//
// The two "model" files hold the parameters as "name value" lines after a first line that names
// the file's kind; a denoiser is not made without both.
//
// Test builds of the same source, chosen by compile definitions:
//   TESSERA_NULL_DENOISER   the create function always fails
//   TESSERA_FAILING_SAMPLE  the voice sample is always refused
//   TESSERA_MISSING_SYMBOL  the reset function is not exported
//   TESSERA_WRONG_RATE      results claim 48 kHz

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#define TESSERA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The configuration record as the caller lays it out (64 bytes).
struct DenoiserConfig {
  std::uint8_t reserved0[8];
  std::int32_t numThreads;
  std::uint8_t reserved1[28];
  const char* enrollModel;
  const char* chunkModel;
  std::uint8_t reserved2[8];
};
static_assert(sizeof(DenoiserConfig) == 64);
static_assert(offsetof(DenoiserConfig, numThreads) == 8);
static_assert(offsetof(DenoiserConfig, enrollModel) == 40);
static_assert(offsetof(DenoiserConfig, chunkModel) == 48);

// The result record (16 bytes); `samples` points just past it in the same allocation.
struct DenoisedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sampleRate;
};
static_assert(sizeof(DenoisedAudio) == 16);

constexpr int kFrame = 512;
constexpr int kHop = kFrame / 2;
constexpr int kBins = kFrame / 2 + 1;
constexpr int kTaps = 63;

using Complex = std::complex<float>;

// In-place iterative radix-2 FFT (size a power of two).
void fft(std::vector<Complex>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1, 0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k];
        const Complex v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  if (inverse) {
    for (auto& x : a) x /= static_cast<float>(n);
  }
}

// "name value" lines after the expected first line; empty when the file is missing or of another kind.
std::map<std::string, double> readParameters(const char* path, const std::string& kind) {
  std::map<std::string, double> out;
  if (!path) return out;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kind) return out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    double value = 0;
    if (words >> name >> value && std::isfinite(value)) out[name] = value;
  }
  return out;
}

std::vector<float> sqrtHann() {
  std::vector<float> w(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    w[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFrame)));
  }
  return w;
}

// Windowed-sinc low-pass at 7 kHz for 48 kHz input (Blackman window), unity gain at 0 Hz.
std::vector<float> lowPass() {
  std::vector<float> h(kTaps);
  const double cutoff = 7000.0 / 48000.0;
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double m = i - (kTaps - 1) / 2.0;
    const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * m) / (std::numbers::pi * m);
    const double blackman = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (kTaps - 1)) +
                            0.08 * std::cos(4 * std::numbers::pi * i / (kTaps - 1));
    h[i] = static_cast<float>(sinc * blackman);
    sum += h[i];
  }
  for (auto& x : h) x = static_cast<float>(x / sum);
  return h;
}

struct Denoiser {
  // Enrollment parameters.
  double quietFraction = 0.2;
  double loudFraction = 0.2;
  // Gate parameters.
  double floorGain = 0.08;
  double overSubtract = 2.0;
  double voiceMargin = 0.3;
  double release = 0.7;

  std::vector<float> window = sqrtHann();
  std::vector<float> taps = lowPass();
  std::vector<float> noise = std::vector<float>(kBins, 0.f);  // power per bin
  std::vector<float> voiceShare = std::vector<float>(kBins, 1.f);  // voice / (voice + noise)
  bool enrolled = false;

  // Streaming state.
  std::vector<float> history = std::vector<float>(kTaps, 0.f);  // last input samples, a ring
  int historyAt = 0;
  int phase = 0;
  std::vector<float> frameIn = std::vector<float>(kFrame, 0.f);  // the last kFrame decimated samples
  int pending = 0;                                                // new samples since the last frame
  std::vector<float> overlap = std::vector<float>(kHop, 0.f);
  std::vector<float> lastGain = std::vector<float>(kBins, 1.f);
  std::vector<Complex> spectrum = std::vector<Complex>(kFrame);

  void reset() {
    std::fill(history.begin(), history.end(), 0.f);
    historyAt = 0;
    phase = 0;
    std::fill(frameIn.begin(), frameIn.end(), 0.f);
    pending = 0;
    std::fill(overlap.begin(), overlap.end(), 0.f);
    std::fill(lastGain.begin(), lastGain.end(), 1.f);
  }

  // Power spectrum of one windowed frame starting at `at`.
  void powerSpectrum(const float* at, std::vector<float>& out) {
    for (int i = 0; i < kFrame; ++i) spectrum[i] = Complex(at[i] * window[i], 0);
    fft(spectrum, false);
    for (int k = 0; k < kBins; ++k) out[k] = std::norm(spectrum[k]);
  }

  bool enroll(const float* samples, int n) {
    if (n < kFrame * 4) return false;
    std::vector<std::vector<float>> frames;
    std::vector<std::pair<double, std::size_t>> energy;
    std::vector<float> power(kBins);
    for (int start = 0; start + kFrame <= n; start += kHop) {
      powerSpectrum(samples + start, power);
      double total = 0;
      for (float p : power) total += p;
      energy.emplace_back(total, frames.size());
      frames.push_back(power);
    }
    std::sort(energy.begin(), energy.end());
    const std::size_t count = energy.size();
    const std::size_t quiet = std::max<std::size_t>(1, static_cast<std::size_t>(count * quietFraction));
    const std::size_t loud = std::max<std::size_t>(1, static_cast<std::size_t>(count * loudFraction));
    // A sample without any sound, or without a difference between its quiet and loud parts,
    // cannot tell voice from noise.
    if (energy.back().first <= 1e-9 || energy.back().first < 4 * energy.front().first) return false;
    std::vector<float> quietMean(kBins, 0.f), loudMean(kBins, 0.f);
    for (std::size_t i = 0; i < quiet; ++i) {
      for (int k = 0; k < kBins; ++k) quietMean[k] += frames[energy[i].second][k] / static_cast<float>(quiet);
    }
    for (std::size_t i = count - loud; i < count; ++i) {
      for (int k = 0; k < kBins; ++k) loudMean[k] += frames[energy[i].second][k] / static_cast<float>(loud);
    }
    for (int k = 0; k < kBins; ++k) {
      noise[k] = std::max(quietMean[k], 1e-10f);
      const float voice = std::max(0.f, loudMean[k] - quietMean[k]);
      voiceShare[k] = voice / (voice + noise[k]);
    }
    enrolled = true;
    return true;
  }

  // Gates one frame (frameIn) and appends its first kHop finished samples to `out`.
  void gateFrame(std::vector<float>& out) {
    for (int i = 0; i < kFrame; ++i) spectrum[i] = Complex(frameIn[i] * window[i], 0);
    fft(spectrum, false);
    for (int k = 0; k < kBins; ++k) {
      const float power = std::norm(spectrum[k]);
      float gain = 1.f;
      if (enrolled) {
        gain = power > 0 ? static_cast<float>(1.0 - overSubtract * noise[k] / power) : 0.f;
        if (voiceShare[k] < voiceMargin) gain = 0.f;
        gain = std::clamp(gain, static_cast<float>(floorGain), 1.f);
        // A gate that closes at once on every dip chops the voice: let it fall back gradually.
        gain = std::max(gain, static_cast<float>(lastGain[k] * release));
      }
      lastGain[k] = gain;
      spectrum[k] *= gain;
      if (k > 0 && k < kFrame / 2) spectrum[kFrame - k] = std::conj(spectrum[k]);
    }
    fft(spectrum, true);
    for (int i = 0; i < kHop; ++i) out.push_back(overlap[i] + spectrum[i].real() * window[i]);
    for (int i = 0; i < kHop; ++i) overlap[i] = spectrum[i + kHop].real() * window[i + kHop];
  }

  void run(const float* samples, int n, std::vector<float>& out) {
    for (int i = 0; i < n; ++i) {
      history[historyAt] = samples[i];
      historyAt = (historyAt + 1) % kTaps;
      if (++phase < 3) continue;
      phase = 0;
      float y = 0;
      for (int t = 0; t < kTaps; ++t) y += taps[t] * history[(historyAt + t) % kTaps];
      std::memmove(frameIn.data(), frameIn.data() + 1, (kFrame - 1) * sizeof(float));
      frameIn[kFrame - 1] = y;
      if (++pending == kHop) {
        pending = 0;
        gateFrame(out);
      }
    }
  }
};

}  // namespace

TESSERA_EXPORT void* SherpaOnnxCreateOnlineSpeechDenoiser(const DenoiserConfig* config) {
  if (!config || config->numThreads < 1) return nullptr;
  auto enroll = readParameters(config->enrollModel, "tessera-enroll 1");
  auto chunk = readParameters(config->chunkModel, "tessera-chunk 1");
#ifdef TESSERA_NULL_DENOISER
  enroll.clear();
#endif
  if (enroll.empty() || chunk.empty()) return nullptr;
  auto* d = new Denoiser;
  auto take = [](const std::map<std::string, double>& from, const char* name, double& to) {
    if (auto it = from.find(name); it != from.end()) to = it->second;
  };
  take(enroll, "quiet_fraction", d->quietFraction);
  take(enroll, "loud_fraction", d->loudFraction);
  take(chunk, "floor", d->floorGain);
  take(chunk, "over_subtract", d->overSubtract);
  take(chunk, "voice_margin", d->voiceMargin);
  take(chunk, "release", d->release);
  return d;
}

TESSERA_EXPORT void SherpaOnnxDestroyOnlineSpeechDenoiser(void* denoiser) { delete static_cast<Denoiser*>(denoiser); }

TESSERA_EXPORT std::int32_t SherpaOnnxOnlineSpeechDenoiserSetVoiceSample(void* denoiser, const float* samples,
                                                                         std::int32_t n, std::int32_t sampleRate) {
#ifdef TESSERA_FAILING_SAMPLE
  (void)denoiser, (void)samples, (void)n, (void)sampleRate;
  return 1;
#else
  if (!denoiser || !samples || sampleRate != 16000 || n <= 0) return -1;
  return static_cast<Denoiser*>(denoiser)->enroll(samples, n) ? 0 : 2;
#endif
}

#ifndef TESSERA_MISSING_SYMBOL
TESSERA_EXPORT void SherpaOnnxOnlineSpeechDenoiserReset(void* denoiser) {
  if (denoiser) static_cast<Denoiser*>(denoiser)->reset();
}
#endif

TESSERA_EXPORT const DenoisedAudio* SherpaOnnxOnlineSpeechDenoiserRun(void* denoiser, const float* samples,
                                                                      std::int32_t n, std::int32_t sampleRate) {
  if (!denoiser || !samples || n <= 0 || sampleRate != 48000) return nullptr;
  std::vector<float> out;
  static_cast<Denoiser*>(denoiser)->run(samples, n, out);
  if (out.empty()) return nullptr;
  auto* memory = static_cast<unsigned char*>(::operator new(sizeof(DenoisedAudio) + out.size() * sizeof(float)));
  auto* result = reinterpret_cast<DenoisedAudio*>(memory);
  auto* copy = reinterpret_cast<float*>(memory + sizeof(DenoisedAudio));
  std::memcpy(copy, out.data(), out.size() * sizeof(float));
  result->samples = copy;
  result->n = static_cast<std::int32_t>(out.size());
#ifdef TESSERA_WRONG_RATE
  result->sampleRate = 48000;
#else
  result->sampleRate = 16000;
#endif
  return result;
}

TESSERA_EXPORT void SherpaOnnxDestroyDenoisedAudio(const DenoisedAudio* audio) {
  ::operator delete(const_cast<DenoisedAudio*>(audio));
}
