// The sign-in panel, the account rows (panel and account switcher) and the sign-in dialogs:
// e-mail steps, browser sign-in, PIN and sign-out.

import { useEffect, useRef, useState } from "preact/hooks";
import type { ReadonlySignal, Signal } from "@preact/signals";
import type { Notice } from "../notice";
import { kTexts } from "../texts";
import type { UnopenedHost } from "../views/unopened_link";
import type { AccountService } from "./service";
import type { OwnIdHost } from "./own_id";
import type { AccountEntry, EmailStep, PinMode } from "../account_entry";
import type { Feature } from "../capabilities";
import { Avatar, type AvatarHost } from "../views/avatar";
import { kUpdateTexts, type UpdateControls } from "../desktop/updates";
import { ChannelActionDialog, ChannelEditDialog, RolesDialog, type ChannelMenuHost } from "../channels/channel_menu";
import type { ModerationQueue } from "../desktop/moderation_queue";
import { ModerationNotices } from "../desktop/moderation_notices";
import { ErrorLine, Modal } from "../views/dialog";
import { useDismiss } from "../views/dismiss";
import { kResendSeconds, nextStep, resendText, stepRequest, stepTexts } from "./signin_steps";
import { AddressToCopy, UnopenedLinkDialog } from "../views/unopened_link";

// What the sign-in views take from the page: the saved accounts and the panel's state, the
// account paths the page runs, the backend's account calls, and what the dialogs they hold need.
export interface SignInHost extends ChannelMenuHost, AvatarHost, OwnIdHost, UnopenedHost {
  readonly state: ChannelMenuHost["state"];
  readonly runtime: UnopenedHost["runtime"];
  readonly accounts: ReadonlySignal<AccountEntry[]>;
  readonly signedOut: ReadonlySignal<boolean>;
  readonly loginStatus: ReadonlySignal<string>;
  readonly panelConnecting: ReadonlySignal<boolean>;
  readonly nicknameRequired: ReadonlySignal<boolean>;
  readonly switcherOpen: Signal<boolean>;
  readonly notice: Pick<Notice, "show" | "showInArea">;
  readonly accountService: AccountService;
  readonly desktop: { readonly updates: UpdateControls; readonly moderation: ModerationQueue };
  can(feature: Feature): boolean;
  loadAccounts(): Promise<void>;
  chooseAccount(account: AccountEntry): Promise<void>;
  chooseAccountId(id: string): Promise<void>;
  cancelLogin(): Promise<void>;
  openAccountWindow(account: AccountEntry): Promise<void>;
  logout(): Promise<void>;
  connect(nickname?: string): Promise<void>;
  resetSignedOut(status?: string): void;
}

