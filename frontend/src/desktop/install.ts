// The desktop features that only a desktop shell offers (notifications, the taskbar avatar,
// update controls), attached to the page once its bridge is open.

import type { Page } from "../page";

export function installDesktop(page: Page): void {
  void page;
}
