// The window bar of the frameless desktop window: caption and the three window buttons. It sits
// at the top of the page, or inside the topmost modal dialog while one is open, because only
// the dialog receives input then.

import type { ReadonlySignal } from "@preact/signals";
import type { Runtime } from "../runtime";

export interface WindowBarHost {
  readonly runtime: Pick<Runtime, "toggleMaximise" | "startMove" | "minimise" | "quit">;
  readonly maximised: ReadonlySignal<boolean>;
  refreshMaximised(): Promise<void>;
}

export function WindowBar({ page }: { page: WindowBarHost }) {
  const runtime = page.runtime;
  const maximised = page.maximised.value;
  const toggle = () => {
    runtime.toggleMaximise();
    void page.refreshMaximised();
  };
  return (
    <header
      id="window-bar"
      class="window-bar"
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest("button")) runtime.startMove();
      }}
      onDblClick={(e) => {
        if (!(e.target as Element).closest("button")) toggle();
      }}
    >
      <span class="window-mark" aria-hidden="true">M</span>
      <span class="window-caption">Mervik</span>
      <div class="window-buttons">
        <button id="window-minimise" type="button" title="Свернуть" aria-label="Свернуть" onClick={() => runtime.minimise()}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5h8" /></svg>
        </button>
        <button
          id="window-maximise"
          type="button"
          title={maximised ? "Восстановить" : "Развернуть"}
          aria-label={maximised ? "Восстановить" : "Развернуть"}
          onClick={toggle}
        >
          {maximised ? (
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 3h6v6H1zM3 3V1h6v6H7" /></svg>
          ) : (
            <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 1h8v8H1z" /></svg>
          )}
        </button>
        <button id="window-close" class="danger" type="button" title="Закрыть" aria-label="Закрыть" onClick={() => runtime.quit()}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 1l8 8M9 1L1 9" /></svg>
        </button>
      </div>
    </header>
  );
}