// In the account switcher's menu the rows are menu items (`inMenu`); on the sign-in panel a list.
export function AccountRows({ page, id, inMenu = false }: { page: SignInHost; id?: string; inMenu?: boolean }) {
  const item = inMenu ? "menuitem" : undefined;
  const none = inMenu ? "none" : undefined;
  const current = page.signedOut.value ? "" : page.state.subject.value;
  // The backend lists the active account first; a list read before a switch still has the old
  // order, so the current account is put first here too.
  const accounts = [...page.accounts.value].sort((a, b) => Number(b.id === current) - Number(a.id === current));
  const canOpen = page.can("accountWindows");
  const canSwitch = page.can("accountSwitch");
  return (
    <ul id={id} class="saved-accounts" role={none}>
      {accounts.map((account) => {
        const inUse = account.inUse === true && account.id !== current;
        const active = account.id === current;
        // The saved list may predate the server's "state" that renamed the current account (its
        // first name is the e-mail): the name that state gave is the one the backend saved.
        const name = (active ? page.state.name.value : "") || account.name || "Мой аккаунт";
        return (
          <li key={account.id} data-id={account.id} class={inUse ? "account-row in-use" : "account-row"} role={none}>
            <button type="button" class="account-choose" role={item} disabled={inUse || (!canSwitch && !active)} onClick={() => void page.chooseAccount(account)}>
              <Avatar page={page} name={name} image={account.avatar ?? ""} />
              <span class="account-name">{name}</span>
              {inUse && <span class="account-status">В другом окне</span>}
              {active && <span class="account-status">Активен</span>}
            </button>
            {canOpen && !active && !inUse && (
              <button type="button" class="account-window tip" role={item} aria-label="Открыть в новом окне" onClick={() => void page.openAccountWindow(account)}>
                <span class="visually-hidden">Открыть в новом окне</span>
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function AuthPanel({ page }: { page: SignInHost }) {
  const connecting = page.panelConnecting.value;
  const [nickname, setNickname] = useState("");
  return (
    <section id="auth-panel" class="auth-panel" aria-labelledby="auth-heading">
      <div class={connecting ? "auth-card connecting" : "auth-card"}>
        <div class="auth-mark" aria-hidden="true">M</div>
        <h1 id="auth-heading">{kTexts.authHeading}</h1>
        {!connecting && <AccountRows page={page} id="saved-accounts" />}
        <div id="auth-form" class="auth-form" hidden={page.nicknameRequired.value}>
          <button type="button" class="primary" disabled={connecting} onClick={() => (page.dialog.value = { kind: "email", step: "login" })}>
            Войти по почте
          </button>
          <button type="button" disabled={connecting} onClick={() => void startBrowserLogin(page)}>
            Войти через браузер
          </button>
          <button type="button" class="link" disabled={connecting} onClick={() => (page.dialog.value = { kind: "email", step: "send" })}>
            Создать аккаунт
          </button>
        </div>
        <form
          id="nickname-form"
          class="nickname-form"
          hidden={!page.nicknameRequired.value}
          onSubmit={(e) => {
            e.preventDefault();
            if (nickname.trim() !== "") void page.connect(nickname.trim());
          }}
        >
          <label>
            Ник
            <input id="nickname" value={nickname} maxLength={32} onInput={(e) => setNickname(e.currentTarget.value)} />
          </label>
          <button type="submit" class="primary">
            Сохранить
          </button>
        </form>
        <p id="login-status" class="login-status" role="status">
          {page.loginStatus.value}
        </p>
        <button id="cancel-login" type="button" hidden={!connecting || !page.can("accountSwitch")} onClick={() => void page.cancelLogin()}>
          Отменить вход
        </button>
        <PanelRestart page={page} />
      </div>
    </section>
  );
}

// "Перезапустить и обновить": only while an update is ready.
function PanelRestart({ page }: { page: SignInHost }) {
  const updates = page.desktop.updates;
  const ready = updates.ready.value !== "";
  return (
    <button
      id="auth-restart-update"
      type="button"
      hidden={!ready}
      disabled={updates.restarting.value}
      title={ready ? updates.restartTitle() : undefined}
      onClick={() => void updates.restart()}
    >
      {kUpdateTexts.panelRestart}
    </button>
  );
}

// The browser sign-in: the dialog stays open while `Login` runs.
export async function startBrowserLogin(page: SignInHost): Promise<void> {
  if (!page.can("browserLogin")) return;
  const unopened = page.unopened.signIn;
  unopened.value = null;
  page.dialog.value = { kind: "browser-login" };
  try {
    const id = await page.accountService.browserLogin();
    if (page.dialog.value?.kind !== "browser-login") return;
    page.dialog.value = null;
    if (typeof id === "string" && id !== "") await page.chooseAccountId(id);
  } catch (err) {
    if (page.dialog.value?.kind !== "browser-login") return;
    page.dialog.value = null;
    page.notice.showInArea(err);
  } finally {
    if (page.dialog.value?.kind !== "browser-login") unopened.value = null;
  }
}

export function AccountSwitcher({ page }: { page: SignInHost }) {
  const open = page.switcherOpen.value;
  const ref = useDismiss<HTMLDivElement>(open, () => {
    page.switcherOpen.value = false;
    document.getElementById("self-profile")?.focus();
  });
  if (!open) return null;
  const current = page.accounts.value.find((a) => a.id === page.state.subject.value);
  return (
    <div id="account-switcher" ref={ref} class="popover account-switcher" role="menu">
      <AccountRows page={page} inMenu={true} />
      <button type="button" role="menuitem" onClick={() => {
        page.switcherOpen.value = false;
        page.dialog.value = { kind: "email", step: "login" };
      }}>
        Добавить аккаунт
      </button>
      {page.can("accountPin") && current && (
        <button type="button" role="menuitem" onClick={() => openPin(page, current, "edit")}>
          {current.protected === true ? "Изменить PIN-код" : "Задать PIN-код"}
        </button>
      )}
      {page.can("accountPin") && current?.protected === true && (
        <button type="button" role="menuitem" onClick={() => openPin(page, current, "disable")}>
          Отключить PIN-код
        </button>
      )}
      <button type="button" role="menuitem" class="danger" onClick={() => {
        page.switcherOpen.value = false;
        page.dialog.value = { kind: "logout" };
      }}>
        Выйти из аккаунта
      </button>
    </div>
  );
}

function openPin(page: SignInHost, account: AccountEntry, mode: PinMode): void {
  page.switcherOpen.value = false;
  page.dialog.value = { kind: "pin", mode, account };
}

// Every dialog of the page: the one in `page.dialog`, the channel roles and the moderation notices.
export function Dialogs({ page }: { page: SignInHost }) {
  return (
    <>
      <PageDialog page={page} />
      <UnopenedLinkDialog page={page} />
      <RolesDialog page={page} />
      <ModerationNotices page={page} />
    </>
  );
}

function PageDialog({ page }: { page: SignInHost }) {
  const dialog = page.dialog.value;
  if (!dialog) return null;
  switch (dialog.kind) {
    case "email":
      return <EmailDialog page={page} initial={dialog.step} />;
    case "browser-login":
      return <BrowserLoginDialog page={page} />;
    case "pin":
      return <PinDialog page={page} mode={dialog.mode} account={dialog.account} />;
    case "logout":
      return <LogoutDialog page={page} />;
    case "channel-edit":
      return <ChannelEditDialog key={dialog.mode + dialog.target} page={page} dialog={dialog} />;
    case "channel-action":
      return <ChannelActionDialog page={page} dialog={dialog} />;
  }
}

function EmailDialog({ page, initial }: { page: SignInHost; initial: EmailStep }) {
  const [step, setStep] = useState<EmailStep>(initial);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [pending, setPending] = useState(false);
  const [resendLeft, setResendLeft] = useState(0);
  const ticket = useRef("");
  const pendingRef = useRef(false);
  pendingRef.current = pending;

  useEffect(() => {
    if (resendLeft <= 0) return;
    const timer = setTimeout(() => setResendLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [resendLeft]);

  const goTo = (next: EmailStep) => {
    setStep(next);
    setCode("");
    setError("");
    if (next === "verify") setResendLeft(kResendSeconds);
  };
  const close = () => {
    if (pendingRef.current) page.accountService.cancelLogin();
    page.dialog.value = null;
  };
  const run = async (request: Record<string, string>, after: (answer: unknown) => void) => {
    setPending(true);
    setError("");
    try {
      const answer = await page.accountService.emailLogin(request);
      if (page.dialog.value?.kind !== "email") return;
      after(answer);
    } catch (err) {
      setError(typeof err === "string" ? err : String(err));
    } finally {
      setPending(false);
    }
  };
  const submit = () => {
    const checked = stepRequest(step, { email, password: step === "login" || step === "verify" ? password : "", code, ticket: ticket.current });
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    void run(checked.request, (answer) => {
      const next = nextStep(answer, ticket.current);
      if ("done" in next) {
        page.dialog.value = null;
        void page.chooseAccountId(next.done);
        return;
      }
      ticket.current = next.ticket;
      goTo(next.step);
    });
  };
  const texts = stepTexts(step, email.trim());
  return (
    <Modal page={page} id="email-dialog" title={texts.title} onClose={close}>
      <form class="dialog-form" data-step={step} onSubmit={submit}>
        <p class="dialog-description">{texts.description}</p>
        {(step === "login" || step === "send") && (
          <label>
            Почта
            <input id="email-address" type="email" autocomplete="email" value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
          </label>
        )}
        {(step === "verify" || step === "totp" || step === "reset") && (
          <label>
            Код
            <input
              id="email-code"
              inputMode={step === "totp" ? "text" : "numeric"}
              autocomplete="one-time-code"
              maxLength={step === "totp" ? 19 : 8}
              value={code}
              onInput={(e) => setCode(e.currentTarget.value)}
            />
          </label>
        )}
        {(step === "login" || step === "verify") && (
          <label>
            {step === "verify" ? "Придумайте пароль" : "Пароль"}
            <input
              id="email-password"
              type="password"
              autocomplete={step === "verify" ? "new-password" : "current-password"}
              maxLength={128}
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </label>
        )}
        <ErrorLine text={error} />
        <div class="dialog-actions">
          {step === "verify" && (
            <button
              id="email-resend"
              type="button"
              disabled={resendLeft > 0 || pending}
              onClick={() => void run({ action: "send", email: email.trim() }, () => setResendLeft(kResendSeconds))}
            >
              {resendText(resendLeft)}
            </button>
          )}
          {step === "totp" && (
            <button
              id="email-send-reset"
              type="button"
              disabled={pending}
              onClick={() =>
                void run({ action: "sendReset", ticket: ticket.current }, (answer) => {
                  const next = nextStep(answer, ticket.current);
                  if ("step" in next) {
                    ticket.current = next.ticket;
                    goTo("reset");
                  }
                })
              }
            >
              Нет доступа к коду
            </button>
          )}
          {step === "login" && (
            <button type="button" class="link" disabled={pending} onClick={() => goTo("send")}>
              Создать аккаунт
            </button>
          )}
          <button id="email-submit" type="submit" class="primary" disabled={pending}>
            {texts.button}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function BrowserLoginDialog({ page }: { page: SignInHost }) {
  const unopened = page.unopened.signIn;
  const cancel = () => {
    page.dialog.value = null;
    unopened.value = null;
    page.accountService.cancelLogin();
  };
  const failed = unopened.value;
  return (
    <Modal page={page} id="browser-login-dialog" title="Вход через браузер" onClose={cancel}>
      {failed ? (
        <>
          <p class="dialog-description browser-login-failed" role="alert">
            {failed.error}. Откройте этот адрес в браузере на этом компьютере и завершите вход там:
          </p>
          <AddressToCopy page={page} url={failed.url} />
        </>
      ) : (
        <p class="dialog-description">Завершите вход в открывшемся окне браузера.</p>
      )}
      <div class="dialog-actions">
        <button type="button" class="close">
          Отменить
        </button>
      </div>
    </Modal>
  );
}

export const kPinMismatch = "Новые PIN-коды не совпадают";
export const kPinFormat = "PIN-код должен содержать от 6 до 12 цифр";

export function pinTexts(mode: PinMode, isProtected: boolean): { title: string; button: string } {
  if (mode === "unlock") return { title: "Введите PIN-код", button: "Войти" };
  if (mode === "disable") return { title: "Отключить PIN-код", button: "Отключить" };
  return { title: isProtected ? "Изменить PIN-код" : "Задать PIN-код", button: "Сохранить PIN-код" };
}

// The PIN check of the dialog: the error text, or "" when the input is fine.
export function checkPins(mode: PinMode, isProtected: boolean, current: string, next: string, repeat: string): string {
  const valid = (pin: string) => /^[0-9]{6,12}$/.test(pin);
  if ((mode === "unlock" || isProtected) && !valid(current)) return kPinFormat;
  if (mode === "edit") {
    if (!valid(next)) return kPinFormat;
    if (next !== repeat) return kPinMismatch;
  }
  return "";
}

function PinDialog({ page, mode, account }: { page: SignInHost; mode: PinMode; account: AccountEntry }) {
  const isProtected = mode === "unlock" || account.protected === true;
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState("");
  const [pending, setPending] = useState(false);
  const texts = pinTexts(mode, isProtected);
  const feature = mode === "unlock" ? "accountSwitch" : "accountPin";
  const submit = async () => {
    const problem = checkPins(mode, isProtected, current, next, repeat);
    if (problem !== "") {
      setError(problem);
      return;
    }
    setPending(true);
    try {
      if (mode === "unlock") await page.accountService.switchTo(account.id, current);
      else await page.accountService.setPin(account.id, isProtected ? current : "", mode === "edit" ? next : "");
    } catch (err) {
      const text = typeof err === "string" ? err : String(err);
      setPending(false);
      if (text.includes("Требуется повторный вход в Mervik")) {
        page.dialog.value = null;
        await page.loadAccounts();
        return;
      }
      setError(text);
      return;
    }
    page.dialog.value = null;
    if (mode === "unlock") {
      page.resetSignedOut();
      void page.connect();
    } else {
      await page.loadAccounts();
    }
  };
  if (!page.can(feature)) return null;
  return (
    <Modal page={page} id="pin-dialog" title={texts.title} onClose={() => (page.dialog.value = null)}>
      <form class="dialog-form" data-mode={mode} onSubmit={() => void submit()}>
        {isProtected && (
          <label>
            {mode === "unlock" ? "PIN-код" : "Текущий PIN-код"}
            <input id="pin-current" type="password" inputMode="numeric" maxLength={12} value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
          </label>
        )}
        {mode === "edit" && (
          <>
            <label>
              Новый PIN-код
              <input id="pin-new" type="password" inputMode="numeric" maxLength={12} value={next} onInput={(e) => setNext(e.currentTarget.value)} />
            </label>
            <label>
              Повторите PIN-код
              <input id="pin-repeat" type="password" inputMode="numeric" maxLength={12} value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
            </label>
          </>
        )}
        <ErrorLine text={error} />
        <div class="dialog-actions">
          <button id="pin-submit" type="submit" class="primary" disabled={pending}>
            {texts.button}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function LogoutDialog({ page }: { page: SignInHost }) {
  const [pending, setPending] = useState(false);
  return (
    <Modal page={page} id="logout-dialog" title="Выйти из аккаунта?" onClose={() => (page.dialog.value = null)}>
      <p class="dialog-description">Аккаунт будет удалён из списка сохранённых на этом компьютере вместе с его историей сообщений и файлами на этом устройстве. Чтобы вернуться в него, войдите снова.</p>
      <div class="dialog-actions">
        <button type="button" class="close">
          Отмена
        </button>
        <button
          id="logout-confirm"
          type="button"
          class="danger"
          disabled={pending}
          onClick={() => {
            setPending(true);
            void page.logout();
          }}
        >
          Выйти
        </button>
      </div>
    </Modal>
  );
}
