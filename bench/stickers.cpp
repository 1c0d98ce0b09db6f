// stickers: the GIF sticker pipeline on a typical animation of about 2 MiB and on worst cases of
// about 30 MiB (as many frames of colour noise as the structure bounds allow in that size, small
// frames or the largest canvas):
// the time of one conversion, the peak resident memory of the process doing it, and the size
// of the sticker it gives.
//
// Each conversion runs in a child process (fork) that makes its input, resets its peak resident
// memory (/proc/self/clear_refs) and converts; the peak (VmHWM) then counts the input held in
// memory and everything the pipeline takes. Rounds alternate the cases; the report gives medians.
//
// Usage: stickers [--rounds=R]   (default 3)

#include <gif_lib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine.hpp"

#include "core/client/stickers/sticker_gif.hpp"
#include "util/context.hpp"

namespace {

using namespace mervik;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorstBytes = 31457280;

std::uint32_t next(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::uint32_t>(state >> 33);
}

int write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// A looping animation of `side` x `side` frames of noise over `colors` colours, with frames
// added while the file stays under `limit` bytes (and the frame bounds hold).
Bytes noiseGif(int side, int colors, std::size_t limit, std::size_t maxFrames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  std::vector<GifColorType> palette(static_cast<std::size_t>(colors));
  for (int i = 0; i < colors; ++i) {
    palette[static_cast<std::size_t>(i)] = {static_cast<GifByteType>(i * 37), static_cast<GifByteType>(i * 91),
                                            static_cast<GifByteType>(i * 13)};
  }
  ColorMapObject* map = GifMakeMapObject(colors, palette.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, side, side, 8, 0, map);
  GifFreeMapObject(map);
  const std::uint64_t area = static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side);
  // The next frame is taken to need as many bytes as the one before (the first, one a pixel).
  std::size_t frameGuess = static_cast<std::size_t>(area);
  std::vector<GifPixelType> row(static_cast<std::size_t>(side));
  std::uint64_t state = 7;
  std::size_t frames = 0;
  while (frames < maxFrames && (frames + 1) * area <= kStickerGifMaxArea && out.size() + frameGuess < limit) {
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 4, NO_TRANSPARENT_COLOR};
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    EGifPutImageDesc(gif, 0, 0, side, side, false, nullptr);
    for (int y = 0; y < side; ++y) {
      for (auto& p : row) p = static_cast<GifPixelType>(next(state) % static_cast<std::uint32_t>(colors));
      EGifPutLine(gif, row.data(), side);
    }
    ++frames;
    frameGuess = out.size() / frames;
  }
  EGifCloseFile(gif, &error);
  return out;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  long result = -1;  // sticker bytes, -1 on a refusal
  double inputMiB = 0;
};

long peakResidentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(status);
  return kib;
}

// One conversion of what `make` gives, in a child process.
template <class Make>
Run convert(const Make& make) {
  int pipes[2];
  if (pipe(pipes) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    const Bytes source = make();
    if (std::FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", reset);
      std::fclose(reset);
    }
    const auto start = Clock::now();
    auto sticker = compressStickerGIF(Context::background(), source, {});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const long size = sticker ? static_cast<long>(sticker->size()) : -1;
    char out[128];
    const int n = std::snprintf(out, sizeof out, "%.6f %ld %ld %.3f\n", took, size, peakResidentKiB(),
                                static_cast<double>(source.size()) / 1048576.0);
    (void)!::write(pipes[1], out, static_cast<std::size_t>(n));
    _exit(0);
  }
  close(pipes[1]);
  char line[128] = {};
  const ssize_t n = read(pipes[0], line, sizeof line - 1);
  close(pipes[0]);
  int status = 0;
  waitpid(child, &status, 0);
  Run run;
  if (n > 0) std::sscanf(line, "%lf %ld %ld %lf", &run.seconds, &run.result, &run.peakKiB, &run.inputMiB);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  std::printf("%s\n", mervik::bench::machineLine().c_str());
  struct Case {
    const char* name;
    int side, colors;
    std::size_t limit;
    std::vector<double> seconds, peak;
    Run last;
  };
  std::vector<Case> cases{{"typical (480 x 480, 64 colours)", 480, 64, 2 * 1024 * 1024, {}, {}, {}},
                          {"worst frames (256 x 256, 16 colours)", 256, 16, kWorstBytes, {}, {}, {}},
                          {"worst canvas (4096 x 4096, 16 colours)", 4096, 16, kWorstBytes, {}, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      c.last = convert([&c] { return noiseGif(c.side, c.colors, c.limit, 1000); });
      c.seconds.push_back(c.last.seconds);
      c.peak.push_back(static_cast<double>(c.last.peakKiB) / 1024.0);
    }
  }
  for (const Case& c : cases) {
    std::printf("%-40s input %6.2f MiB: %7.3f s, peak %6.1f MiB, sticker %ld bytes%s\n", c.name, c.last.inputMiB,
                median(c.seconds), median(c.peak), c.last.result, c.last.result < 0 ? " (refused)" : "");
  }
  return 0;
}
