import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceOptions, kSavedDevice, kSavedDeviceGone, kSystemDevice } from "../../../src/settings/devices";
import { megabytes, moduleButton, moduleOffer, moduleProgress, readModuleStatus } from "../../../src/settings/voice_module";
import { SampleCollector, acceptSample, kSampleNoInput, kSampleTooQuiet, remainingText, resampleTo16k, voicedFrames } from "../../../src/settings/voice_sample";
import { VoiceSettings, kMonitorFailed, type CheckEngine, type VoiceSettingsHost } from "../../../src/settings/voice_settings";
import { keyBinding, mouseBinding } from "../../../src/settings/talk_key_capture";
import { base64ToPcm } from "../../../src/voice/isolation";
import { kDefaultPreferences } from "../../../src/voice/host";

describe("device lists", () => {
  const devices = [
    { deviceId: "default", kind: "audioinput", label: "По умолчанию" },
    { deviceId: "m1", kind: "audioinput", label: "USB" },
    { deviceId: "m2", kind: "audioinput", label: "" },
    { deviceId: "s1", kind: "audiooutput", label: "" },
  ];
  it.each([
    ["system first, unnamed by position", "audioinput", devices, "", [["", kSystemDevice], ["m1", "USB"], ["m2", "Микрофон 2"]]],
    ["outputs", "audiooutput", devices, "s1", [["", kSystemDevice], ["s1", "Динамики 1"]]],
    ["saved, list not read yet", "audioinput", null, "x", [["", kSystemDevice], ["x", kSavedDevice]]],
    ["saved and gone", "audioinput", devices, "x", [["", kSystemDevice], ["m1", "USB"], ["m2", "Микрофон 2"], ["x", kSavedDeviceGone]]],
  ] as const)("%s", (_label, kind, list, saved, expected) => {
    expect(deviceOptions(kind, list, saved).map((o) => [o.value, o.label])).toEqual(expected);
  });
});

describe("module texts", () => {
  it.each([
    [78_203_624, "78,2"],
    [1_000_000, "1"],
    [0, "0"],
    [1_250_000, "1,3"],
  ])("%d bytes read %s MB", (bytes, text) => {
    expect(megabytes(bytes)).toBe(text);
  });

  it("offers, shows progress and names the button", () => {
    expect(moduleOffer(78_203_624)).toBe("Для выделения голоса скачайте модуль распознавания голоса (78,2 МБ) с сайта Mervik.");
    expect(moduleOffer(0)).toBe("Для выделения голоса скачайте модуль распознавания голоса с сайта Mervik.");
    expect(moduleProgress(39_101_812, 78_203_624)).toBe("Загрузка · 39,1 из 78,2 МБ (50%)");
    expect(moduleButton(null)).toBe("Проверить ещё раз");
    expect(moduleButton(readModuleStatus({ state: "error", total: 1, received: 0, error: "x" }))).toBe("Повторить загрузку");
    expect(moduleButton(readModuleStatus({ state: "missing", total: 1, received: 0 }))).toBe("Скачать");
    expect(readModuleStatus({ state: "odd" })).toBeNull();
  });
});

describe("voice sample", () => {
  const tone = (seconds: number, amplitude: number, rate = 48000) => {
    const out = new Float32Array(seconds * rate);
    for (let i = 0; i < out.length; i++) out[i] = amplitude * Math.sin((2 * Math.PI * 220 * i) / rate);
    return out;
  };

  it("resamples to 16 kHz 16-bit", () => {
    const pcm = resampleTo16k(Float32Array.of(0, 0.5, 1, 0.25, 0.25, 0.25), 48000);
    expect([...pcm]).toEqual([0, 8192]);
  });

  it("accepts five seconds of audible speech and refuses quiet ones", () => {
    const loud = acceptSample(tone(5, 0.1), 48000);
    expect("sample" in loud).toBe(true);
    expect(base64ToPcm((loud as { sample: string }).sample)!.length).toBe(80000);
    // 120 in 16-bit RMS is 0.00366; a sine of amplitude 0.004 has RMS 0.0028.
    expect(acceptSample(tone(5, 0.004), 48000)).toEqual({ error: kSampleTooQuiet });
  });

  it("needs 75 voiced 20 ms frames", () => {
    const pcm = new Int16Array(320 * 100);
    for (let i = 0; i < 320 * 75; i++) pcm[i] = i % 2 === 0 ? 200 : -200;
    expect(voicedFrames(pcm)).toBe(75);
    expect(voicedFrames(pcm.subarray(0, 320 * 74))).toBe(74);
  });

  it("collects five seconds with a bar per 50 ms", () => {
    const c = new SampleCollector(48000);
    expect(c.secondsLeft).toBe(5);
    const chunk = new Float32Array(2400).fill(0.5);
    for (let i = 0; i < 20; i++) c.add(chunk);
    expect(c.secondsLeft).toBe(4);
    expect(c.bars).toHaveLength(20);
    for (let i = 0; i < 100; i++) c.add(chunk);
    expect(c.done).toBe(true);
    expect(c.samples().length).toBe(240000);
    expect(remainingText(3)).toBe("Говорите · осталось 3 с");
  });
});

