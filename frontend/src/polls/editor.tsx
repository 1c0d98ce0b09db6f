// The poll editor: the question, two to ten options and the anonymous switch.

import { Modal, type ModalHost } from "../views/dialog";
import type { Polls } from "./polls";
import { canAddOption, canRemoveOption, kOptionMaxChars, kPollTexts, kQuestionMaxChars } from "./rules";
import "./polls.css";

export function PollEditor({ page, polls }: { page: ModalHost; polls: Polls }) {
  const editor = polls.editor.value;
  if (!editor) return null;
  const { draft, tried } = editor;
  const check = polls.check();
  const count = draft.options.length;
  return (
    <Modal page={page} id="poll-editor" title={kPollTexts.title} onClose={() => polls.close()}>
      <form class="poll-editor" onSubmit={() => polls.submit()}>
        <label class="poll-field">
          <span>{kPollTexts.question}</span>
          <input
            id="poll-question"
            type="text"
            value={draft.question}
            maxLength={kQuestionMaxChars}
            onInput={(e) => polls.setQuestion(e.currentTarget.value)}
          />
        </label>
        {tried && check && check.question !== "" && <p class="poll-error">{check.question}</p>}
        {draft.options.map((text, i) => (
          <div key={i} class="poll-editor-option">
            <label class="poll-field">
              <span>{kPollTexts.option + (i + 1)}</span>
              <input
                class="poll-option-input"
                type="text"
                value={text}
                maxLength={kOptionMaxChars}
                onInput={(e) => polls.setOption(i, e.currentTarget.value)}
              />
            </label>
            {canRemoveOption(count) && (
              <button type="button" class="icon-button poll-option-remove" aria-label={kPollTexts.removeOption} title={kPollTexts.removeOption} onClick={() => polls.removeOption(i)}>
                ×
              </button>
            )}
            {tried && check && check.options[i] !== "" && <p class="poll-error">{check.options[i]}</p>}
          </div>
        ))}
        {canAddOption(count) && (
          <button type="button" id="poll-add-option" onClick={() => polls.addOption()}>
            {kPollTexts.addOption}
          </button>
        )}
        <label class="poll-anonymous">
          <input id="poll-anonymous" type="checkbox" checked={draft.anonymous} onChange={(e) => polls.setAnonymous(e.currentTarget.checked)} />
          <span>{kPollTexts.anonymous}</span>
        </label>
        <p class="poll-hint">{draft.anonymous ? kPollTexts.anonymousHint : kPollTexts.openHint}</p>
        <div class="dialog-actions">
          <button type="button" class="close">
            {kPollTexts.cancel}
          </button>
          <button type="submit" id="poll-send" class="primary">
            {kPollTexts.send}
          </button>
        </div>
      </form>
    </Modal>
  );
}
