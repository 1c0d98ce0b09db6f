// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { chooseWithInput } from "../../../../src/attachments/send/chooser";

function input(): HTMLInputElement {
  return document.querySelector<HTMLInputElement>("input[type=file]")!;
}

describe("the page's file chooser", () => {
  it("ends its activity when the window gets focus back, and still takes the files that follow", async () => {
    const closed = vi.fn();
    const chosen = chooseWithInput("image/*", true, closed);
    expect(input().accept).toBe("image/*");
    expect(input().multiple).toBe(true);
    window.dispatchEvent(new Event("focus"));
    expect(closed).toHaveBeenCalled();
    const file = new File(["x"], "a.png", { type: "image/png" });
    Object.defineProperty(input(), "files", { value: [file] });
    input().dispatchEvent(new Event("change"));
    await expect(chosen).resolves.toEqual([file]);
    expect(document.querySelector("input[type=file]")).toBeNull();
  });

  it("resolves with nothing when cancelled", async () => {
    const closed = vi.fn();
    const chosen = chooseWithInput("video/*", false, closed);
    input().dispatchEvent(new Event("cancel"));
    await expect(chosen).resolves.toEqual([]);
    expect(closed).toHaveBeenCalled();
  });

  it("drops a chooser that never reported its end when the next one opens", () => {
    void chooseWithInput("image/*", true);
    void chooseWithInput("video/*", false);
    expect([...document.querySelectorAll("input[type=file]")].map((i) => (i as HTMLInputElement).accept)).toEqual(["video/*"]);
    input().dispatchEvent(new Event("cancel"));
  });
});
