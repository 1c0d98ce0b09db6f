// The speech model's input features: 20 ms frames (320 samples at 16 kHz) every 10 ms, without
// padding, under a periodic Hann window; the power spectrum of bins 0 to 160; 64 triangular mel
// filters with edges evenly spaced on the HTK mel scale from 0 to 8 kHz; the natural logarithm of
// each band's energy, clamped to [1e-9, 1e9]. The result is laid out as the encoder takes it,
// (1, 64, frames): band-major.

export const kSampleRate = 16_000;
export const kFrameLength = 320;
export const kFrameStep = 160;
export const kBins = kFrameLength / 2 + 1;
export const kMelBands = 64;
const kMaxFrequency = 8_000;
const kFloor = 1e-9;
const kCeiling = 1e9;

export const hzToMel = (hz: number) => 2595 * Math.log10(1 + hz / 700);
export const melToHz = (mel: number) => 700 * (10 ** (mel / 2595) - 1);

export function frameCount(samples: number): number {
  return samples < kFrameLength ? 0 : Math.floor((samples - kFrameLength) / kFrameStep) + 1;
}

// The 66 filter edges in Hz.
export function melEdges(): number[] {
  const top = hzToMel(kMaxFrequency);
  return Array.from({ length: kMelBands + 2 }, (_, i) => melToHz((top * i) / (kMelBands + 1)));
}

// filters[band][bin]: the weight of a spectrum bin in a band.
function melFilters(): Float32Array[] {
  const edges = melEdges();
  return Array.from({ length: kMelBands }, (_, band) => {
    const [low, centre, high] = [edges[band]!, edges[band + 1]!, edges[band + 2]!];
    const weights = new Float32Array(kBins);
    for (let bin = 0; bin < kBins; bin += 1) {
      const hz = (bin * kSampleRate) / kFrameLength;
      if (hz > low && hz <= centre) weights[bin] = (hz - low) / (centre - low);
      else if (hz > centre && hz < high) weights[bin] = (high - hz) / (high - centre);
    }
    return weights;
  });
}

interface Tables {
  window: Float64Array;
  cos: Float64Array;
  sin: Float64Array;
  filters: Float32Array[];
}

let tables: Tables | null = null;

function getTables(): Tables {
  if (tables) return tables;
  const window = new Float64Array(kFrameLength);
  for (let n = 0; n < kFrameLength; n += 1) window[n] = 0.5 - 0.5 * Math.cos((2 * Math.PI * n) / kFrameLength);
  // One period of the transform's twiddles: index (bin × n) mod 320.
  const cos = new Float64Array(kFrameLength);
  const sin = new Float64Array(kFrameLength);
  for (let i = 0; i < kFrameLength; i += 1) {
    cos[i] = Math.cos((2 * Math.PI * i) / kFrameLength);
    sin[i] = Math.sin((2 * Math.PI * i) / kFrameLength);
  }
  tables = { window, cos, sin, filters: melFilters() };
  return tables;
}

export interface Features {
  data: Float32Array; // kMelBands × frames, band-major
  frames: number;
}

export function logMelFeatures(samples: Float32Array): Features {
  const { window, cos, sin, filters } = getTables();
  const frames = frameCount(samples.length);
  const data = new Float32Array(kMelBands * frames);
  const frame = new Float64Array(kFrameLength);
  const power = new Float64Array(kBins);
  for (let t = 0; t < frames; t += 1) {
    const start = t * kFrameStep;
    for (let n = 0; n < kFrameLength; n += 1) frame[n] = samples[start + n]! * window[n]!;
    for (let bin = 0; bin < kBins; bin += 1) {
      let re = 0;
      let im = 0;
      let index = 0;
      for (let n = 0; n < kFrameLength; n += 1) {
        re += frame[n]! * cos[index]!;
        im -= frame[n]! * sin[index]!;
        index += bin;
        if (index >= kFrameLength) index -= kFrameLength;
      }
      power[bin] = re * re + im * im;
    }
    for (let band = 0; band < kMelBands; band += 1) {
      const weights = filters[band]!;
      let energy = 0;
      for (let bin = 0; bin < kBins; bin += 1) energy += weights[bin]! * power[bin]!;
      data[band * frames + t] = Math.log(Math.min(kCeiling, Math.max(kFloor, energy)));
    }
  }
  return { data, frames };
}
