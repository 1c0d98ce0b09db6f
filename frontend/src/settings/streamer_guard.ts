// What streamer mode changes in the window beyond the class on the root element: Alt+F8 in a
// password field is swallowed (the desktop would otherwise offer to reveal the field), and a
// password field that has focus when another window turns the mode on is blurred and focused
// again, so that whatever the system shows beside a focused field is drawn anew.

export function isPasswordField(el: Element | null): el is HTMLInputElement {
  return el instanceof HTMLInputElement && el.type === "password";
}

export class StreamerGuard {
  private on = false;
  private readonly onKey = (e: KeyboardEvent) => {
    if (this.on && e.altKey && e.key === "F8" && isPasswordField(e.target as Element | null)) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  };

  constructor(private readonly doc: Document = document) {
    doc.addEventListener("keydown", this.onKey, true);
  }

  // `external`: the change came from another window.
  apply(on: boolean, external: boolean): void {
    const turnedOn = on && !this.on;
    this.on = on;
    this.doc.documentElement.classList.toggle("streamer-mode", on);
    const focused = this.doc.activeElement;
    if (turnedOn && external && isPasswordField(focused)) {
      focused.blur();
      focused.focus();
    }
  }

  dispose(): void {
    this.doc.removeEventListener("keydown", this.onKey, true);
  }
}