describe("talk key capture", () => {
  it.each([
    [{ code: "F8", key: "F8", keyCode: 119 }, { vk: 119, code: "F8", label: "F8" }],
    [{ code: "KeyV", key: "v", keyCode: 86 }, { vk: 86, code: "KeyV", label: "V" }],
    [{ code: "Space", key: " ", keyCode: 32 }, { vk: 32, code: "Space", label: "Пробел" }],
    [{ code: "Escape", key: "Escape", keyCode: 27 }, null],
    [{ code: "", key: "Unidentified", keyCode: 0 }, null],
  ])("%o binds %o", (e, binding) => {
    expect(keyBinding(e)).toEqual(binding);
  });

  it("takes only the extra mouse buttons", () => {
    expect(mouseBinding(0)).toBeNull();
    expect(mouseBinding(1)?.code).toBe("Mouse1");
    expect(mouseBinding(3)?.vk).toBe(5);
  });
});

class FakeEngine implements CheckEngine {
  opened: unknown[] = [];
  onChunk: ((c: Float32Array) => void) | null = null;
  closed = false;
  monitoring = false;
  mic = { hasMicrophone: true, warning: "" };
  gate: (rms: number, open: boolean) => void = () => undefined;
  release: (() => void) | null = null;
  sinkFails = false;
  async open(prefs: unknown) {
    this.opened.push(prefs);
    if (this.release) await new Promise<void>((r) => (this.release = r));
    return this.mic;
  }
  setMicrophone() {}
  async setOutputDevice() {
    if (this.sinkFails) throw new Error("no sink");
  }
  monitor(on: boolean) {
    this.monitoring = on;
  }
  async record(onChunk: (c: Float32Array) => void) {
    this.onChunk = onChunk;
    return () => (this.onChunk = null);
  }
  sampleRate() {
    return 48000;
  }
  close() {
    this.closed = true;
  }
}

