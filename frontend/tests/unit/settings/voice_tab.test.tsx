// @vitest-environment jsdom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { SettingsDialog } from "../../../src/settings/dialog";
import type { SettingsVoiceHost } from "../../../src/settings/host";
import { kSampleStoreFailed } from "../../../src/settings/voice_profile";
import type { CheckEngine } from "../../../src/settings/voice_settings";
import type { VoicePreferences } from "../../../src/voice/host";
import { step } from "../page_step";
import { settingsHost, kSettingsMethods } from "./settings_host";

afterEach(() => {
  document.body.innerHTML = "";
});

function voiceHost(module: unknown = { state: "ready", total: 78_203_624, received: 78_203_624 }, capture = true) {
  const applied: VoicePreferences[] = [];
  const paused: boolean[] = [];
  let failApply = false;
  const host: SettingsVoiceHost = {
    has: (method) => method === "VoiceModuleStatus" || method === "DownloadVoiceModule",
    canCapture: () => capture,
    call: async () => module,
    makeEngine: () => ({}) as CheckEngine,
    recording: () => undefined,
    playSample: async () => undefined,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    applyDevices: async (prefs) => {
      applied.push(prefs);
      if (failApply) throw "Не удалось выбрать устройство вывода";
    },
    pauseBinding: (p) => void paused.push(p),
    listDevices: async () => [
      { deviceId: "mic-1", kind: "audioinput", label: "Гарнитура" },
      { deviceId: "out-1", kind: "audiooutput", label: "" },
    ],
    askMicrophone: async () => undefined,
    canChooseOutput: () => true,
  };
  return { host, applied, paused, failApply: () => (failApply = true) };
}

async function openVoice(tab: "voice" | "devices", stored: Record<string, unknown> = {}, module?: unknown, capture = true) {
  const v = voiceHost(module, capture);
  const t = settingsHost((method) => (method === "GetAutostart" ? { enabled: false, inTray: false } : null), kSettingsMethods, stored, v.host);
  t.live({ name: "Оля" });
  const root = document.createElement("div");
  document.body.appendChild(root);
  await step(() => render(<SettingsDialog page={t.host} />, root));
  await step(() => t.settings.open(tab));
  await step(() => undefined);
  const $ = <E extends Element = HTMLElement>(s: string) => root.querySelector<E>(s);
  const set = (s: string, value: string, event = "change") =>
    step(() => {
      const input = $<HTMLInputElement | HTMLSelectElement>(s)!;
      input.value = value;
      input.dispatchEvent(new Event(event, { bubbles: true }));
    });
  const save = () => step(() => $<HTMLFormElement>("form.settings")!.requestSubmit());
  return { ...t, ...v, root, $, set, save };
}

