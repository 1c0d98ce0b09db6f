// A dialog opened from inside the settings dialog sits within its element: its close clicks must
// not reach the settings dialog, which would close as well.

import type { ComponentChildren } from "preact";

export function Nested({ children }: { children: ComponentChildren }) {
  return <div class="nested-dialog" onClick={(e) => e.stopPropagation()}>{children}</div>;
}
