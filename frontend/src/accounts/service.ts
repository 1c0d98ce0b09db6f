// The backend's account calls: the saved accounts, switching, the sign-in paths and the PIN. Every
// call rejects with the backend's error text; the bridge is read at each call, since it opens
// after the views are first drawn.

import type { Bridge } from "../bridge";
import { isAccountEntry, type AccountEntry } from "../account_entry";

export class AccountService {
  constructor(private readonly bridge: () => Pick<Bridge, "call"> | null) {}

  // The saved accounts, the active one first.
  async list(): Promise<AccountEntry[]> {
    const list = await this.bridge()!.call<unknown>("Accounts");
    return Array.isArray(list) ? list.filter(isAccountEntry) : [];
  }

  // Makes `id` the active account ("" for none), with its PIN where it has one.
  switchTo(id: string, pin = ""): Promise<unknown> {
    return this.bridge()!.call("SwitchAccount", id, pin);
  }

  // Leaves the active account for the panel; without a bridge there is nothing to leave.
  async leave(): Promise<void> {
    await this.bridge()?.call("SwitchAccount", "", "");
  }

  openWindow(id: string): Promise<unknown> {
    return this.bridge()!.call("OpenAccountWindow", id);
  }

  logout(): Promise<unknown> {
    return this.bridge()!.call("Logout");
  }

  // The browser sign-in: resolves with the signed-in account's id.
  browserLogin(): Promise<unknown> {
    return this.bridge()!.call<unknown>("Login");
  }

  // One step of the e-mail sign-in.
  emailLogin(request: Record<string, string>): Promise<unknown> {
    return this.bridge()!.call<unknown>("EmailLogin", request);
  }

  // Stops a sign-in still running; its outcome no longer matters.
  cancelLogin(): void {
    void this.bridge()?.call("CancelLogin").catch(() => undefined);
  }

  // Sets, changes (`next` given) or removes (`next` "") the account's PIN.
  setPin(id: string, current: string, next: string): Promise<unknown> {
    return this.bridge()!.call("SetAccountPIN", id, current, next);
  }
}