function voiceHost(answer: (method: string) => unknown = () => ({ state: "ready", total: 10, received: 10 })) {
  const engines: FakeEngine[] = [];
  const calls: string[] = [];
  const recordingStates: boolean[] = [];
  let nextEngine: (e: FakeEngine) => void = () => undefined;
  const host: VoiceSettingsHost = {
    has: () => true,
    canCapture: () => true,
    call: async (method) => {
      calls.push(method);
      return answer(method);
    },
    makeEngine: (gate) => {
      const e = new FakeEngine();
      e.gate = gate;
      nextEngine(e);
      engines.push(e);
      return e;
    },
    recording: (on) => void recordingStates.push(on),
    playSample: async () => undefined,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return { host, engines, calls, recordingStates, onEngine: (fn: (e: FakeEngine) => void) => (nextEngine = fn) };
}

const prefs = { ...kDefaultPreferences, isolationSample: "old" };
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("voice settings", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("records a sample: seconds left, then the accepted sample; the air is muted meanwhile", async () => {
    const t = voiceHost();
    const v = new VoiceSettings(t.host);
    await v.refreshModule();
    const result = v.recordSample(prefs);
    await flush();
    const engine = t.engines[0]!;
    expect(engine.opened[0]).toMatchObject({ isolationSample: "" });
    const chunk = new Float32Array(2400);
    for (let i = 0; i < chunk.length; i++) chunk[i] = 0.1 * Math.sin((2 * Math.PI * 220 * i) / 48000);
    for (let i = 0; i < 20; i++) engine.onChunk!(chunk);
    expect(v.recording.value?.secondsLeft).toBe(4);
    expect(v.recording.value?.bars).toHaveLength(20);
    for (let i = 0; i < 80; i++) engine.onChunk!(chunk);
    const sample = await result;
    expect(base64ToPcm(sample)!.length).toBe(80000);
    expect(v.recording.value).toBeNull();
    expect(engine.closed).toBe(true);
    expect(t.recordingStates).toEqual([true, false]);
  });

  it("refuses a quiet sample and gives up after ten seconds without one", async () => {
    const t = voiceHost();
    const v = new VoiceSettings(t.host);
    await v.refreshModule();
    const quiet = v.recordSample(prefs);
    await flush();
    for (let i = 0; i < 100; i++) t.engines[0]!.onChunk!(new Float32Array(2400));
    expect(await quiet).toBe("");
    expect(v.sampleError.value).toBe(kSampleTooQuiet);
    const silent = v.recordSample(prefs);
    await flush();
    vi.advanceTimersByTime(10_000);
    expect(await silent).toBe("");
    expect(v.sampleError.value).toBe(kSampleNoInput);
    expect(t.engines[1]!.closed).toBe(true);
  });

  it("needs the module before recording", async () => {
    const t = voiceHost(() => ({ state: "missing", total: 78_203_624, received: 0 }));
    const v = new VoiceSettings(t.host);
    await v.refreshModule();
    expect(await v.recordSample(prefs)).toBe("");
    expect(t.engines).toHaveLength(0);
  });

  it("polls the module every 350 ms while it downloads", async () => {
    let received = 0;
    const t = voiceHost((method) => {
      if (method === "DownloadVoiceModule") return { state: "downloading", total: 100, received: 0 };
      received += 50;
      return received >= 100 ? { state: "ready", total: 100, received: 100 } : { state: "downloading", total: 100, received };
    });
    const v = new VoiceSettings(t.host);
    v.module.value = { state: "missing", total: 100, received: 0, error: "" };
    await v.download();
    expect(v.module.value?.state).toBe("downloading");
    await vi.advanceTimersByTimeAsync(350);
    expect(v.module.value).toMatchObject({ state: "downloading", received: 50 });
    await vi.advanceTimersByTimeAsync(350);
    expect(v.module.value?.state).toBe("ready");
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.calls).toEqual(["DownloadVoiceModule", "VoiceModuleStatus", "VoiceModuleStatus"]);
    // Polling ends with the tab and resumes when the state is read again.
    received = 0;
    await v.download();
    v.stopPolling();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.calls).toHaveLength(4);
  });

  it("a state that could not be read is read again instead of downloading", async () => {
    const t = voiceHost(() => {
      throw new Error("bridge");
    });
    const v = new VoiceSettings(t.host);
    await v.refreshModule();
    expect(v.module.value).toBeNull();
    expect(v.moduleRead.value).toBe(true);
    await v.download();
    expect(t.calls).toEqual(["VoiceModuleStatus", "VoiceModuleStatus"]);
  });

  it("the check shows the gate's reports and coalesces changes made while starting", async () => {
    const t = voiceHost();
    t.onEngine((e) => (e.release = () => undefined));
    const v = new VoiceSettings(t.host);
    const started = v.startCheck({ ...prefs, noiseFloor: -40 });
    await flush();
    v.updateCheck({ ...prefs, noiseFloor: -30 });
    v.updateCheck({ ...prefs, noiseFloor: -25 });
    t.onEngine(() => undefined);
    t.engines[0]!.release!();
    await started;
    await flush();
    expect(t.engines).toHaveLength(2);
    expect(t.engines[0]!.closed).toBe(true);
    expect(t.engines[1]!.opened[0]).toMatchObject({ noiseFloor: -25 });
    t.engines[1]!.gate(0.05, true);
    expect(v.check.value).toMatchObject({ starting: false, rms: 0.05, open: true });
    t.engines[0]!.gate(0.5, false);
    expect(v.check.value?.rms).toBe(0.05);
    v.stopCheck();
    expect(t.engines[1]!.closed).toBe(true);
    expect(v.check.value).toBeNull();
  });

  it("listening to oneself that cannot reach the output says so", async () => {
    const t = voiceHost();
    t.onEngine((e) => (e.sinkFails = true));
    const v = new VoiceSettings(t.host);
    await v.startCheck(prefs);
    await v.listen(true, "speaker-2");
    expect(v.checkError.value).toBe(kMonitorFailed);
    expect(v.check.value?.listening).toBe(false);
    expect(t.engines[0]!.monitoring).toBe(false);
    await v.listen(true, "");
    expect(t.engines[0]!.monitoring).toBe(true);
  });

  it("a microphone that cannot be opened ends the check with its reason", async () => {
    const t = voiceHost();
    t.onEngine((e) => (e.mic = { hasMicrophone: false, warning: "Микрофон не найден" }));
    const v = new VoiceSettings(t.host);
    await v.startCheck(prefs);
    expect(v.check.value).toBeNull();
    expect(v.checkError.value).toBe("Микрофон не найден");
  });
});
