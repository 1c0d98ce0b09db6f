// The tabs "Голос и фильтры" (noise filter, gate threshold, microphone check, personal voice
// isolation, direct voice) and "Устройства" (input, talk mode and key, sensitivity, output,
// volume). Both edit the draft; the live parts (check, module, sample) are the model's.

import { useState } from "preact/hooks";
import { deviceOptions, type DeviceKind } from "./devices";
import type { Preferences, TalkMode } from "./preferences";
import type { SettingsSnapshot } from "./save_plan";
import { keyBinding, mouseBinding } from "./talk_key_capture";
import { moduleButton, moduleOffer, moduleProgress } from "./voice_module";
import { remainingText } from "./voice_sample";
import type { SettingsViewHost } from "./view_host";
import type { SettingsModel } from "./model";
import { kIsolationUnavailable } from "../voice/isolation";

const kFloorMin = -60;
const kFloorMax = -20;

// The check's meter text: the gate's level in dB on the threshold slider's scale.
export function meterText(rms: number | null): string {
  if (rms === null) return "—";
  const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
  return db < kFloorMin ? "ниже " + kFloorMin + " дБ" : Math.round(db) + " дБ";
}

export function meterPercent(rms: number | null): number {
  if (rms === null || rms <= 0) return 0;
  const db = 20 * Math.log10(rms);
  return Math.max(0, Math.min(100, ((db - kFloorMin) / (kFloorMax - kFloorMin)) * 100));
}

