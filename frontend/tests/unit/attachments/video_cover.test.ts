import { afterEach, describe, expect, it, vi } from "vitest";
import { cachedCover, coverSize } from "../../../src/attachments/video_cover";

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("video covers", () => {
  it.each([
    [1920, 1080, { width: 560, height: 315 }],
    [1080, 1920, { width: 315, height: 560 }],
    [400, 300, { width: 400, height: 300 }],
    [560, 560, { width: 560, height: 560 }],
  ])("a %i × %i frame becomes %o", (w, h, want) => {
    expect(coverSize(w, h)).toEqual(want);
  });

  it("asks with HEAD and remembers a cover that exists, not one that does not", async () => {
    const asked: [string, string][] = [];
    let status = 404;
    vi.stubGlobal("fetch", (url: string, init: { method: string }) => {
      asked.push([url, init.method]);
      return Promise.resolve({ ok: status === 200, status });
    });
    const url = "/attachment-preview/00000000000000000000abcd?session=s1&cover=1";
    expect(await cachedCover("00000000000000000000abcd", "s1")).toBe("");
    status = 200;
    expect(await cachedCover("00000000000000000000abcd", "s1")).toBe(url);
    expect(await cachedCover("00000000000000000000abcd", "s1")).toBe(url);
    expect(asked).toEqual([
      [url, "HEAD"],
      [url, "HEAD"],
    ]);
  });

  it("a failing request means no cover", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("network")));
    expect(await cachedCover("00000000000000000000beef", "s1")).toBe("");
  });
});
