// The composer under the history: the draft, the reply draft's quote and the send button.

import type { Page } from "../../page";

export function Composer({ page }: { page: Page }) {
  void page;
  return null;
}
