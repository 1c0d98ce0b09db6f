// The user's own public friend id, which friends need to add them, with a copy button.

import { useState } from "preact/hooks";
import type { ClientState } from "../state/client";
import { MaskedId, kMaskedIdTexts } from "../friends/masked_id";

export const kOwnIdUnavailable = "Пока недоступен";
export const kOwnIdCopied = "ID скопирован";

// What the own id takes from the page: the id, and the page's copy (which reports a failure).
export interface OwnIdHost {
  readonly state: Pick<ClientState, "friendId">;
  copy(text: string): Promise<boolean>;
  streamerOn?(): boolean;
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
        <MaskedId class="own-id-value" id={id} streamer={page.streamerOn?.() ?? false} masked={kMaskedIdTexts.own} />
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
