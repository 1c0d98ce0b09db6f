// The security tab's account operations: two-factor state and its steps, the sessions with
// ending one. Each load is for the account it started with; a later load wins.

import { signal } from "@preact/signals";
import { LatestRequest } from "../latest";

export interface SessionRow {
  id: string;
  canRevoke: boolean;
  device: string;
  ip: string;
  lastUTC: string;
  current: boolean;
}

export interface TotpAnswer {
  enabled: boolean;
  secret: string;
  qr: string;
  recoveryCodes: string[];
}

export const kSecurityTexts = {
  totpOn: "Защита включена",
  totpOff: "Защита выключена",
  totpLoading: "Проверяем состояние защиты…",
  sessionsLoading: "Загрузка сессий…",
  noSessions: "Нет активных сессий",
  sessionsFailed: "Не удалось загрузить сессии",
  noConnection: "Нет данных о подключении",
  thisSession: " · Эта сессия",
} as const;

export function sessionTitle(s: SessionRow): string {
  return s.device + (s.current ? kSecurityTexts.thisSession : "");
}

// ip · "YYYY-MM-DD HH:MM:SS UTC", or the no-data text.
export function sessionDetails(s: SessionRow): string {
  if (s.ip === "" && s.lastUTC === "") return kSecurityTexts.noConnection;
  return `${s.ip} · ${s.lastUTC.slice(0, 19).replace("T", " ")} UTC`;
}

function readSession(v: unknown): SessionRow | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  const t = (x: unknown) => (typeof x === "string" ? x : "");
  if (typeof o.id !== "string") return null;
  return { id: o.id, canRevoke: o.canRevoke === true, device: t(o.device), ip: t(o.ip), lastUTC: t(o.lastUTC), current: o.current === true };
}

export function readTotp(v: unknown): TotpAnswer {
  const o = typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  return {
    enabled: o.enabled === true,
    secret: typeof o.secret === "string" ? o.secret : "",
    qr: typeof o.qr === "string" ? o.qr : "",
    recoveryCodes: Array.isArray(o.recoveryCodes) ? o.recoveryCodes.filter((c): c is string => typeof c === "string") : [],
  };
}

// Eight digits from the e-mail; six from the authenticator; a recovery code is four groups of four
// hex digits.
export const isEmailCode = (s: string) => /^\d{8}$/.test(s.trim());
export const isAppCode = (s: string) => /^\d{6}$/.test(s.trim());
export const isRecoveryCode = (s: string) => /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/i.test(s.trim());

type Call = <T = unknown>(method: string, ...args: unknown[]) => Promise<T>;

export class SecurityModel {
  // null while loading.
  readonly totp = signal<boolean | null>(null);
  readonly sessions = signal<SessionRow[] | null>(null);
  readonly sessionsFailed = signal(false);
  private readonly latest = new LatestRequest();

  constructor(private readonly call: Call) {}

  async reload(account: string): Promise<void> {
    const ticket = this.latest.begin();
    this.totp.value = null;
    this.sessions.value = null;
    this.sessionsFailed.value = false;
    const [totp, sessions] = await Promise.allSettled([this.call("AccountTOTP", account, "status", ""), this.call("AccountSessions", account)]);
    if (!this.latest.isCurrent(ticket)) return;
    if (totp.status === "fulfilled") this.totp.value = readTotp(totp.value).enabled;
    if (sessions.status === "fulfilled" && Array.isArray(sessions.value)) {
      this.sessions.value = sessions.value.map(readSession).filter((s): s is SessionRow => s !== null);
    } else {
      this.sessionsFailed.value = true;
    }
  }

  // One two-factor step ("email", "setup", "enable", "disable").
  async totpStep(account: string, action: string, value: string): Promise<TotpAnswer> {
    const answer = readTotp(await this.call("AccountTOTP", account, action, value.trim()));
    if (action === "enable" || action === "disable") {
      this.totp.value = answer.enabled;
      void this.reload(account);
    }
    return answer;
  }

  async revoke(account: string, session: string): Promise<void> {
    await this.call("RevokeSession", account, session);
    await this.reload(account);
  }
}
