// The direct transport's 20 ms frame: a 4-byte big-endian sequence number, then 480 mono samples
// at 24 kHz as signed 16-bit little-endian. The capture runs at 48 kHz, so each output sample is
// the mean of two input samples (after a low-pass in the graph, which keeps this from aliasing).

export const kFrameSamples = 480;
export const kFrameBytes = 4 + kFrameSamples * 2;
export const kCaptureSamples = kFrameSamples * 2;
export const kFrameRate = 24_000;

// One 16-bit sample from a float in [-1, 1] (clamped, scaled by 32,767, rounded).
export function toInt16(value: number): number {
  const clamped = Math.max(-1, Math.min(1, Number.isFinite(value) ? value : 0));
  return Math.round(clamped * 32767);
}

// Packs `samples48` (960 samples at 48 kHz) as the frame numbered `sequence`.
export function packFrame(sequence: number, samples48: ArrayLike<number>): Uint8Array {
  if (samples48.length !== kCaptureSamples) throw new RangeError(`a frame takes ${kCaptureSamples} input samples`);
  const bytes = new Uint8Array(kFrameBytes);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, sequence >>> 0, false);
  for (let i = 0; i < kFrameSamples; i++) {
    const mean = (samples48[2 * i]! + samples48[2 * i + 1]!) / 2;
    view.setInt16(4 + 2 * i, toInt16(mean), true);
  }
  return bytes;
}

export interface DirectFrame {
  sequence: number;
  // 480 samples at 24 kHz in [-1, 1].
  samples: Float32Array;
}

// A received frame, or null when it has another length.
export function unpackFrame(bytes: Uint8Array): DirectFrame | null {
  if (bytes.length !== kFrameBytes) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const samples = new Float32Array(kFrameSamples);
  for (let i = 0; i < kFrameSamples; i++) samples[i] = view.getInt16(4 + 2 * i, true) / 32767;
  return { sequence: view.getUint32(0, false), samples };
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The bytes of `text`, or null when it is not Base64.
export function fromBase64(text: string): Uint8Array | null {
  try {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}
