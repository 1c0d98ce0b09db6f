// A saved account as the backend lists it, and the modes of the sign-in dialogs.

export interface AccountEntry {
  id: string;
  name: string;
  avatar?: string;
  active?: boolean;
  protected?: boolean;
  locked?: boolean;
  expired?: boolean;
  inUse?: boolean;
}

export type PinMode = "unlock" | "edit" | "disable";
export type EmailStep = "login" | "send" | "verify" | "totp" | "reset";

export function isAccountEntry(value: unknown): value is AccountEntry {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return typeof entry.id === "string" && typeof entry.name === "string";
}
