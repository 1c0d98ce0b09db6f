// The tab "Безопасность": two-factor protection with its steps, the account's sessions with
// ending one, and the PIN of this device.

import { useState } from "preact/hooks";
import { Modal } from "../views/dialog";
import { Nested } from "./nested";
import { isAppCode, isEmailCode, isRecoveryCode, kSecurityTexts, sessionDetails, sessionTitle, type SessionRow, type TotpAnswer } from "./security";
import type { SettingsViewHost } from "./view_host";

type Step = "" | "email" | "setup" | "enable" | "disable";

const kStepPrompt: Record<Exclude<Step, "">, string> = {
  email: "Резервный адрес электронной почты",
  setup: "Код из письма (8 цифр)",
  enable: "Код из приложения-аутентификатора (6 цифр)",
  disable: "Код из приложения (6 цифр) или код восстановления",
};

function stepValid(step: Exclude<Step, "">, value: string): boolean {
  if (step === "email") return value.includes("@");
  if (step === "setup") return isEmailCode(value);
  if (step === "enable") return isAppCode(value);
  return isAppCode(value) || isRecoveryCode(value);
}

function TwoFactor({ page }: { page: SettingsViewHost }) {
  const security = page.settings.security;
  const account = page.state.subject.value;
  const [step, setStep] = useState<Step>("");
  const [value, setValue] = useState("");
  const [saved, setSaved] = useState(false);
  const [setup, setSetup] = useState<TotpAnswer | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const enabled = security.totp.value;
  const next = async () => {
    if (step === "") return;
    if (!stepValid(step, value) || (step === "enable" && !saved)) {
      setError(step === "enable" && !saved ? "Подтвердите, что сохранили коды восстановления" : "Проверьте введённое значение");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const answer = await security.totpStep(account, step, value);
      setValue("");
      if (step === "email") setStep("setup");
      else if (step === "setup") {
        setSetup(answer);
        setStep("enable");
      } else {
        setStep("");
        setSetup(null);
      }
    } catch (err) {
      setError(String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="settings-group" id="two-factor">
      <h3>Двухфакторная защита</h3>
      <p id="two-factor-status">{enabled === null ? kSecurityTexts.totpLoading : enabled ? kSecurityTexts.totpOn : kSecurityTexts.totpOff}</p>
      {enabled !== null && step === "" && (
        <button type="button" id="two-factor-toggle" onClick={() => setStep(enabled ? "disable" : "email")}>
          {enabled ? "Отключить" : "Настроить"}
        </button>
      )}
      {step !== "" && (
        // Not a form of its own: the dialog is one form, and its submission saves the settings.
        <div class="two-factor-step">
          {setup && step === "enable" && (
            <div class="two-factor-setup">
              {setup.qr !== "" && <img alt="QR-код" src={`data:image/png;base64,${setup.qr}`} width={180} height={180} />}
              <code id="two-factor-secret">{setup.secret}</code>
              <ul id="two-factor-recovery">
                {setup.recoveryCodes.map((c) => (
                  <li key={c}>{c}</li>
                ))}
              </ul>
              <label>
                <input type="checkbox" id="two-factor-saved" checked={saved} onChange={(e) => setSaved((e.currentTarget as HTMLInputElement).checked)} />
                Я сохранил коды восстановления
              </label>
            </div>
          )}
          <label>
            {kStepPrompt[step]}
            <input
              id="two-factor-input"
              value={value}
              disabled={busy}
              onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key !== "Enter") return;
                e.preventDefault();
                void next();
              }}
            />
          </label>
          <p class="error" role="alert">
            {error}
          </p>
          <button type="button" class="two-factor-next" disabled={busy} onClick={() => void next()}>
            Продолжить
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setStep("");
              setError("");
              if (error !== "") void security.reload(account);
            }}
          >
            Отмена
          </button>
        </div>
      )}
    </section>
  );
}

function Sessions({ page }: { page: SettingsViewHost }) {
  const security = page.settings.security;
  const account = page.state.subject.value;
  const [confirm, setConfirm] = useState<SessionRow | null>(null);
  const sessions = security.sessions.value;
  return (
    <section class="settings-group" id="sessions">
      <h3>Активные сессии</h3>
      {security.sessionsFailed.value ? (
        <p>{kSecurityTexts.sessionsFailed}</p>
      ) : sessions === null ? (
        <p>{kSecurityTexts.sessionsLoading}</p>
      ) : sessions.length === 0 ? (
        <p>{kSecurityTexts.noSessions}</p>
      ) : (
        <ul class="session-list">
          {sessions.map((s) => (
            <li key={s.id} class="session-row">
              <span class="session-device">{sessionTitle(s)}</span>
              <span class="session-details">{sessionDetails(s)}</span>
              {s.canRevoke && !s.current && (
                <button type="button" class="session-revoke" onClick={() => setConfirm(s)}>
                  Отключить
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {confirm && (
        <Nested>
        <Modal page={page} id="revoke-session-dialog" title="Отключить сессию?" onClose={() => setConfirm(null)}>
          <p>{sessionTitle(confirm)}</p>
          <button
            type="button"
            class="danger"
            onClick={() => {
              const target = confirm;
              setConfirm(null);
              security.revoke(account, target.id).catch((err: unknown) => (page.settings.error.value = String(err)));
            }}
          >
            Отключить
          </button>
          <button type="button" class="close">
            Отмена
          </button>
        </Modal>
        </Nested>
      )}
    </section>
  );
}

function Pin({ page }: { page: SettingsViewHost }) {
  if (!page.can("accountPin")) return null;
  const on = page.pinProtected();
  return (
    <section class="settings-group" id="pin">
      <h3>PIN-код на этом устройстве</h3>
      <p id="pin-status">{on ? kSecurityTexts.totpOn : kSecurityTexts.totpOff}</p>
      <button type="button" id="pin-edit" onClick={() => page.openPin("edit")}>
        {on ? "Изменить PIN-код" : "Задать PIN-код"}
      </button>
      {on && (
        <button type="button" id="pin-disable" onClick={() => page.openPin("disable")}>
          Отключить PIN-код
        </button>
      )}
    </section>
  );
}

export function SecurityTab({ page }: { page: SettingsViewHost }) {
  return (
    <div class="settings-security">
      <TwoFactor page={page} />
      <Sessions page={page} />
      <Pin page={page} />
    </div>
  );
}