describe("voice and devices tabs", () => {
  it("come first with their headings and pause push to talk while the dialog is open", async () => {
    const d = await openVoice("voice");
    const tabs = [...d.root.querySelectorAll("[role=tab]")].map((t) => t.id);
    expect(tabs.slice(0, 2)).toEqual(["tab-voice", "tab-devices"]);
    expect(d.$(".settings-heading")!.textContent).toBe("Голос и фильтры");
    expect(d.paused.at(-1)).toBe(true);
    await step(() => d.settings.close());
    expect(d.paused.at(-1)).toBe(false);
  });

  it("fill from the defaults and show no change until one is made", async () => {
    const d = await openVoice("devices");
    expect(d.$<HTMLInputElement>("#pref-sensitivity")!.value).toBe("100");
    expect(d.$<HTMLInputElement>("#pref-volume")!.value).toBe("85");
    expect(d.$<HTMLSelectElement>("#pref-talk-mode")!.value).toBe("open");
    const inputs = [...d.$<HTMLSelectElement>("#pref-input")!.options].map((o) => o.textContent);
    expect(inputs).toEqual(["Системное устройство", "Гарнитура"]);
    const outputs = [...d.$<HTMLSelectElement>("#pref-output")!.options].map((o) => o.textContent);
    expect(outputs).toEqual(["Системное устройство", "Динамики 1"]);
    expect(d.$("#prefs-changed")).toBeNull();
    await d.set("#pref-volume", "40", "input");
    expect(d.$("#prefs-changed")).not.toBeNull();
    await d.set("#pref-volume", "85", "input");
    expect(d.$("#prefs-changed")).toBeNull();
  });

  it("a saved device that is gone says so", async () => {
    const d = await openVoice("devices", { "mervik.preferences.u1": { input: "old-mic" } });
    const options = [...d.$<HTMLSelectElement>("#pref-input")!.options].map((o) => [o.value, o.textContent]);
    expect(options.at(-1)).toEqual(["old-mic", "Сохранённое устройство (недоступно)"]);
  });

  it("saving applies the devices to the air and keeps them in the preferences", async () => {
    const d = await openVoice("devices");
    await d.set("#pref-input", "mic-1");
    await d.set("#pref-sensitivity", "150", "input");
    await d.set("#pref-talk-mode", "hold");
    expect(d.$("#pref-talk-key")!.textContent).toBe("F8");
    await d.save();
    expect(d.applied).toHaveLength(1);
    expect(d.applied[0]).toMatchObject({ inputDevice: "mic-1", sensitivity: 150, mode: "hold", noiseFloor: -36, volume: 85, isolationSample: "" });
    expect(d.store.get("mervik.preferences.u1")).toMatchObject({ input: "mic-1", sensitivity: 150, talkMode: "hold" });
    expect(d.store.get("mervik.voice.u1")).toBeUndefined();
    expect(d.$("#prefs")).toBeNull();
  });

  it("the voice profile is kept under mervik.voice. and removed when the sample is", async () => {
    const d = await openVoice("voice", { "mervik.voice.u1": { enabled: true, sample: "AAAA" } });
    expect(d.$<HTMLInputElement>("#pref-voice-isolation")!.checked).toBe(true);
    expect(d.$("#voice-sample-record")!.textContent).toBe("Записать заново");
    await step(() => d.$<HTMLElement>("#voice-sample-remove")!.click());
    expect(d.$("#prefs-changed")).not.toBeNull();
    await d.save();
    expect(d.store.get("mervik.voice.u1")).toBeUndefined();
    expect(d.applied[0]!.isolationSample).toBe("");
  });

  it("a profile the store refuses restores the previous devices and says why", async () => {
    const d = await openVoice("voice", { "mervik.voice.u1": { enabled: true, sample: "AAAA" } });
    await step(() => {
      const box = d.$<HTMLInputElement>("#pref-voice-isolation")!;
      box.checked = false;
      box.dispatchEvent(new Event("change", { bubbles: true }));
    });
    d.store.failWrites = true;
    await d.save();
    expect(d.$("#prefs-error")!.textContent).toBe(kSampleStoreFailed);
    expect(d.applied.map((p) => p.isolationSample)).toEqual(["", "AAAA"]);
    expect(d.$("#prefs")).not.toBeNull();
  });

  it("offers the module download when it is missing", async () => {
    const d = await openVoice("voice", {}, { state: "missing", total: 78_203_624, received: 0 });
    expect(d.$("#voice-module-text")!.textContent).toBe("Для выделения голоса скачайте модуль распознавания голоса (78,2 МБ) с сайта Mervik.");
    expect(d.$("#voice-module-download")!.textContent).toBe("Скачать");
    expect(d.$("#voice-sample-record")).toBeNull();
  });

  it("a web view without microphone capture offers neither the check nor the recording", async () => {
    const d = await openVoice("voice", { "mervik.voice.u1": { enabled: true, sample: "AAAA" } }, undefined, false);
    expect(d.$("#mic-check")).toBeNull();
    expect(d.$("#voice-sample-record")).toBeNull();
    expect(d.$("#voice-sample-play")).not.toBeNull();
    const live = await openVoice("voice");
    expect(live.$("#mic-check-toggle")!.textContent).toBe("Проверить микрофон");
    expect(live.$("#voice-sample-record")!.textContent).toBe("Записать образец");
  });

  it("nothing is saved when nothing changed", async () => {
    const d = await openVoice("voice");
    const writes = d.store.writes.length;
    await d.save();
    expect(d.applied).toEqual([]);
    expect(d.store.writes.length).toBe(writes);
  });
});
