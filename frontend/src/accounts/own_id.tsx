// The user's own public friend id, which friends need to add them, with a copy button.

import { useState } from "preact/hooks";
import type { ClientState } from "../state/client";

export const kOwnIdUnavailable = "Пока недоступен";
export const kOwnIdCopied = "ID скопирован";

// What the own id takes from the page: the id, and the page's copy (which reports a failure).
export interface OwnIdHost {
  readonly state: Pick<ClientState, "friendId">;
  copy(text: string): Promise<boolean>;
}

export function OwnId({ page }: { page: OwnIdHost }) {
  const id = page.state.friendId.value;
  const [copied, setCopied] = useState("");
  const copy = async () => {
    setCopied("");
    if (await page.copy(id)) setCopied(id);
  };
  return (
    <div id="own-id" class="own-id">
      <span class="own-id-label">Ваш ID</span>
      {id === "" ? (
        <span class="own-id-value">{kOwnIdUnavailable}</span>
      ) : (
        <span class="own-id-value masked-id">{id}</span>
      )}
      {id !== "" && (
        <button type="button" class="link own-id-copy" onClick={() => void copy()}>
          Скопировать
        </button>
      )}
      <span class="own-id-status" role="status">
        {copied !== "" && copied === id ? kOwnIdCopied : ""}
      </span>
    </div>
  );
}
