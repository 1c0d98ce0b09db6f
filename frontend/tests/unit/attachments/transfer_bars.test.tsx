// @vitest-environment jsdom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { TransferBars } from "../../../src/attachments/transfer_bars";
import { step } from "../page_step";
import { attachmentHost, fileId } from "./attachment_host";

afterEach(() => {
  document.body.innerHTML = "";
});

const progress = (id: string, name: string, bytes: number, total: number) => ({ type: "attachmentTransfer", transfer: { id, name, bytes, total, state: "progress" } });

describe("the transfer bars", () => {
  it("show each transfer, cancel it, restore the button when refused, and keep the history at its end", async () => {
    let answer = false;
    const t = attachmentHost((method) => (method === "CancelAttachmentTransfer" ? answer : null));
    t.live();
    const root = document.createElement("div");
    document.body.appendChild(root);
    let sticks = 0;
    await step(() => render(<TransferBars attachments={t.model} stick={() => sticks++} />, root));
    expect(root.querySelector(".transfer-bars")).toBeNull();
    const id = fileId(1);
    await step(() => {
      t.emit(progress("", "", 1024, 4096));
      t.emit(progress(id, "кот.png", 4096, 4096));
    });
    const upload = root.querySelector(".attachment-upload")!;
    const download = root.querySelector(".attachment-download")!;
    expect(upload.querySelector(".transfer-label")?.textContent).toBe("Отправка файла");
    expect(upload.querySelector(".transfer-progress")?.textContent).toBe("25% · 1 КБ / 4 КБ");
    expect(download.querySelector(".transfer-label")?.textContent).toBe("Скачивание · кот.png");
    // All bytes moved: too late to cancel.
    expect(download.querySelector<HTMLButtonElement>(".transfer-cancel")!.disabled).toBe(true);
    const cancel = () => root.querySelector<HTMLButtonElement>(".attachment-upload .transfer-cancel")!;
    expect(cancel().textContent).toBe("Отменить");
    t.backend.hold();
    await step(() => cancel().click());
    expect([cancel().textContent, cancel().disabled]).toEqual(["Отмена…", true]);
    t.backend.release();
    await step();
    expect([cancel().textContent, cancel().disabled]).toEqual(["Отменить", false]);
    expect(t.backend.calls("CancelAttachmentTransfer")).toEqual([["a1", ""]]);
    answer = true;
    await step(() => cancel().click());
    expect(cancel().textContent).toBe("Отмена…");
    const before = sticks;
    await step(() => t.emit({ type: "attachmentTransfer", transfer: { id: "", name: "", bytes: 0, total: 4096, state: "canceled" } }));
    expect(root.querySelector(".attachment-upload")).toBeNull();
    // The bar that left asked the history to keep its end.
    expect(sticks).toBe(before + 1);
  });
});