function valueOf(e: Event): string {
  return (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
}

function checkedOf(e: Event): boolean {
  return (e.currentTarget as HTMLInputElement).checked;
}

function MicrophoneCheck({ model, draft }: { model: SettingsModel; draft: SettingsSnapshot }) {
  const voice = model.voice!;
  if (!voice.canCapture) return null;
  const check = voice.check.value;
  const prefs = model.voicePreferences(draft);
  return (
    <section class="settings-group" id="mic-check">
      <h3>Проверка микрофона</h3>
      <div class="settings-row">
        {check ? (
          <button type="button" id="mic-check-toggle" onClick={() => voice.stopCheck()}>
            Остановить проверку
          </button>
        ) : (
          <button type="button" id="mic-check-toggle" disabled={voice.recording.value !== null} onClick={() => void voice.startCheck(prefs)}>
            Проверить микрофон
          </button>
        )}
        {check && (
          <label>
            <input type="checkbox" id="mic-check-listen" checked={check.listening} onChange={(e) => void voice.listen(checkedOf(e), draft.prefs.output)} />
            <span>Слушать себя</span>
          </label>
        )}
      </div>
      {check && (
        <div class="mic-meter" id="mic-meter">
          <div class="mic-meter-track">
            <div class="mic-meter-level" style={{ width: `${meterPercent(check.rms)}%` }} />
            <div class="mic-meter-threshold" style={{ left: `${((draft.prefs.noiseFloor - kFloorMin) / (kFloorMax - kFloorMin)) * 100}%` }} />
          </div>
          <span id="mic-meter-db">{check.starting ? "Запуск…" : meterText(check.rms)}</span>
          {!check.starting && check.rms !== null && (
            <span id="mic-meter-gate" class={check.open ? "gate-open" : "gate-closed"}>
              {check.open ? "Речь проходит" : "Звук отсечён"}
            </span>
          )}
        </div>
      )}
      <p id="mic-check-error" class="error" role="alert">
        {voice.checkError.value}
      </p>
    </section>
  );
}

function Isolation({ page, draft }: { page: SettingsViewHost; draft: SettingsSnapshot }) {
  const model = page.settings;
  const voice = model.voice!;
  const [playError, setPlayError] = useState("");
  if (!voice.offered) {
    return (
      <section class="settings-group" id="voice-isolation">
        <h3>Выделение голоса</h3>
        <p class="settings-note">{kIsolationUnavailable}</p>
      </section>
    );
  }
  const status = voice.module.value;
  const read = voice.moduleRead.value;
  const recording = voice.recording.value;
  const sample = draft.voice.sample;
  const ready = status?.state === "ready";
  const record = async () => {
    const got = await voice.recordSample(model.voicePreferences(draft));
    if (got !== "") model.update((d) => (d.voice = { enabled: true, sample: got }));
  };
  return (
    <section class="settings-group" id="voice-isolation">
      <h3>Выделение голоса</h3>
      {read && !ready && (
        <div class="settings-row" id="voice-module">
          <span id="voice-module-text">
            {status?.state === "downloading" ? moduleProgress(status.received, status.total) : moduleOffer(status?.total ?? 0)}
          </span>
          {status?.state !== "downloading" && voice.canDownload && (
            <button type="button" id="voice-module-download" onClick={() => void voice.download()}>
              {moduleButton(status)}
            </button>
          )}
          {status?.state === "error" && status.error !== "" && (
            <span id="voice-module-error" class="error">
              {status.error}
            </span>
          )}
        </div>
      )}
      {ready && (
        <>
          <label class="settings-row">
            <input
              type="checkbox"
              id="pref-voice-isolation"
              checked={draft.voice.enabled && sample !== ""}
              disabled={sample === ""}
              onChange={(e) => model.update((d) => (d.voice.enabled = checkedOf(e)))}
            />
            <span>Выделять мой голос</span>
          </label>
          <div class="settings-row">
            {voice.canCapture && <button type="button" id="voice-sample-record" disabled={recording !== null} onClick={() => void record()}>
              {sample === "" ? "Записать образец" : "Записать заново"}
            </button>}
            {sample !== "" && recording === null && (
              <>
                <button
                  type="button"
                  id="voice-sample-play"
                  onClick={() => {
                    setPlayError("");
                    voice.playSample(sample, draft.prefs.output).catch((err: unknown) => setPlayError(String(err)));
                  }}
                >
                  Прослушать
                </button>
                <button type="button" id="voice-sample-remove" onClick={() => model.update((d) => (d.voice = { enabled: false, sample: "" }))}>
                  Удалить образец
                </button>
              </>
            )}
          </div>
          {recording && (
            <div class="voice-sample-recording" id="voice-sample-recording">
              <span id="voice-sample-left">{remainingText(recording.secondsLeft)}</span>
              <div class="voice-sample-bars">
                {recording.bars.map((peak, i) => (
                  <span key={i} style={{ height: `${Math.max(4, peak * 100)}%` }} />
                ))}
              </div>
            </div>
          )}
          {sample !== "" && recording === null && <span id="voice-sample-kept">Образец записан</span>}
        </>
      )}
      <p id="voice-sample-error" class="error" role="alert">
        {voice.sampleError.value || playError}
      </p>
    </section>
  );
}

export function VoiceTab({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value;
  if (!draft || !model.voice) return null;
  const prefs = draft.prefs;
  return (
    <div class="settings-voice">
      <label class="settings-row">
        <input type="checkbox" id="pref-noise" checked={prefs.noise} onChange={(e) => model.update((d) => (d.prefs.noise = checkedOf(e)))} />
        <span>Шумоподавление</span>
      </label>
      <label class="settings-row">
        <span>Порог шумоподавления</span>
        <input
          type="range"
          id="pref-noise-floor"
          min={kFloorMin}
          max={kFloorMax}
          step={1}
          value={prefs.noiseFloor}
          disabled={!prefs.noise}
          onInput={(e) => model.update((d) => (d.prefs.noiseFloor = Number(valueOf(e))))}
        />
        <span id="pref-noise-floor-value">{prefs.noiseFloor} дБ</span>
      </label>
      <MicrophoneCheck model={model} draft={draft} />
      <Isolation page={page} draft={draft} />
      {page.can("directVoice") && (
        <label class="settings-row">
          <input
            type="checkbox"
            id="pref-experimental-voice"
            checked={prefs.experimentalVoice}
            onChange={(e) => model.update((d) => (d.prefs.experimentalVoice = checkedOf(e)))}
          />
          <span>Экспериментальный прямой звук</span>
        </label>
      )}
    </div>
  );
}

function DeviceSelect({ model, kind, id, label, value, disabled, set }: {
  model: SettingsModel;
  kind: DeviceKind;
  id: string;
  label: string;
  value: string;
  disabled?: boolean;
  set: (prefs: Preferences, value: string) => void;
}) {
  const options = deviceOptions(kind, model.devices.value, value);
  return (
    <label class="settings-row">
      <span>{label}</span>
      <select id={id} value={value} disabled={disabled} onChange={(e) => model.update((d) => set(d.prefs, valueOf(e)))}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function TalkKeyButton({ model, prefs }: { model: SettingsModel; prefs: Preferences }) {
  const [capturing, setCapturing] = useState(false);
  const take = (binding: Preferences["talkKey"] | null) => {
    setCapturing(false);
    if (binding) model.update((d) => (d.prefs.talkKey = binding));
  };
  return (
    <label class="settings-row">
      <span>Кнопка разговора</span>
      <button
        type="button"
        id="pref-talk-key"
        aria-pressed={capturing}
        onClick={() => setCapturing(true)}
        onKeyDown={(e) => {
          if (!capturing) return;
          e.preventDefault();
          e.stopPropagation();
          take(keyBinding(e));
        }}
        onMouseDown={(e) => {
          if (!capturing) return;
          const binding = mouseBinding(e.button);
          if (binding) {
            e.preventDefault();
            take(binding);
          }
        }}
        onBlur={() => setCapturing(false)}
      >
        {capturing ? "Нажмите клавишу…" : prefs.talkKey.label}
      </button>
    </label>
  );
}

export function DevicesTab({ page }: { page: SettingsViewHost }) {
  const model = page.settings;
  const draft = model.draft.value;
  if (!draft || !model.voice) return null;
  const prefs = draft.prefs;
  return (
    <div class="settings-devices">
      <DeviceSelect model={model} kind="audioinput" id="pref-input" label="Микрофон" value={prefs.input} set={(p, v) => (p.input = v)} />
      <label class="settings-row">
        <span>Режим микрофона</span>
        <select id="pref-talk-mode" value={prefs.talkMode} onChange={(e) => model.update((d) => (d.prefs.talkMode = valueOf(e) as TalkMode))}>
          <option value="open">Открытый микрофон</option>
          <option value="hold">Кнопка разговора</option>
        </select>
      </label>
      {prefs.talkMode === "hold" && <TalkKeyButton model={model} prefs={prefs} />}
      <label class="settings-row">
        <span>Чувствительность микрофона</span>
        <input type="range" id="pref-sensitivity" min={0} max={200} step={1} value={prefs.sensitivity} onInput={(e) => model.update((d) => (d.prefs.sensitivity = Number(valueOf(e))))} />
        <span id="pref-sensitivity-value">{prefs.sensitivity}%</span>
      </label>
      <DeviceSelect
        model={model}
        kind="audiooutput"
        id="pref-output"
        label="Устройство вывода"
        value={prefs.output}
        disabled={!model.canChooseOutput()}
        set={(p, v) => (p.output = v)}
      />
      <label class="settings-row">
        <span>Громкость</span>
        <input type="range" id="pref-volume" min={0} max={100} step={1} value={prefs.volume} onInput={(e) => model.update((d) => (d.prefs.volume = Number(valueOf(e))))} />
        <span id="pref-volume-value">{prefs.volume}%</span>
      </label>
      <MicrophoneCheck model={model} draft={draft} />
    </div>
  );
}
