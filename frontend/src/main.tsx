import { render } from "preact";
import { App } from "./app";
import { Page } from "./page";
import "./styles.css";

const page = new Page();
// For the browser tests and for debugging from the developer tools.
(window as unknown as { mervikPage: Page }).mervikPage = page;
render(<App page={page} />, document.getElementById("app")!);
// Only a frameless window shows the maximise state (read again on every resize).
window.addEventListener("resize", () => {
  if (page.frameless.value) void page.refreshMaximised();
});
// With account windows, another window may have taken or freed an account meanwhile.
window.addEventListener("focus", () => {
  if (page.can("accountWindows")) void page.loadAccounts();
});
void page.start();
