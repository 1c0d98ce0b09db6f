// stickers: the GIF sticker pipeline on a typical animation of about 2 MiB and on a worst case
// of about 30 MiB (as many frames of colour noise as the structure bounds allow in that size):
// the time of one conversion, the peak resident memory of the process doing it, and the size
// of the sticker it gives.
//
// Each conversion runs in a child process (fork), so its peak memory (ru_maxrss from wait4) is
// its own; the input is made by the parent before. Rounds alternate the cases; the report
// gives medians.
//
// Usage: stickers [--rounds=R]   (default 3)

#include <gif_lib.h>
#include <sys/resource.h>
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
  const std::size_t frameGuess = static_cast<std::size_t>(area) + area / 2;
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
  }
  EGifCloseFile(gif, &error);
  return out;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  long result = -1;  // sticker bytes, -1 on a refusal
};

Run convert(const Bytes& source) {
  int pipes[2];
  if (pipe(pipes) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    const auto start = Clock::now();
    auto sticker = compressStickerGIF(Context::background(), source, {});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const long size = sticker ? static_cast<long>(sticker->size()) : -1;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%.6f %ld\n", took, size);
    (void)!::write(pipes[1], line, static_cast<std::size_t>(n));
    _exit(0);
  }
  close(pipes[1]);
  char line[64] = {};
  const ssize_t n = read(pipes[0], line, sizeof line - 1);
  close(pipes[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Run run;
  if (n > 0) std::sscanf(line, "%lf %ld", &run.seconds, &run.result);
  run.peakKiB = usage.ru_maxrss;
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
    Bytes source;
    std::vector<double> seconds, peak;
    long result = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"typical (480 x 480, 64 colours)", noiseGif(480, 64, 2 * 1024 * 1024, 1000), {}, {}});
  cases.push_back({"worst (256 x 256, 16 colours)", noiseGif(256, 16, kWorstBytes, 1000), {}, {}});
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      const Run run = convert(c.source);
      c.seconds.push_back(run.seconds);
      c.peak.push_back(static_cast<double>(run.peakKiB) / 1024.0);
      c.result = run.result;
    }
  }
  for (const Case& c : cases) {
    std::printf("%-34s input %8.2f MiB: %7.3f s, peak %6.1f MiB, sticker %ld bytes\n", c.name,
                static_cast<double>(c.source.size()) / 1048576.0, median(c.seconds), median(c.peak), c.result);
  }
  return 0;
}
