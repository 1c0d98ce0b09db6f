// @vitest-environment jsdom
// The picker in the composer of the page: emoji go into the draft at the caret, a full draft
// keeps its text and shows the limit, and the picker closes with Escape.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { Composer } from "../../../src/conversation/composer/composer";
import { Page } from "../../../src/page";
import { FakeBackend, settle } from "../fake_backend";
import { step } from "../page_step";

const kMethods = ["Connect", "Accounts", "Send"];

let pages: Page[] = [];
afterEach(() => {
  for (const p of pages) p.dispose();
  pages = [];
  document.body.innerHTML = "";
});

async function mounted() {
  const backend = new FakeBackend((m) => (m === "Accounts" ? [{ id: "u1", name: "Я", active: true }] : null), kMethods);
  const page = new Page();
  pages.push(page);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<Composer page={page} />, root);
    await page.start(() => Promise.resolve(backend.bridge));
    await settle();
  });
  const attempt = backend.calls("Connect").at(-1)![0] as string;
  await step(() =>
    backend.emit("mervik", attempt, { type: "state", subject: "u1", name: "Я", room: "r1", rooms: [{ id: "c1", name: "Клуб", rooms: [{ id: "r1", name: "Кино" }] }], directChats: [] }),
  );
  return { page, root };
}

const draft = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>("#draft")!;
const cell = (root: HTMLElement, name: string) => root.querySelector<HTMLButtonElement>(`#emoji-picker .emoji-cell[title="${name}"]`)!;

function type(root: HTMLElement, value: string) {
  draft(root).value = value;
  draft(root).dispatchEvent(new Event("input", { bubbles: true }));
}

describe("the emoji picker in the composer", () => {
  it("puts emoji at the caret, one after another", async () => {
    const { root } = await mounted();
    await step(() => type(root, "привет мир"));
    draft(root).setSelectionRange(6, 6);
    await step(() => root.querySelector<HTMLButtonElement>("#emoji-button")!.click());
    expect(root.querySelector("#picker-tab-emoji")?.getAttribute("aria-selected")).toBe("true");
    expect(root.querySelectorAll("#emoji-picker .emoji-cell")).toHaveLength(117);
    await step(() => cell(root, "Огонь").click());
    await step(() => cell(root, "Палец вверх").click());
    expect(draft(root).value).toBe("привет🔥👍 мир");
    // The send button follows the draft.
    expect(root.querySelector<HTMLButtonElement>("#send-button")!.disabled).toBe(false);
  });

  it("refuses an emoji that does not fit and keeps the draft", async () => {
    const { root } = await mounted();
    const text = "а".repeat(1999);
    await step(() => type(root, text));
    await step(() => root.querySelector<HTMLButtonElement>("#emoji-button")!.click());
    await step(() => cell(root, "Огонь").click());
    expect(draft(root).value).toBe(text);
    expect(root.querySelector("#emoji-picker .picker-notice")?.textContent).toBe("Сообщение может содержать до 2000 символов.");
  });

  it.each([
    ["medium", 360],
    ["large", 520],
    ["huge", 360],
  ])("takes the height the preference %s chooses", async (choice, px) => {
    const { page, root } = await mounted();
    const stored = (page.storage!.get("mervik.preferences.u1") as Record<string, unknown> | undefined) ?? {};
    page.storage!.set("mervik.preferences.u1", { ...stored, emojiPickerHeight: choice });
    await step(() => root.querySelector<HTMLButtonElement>("#emoji-button")!.click());
    expect(root.querySelector<HTMLElement>("#emoji-picker")!.style.height).toBe(`${px}px`);
  });

  it("closes with Escape and with the button", async () => {
    const { page, root } = await mounted();
    const button = root.querySelector<HTMLButtonElement>("#emoji-button")!;
    await step(() => button.click());
    expect(button.getAttribute("aria-expanded")).toBe("true");
    await step(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(root.querySelector("#emoji-picker")).toBeNull();
    expect(page.outbox.emojiOpen.value).toBe(false);
    await step(() => button.click());
    await step(() => button.click());
    expect(root.querySelector("#emoji-picker")).toBeNull();
  });
});
