import { describe, expect, it } from "vitest";
import { Runtime, kRuntime, type BrowserSide } from "../../src/runtime";
import { FakeBackend, settle } from "./fake_backend";

const kAll = Object.values(kRuntime);

function browserSide(clipboardWorks = true) {
  const log: string[] = [];
  const side: BrowserSide = {
    open: (url) => log.push(`open ${url}`),
    writeClipboard: async (text) => {
      log.push(`clipboard ${text}`);
      if (!clipboardWorks) throw new Error("denied");
    },
    close: () => log.push("close"),
  };
  return { side, log };
}

describe("Runtime with the shell", () => {
  it.each([
    { name: "minimise", run: (r: Runtime) => r.minimise(), call: [kRuntime.minimise] },
    { name: "toggle maximise", run: (r: Runtime) => r.toggleMaximise(), call: [kRuntime.toggleMaximise] },
    { name: "quit", run: (r: Runtime) => r.quit(), call: [kRuntime.quit] },
    { name: "open URL", run: (r: Runtime) => r.openURL("https://example.org/a"), call: [kRuntime.openURL, "https://example.org/a"] },
    { name: "start move", run: (r: Runtime) => r.startMove(), call: [kRuntime.startMove] },
    { name: "start resize", run: (r: Runtime) => r.startResize("se"), call: [kRuntime.startResize, "se"] },
  ])("$name goes to the shell", async ({ run, call }) => {
    const backend = new FakeBackend(() => {
      throw "refused";
    }, kAll);
    const { side, log } = browserSide();
    run(new Runtime(backend.bridge, side));
    await settle();
    expect(backend.sent.map((c) => [c.method, ...c.args])).toEqual([call]);
    expect(log).toEqual([]);
  });

  it.each([
    { name: "a text", failure: "Не удалось открыть браузер", shown: "Не удалось открыть браузер" },
    { name: "nothing", failure: "", shown: "Не удалось открыть браузер" },
    { name: "its own text", failure: "not a web or mail link", shown: "not a web or mail link" },
  ])("open URL tells the page the address and the reason when the shell fails with $name", async ({ failure, shown }) => {
    const backend = new FakeBackend(() => {
      throw failure;
    }, kAll);
    const runtime = new Runtime(backend.bridge, browserSide().side);
    const failed: [string, string][] = [];
    runtime.onOpenFailed = (url, error) => failed.push([url, error]);
    runtime.openURL("https://example.org/a");
    await settle();
    expect(failed).toEqual([["https://example.org/a", shown]]);
  });

  it("open URL that the shell opened tells nothing", async () => {
    const backend = new FakeBackend(() => null, kAll);
    const runtime = new Runtime(backend.bridge, browserSide().side);
    const failed: string[] = [];
    runtime.onOpenFailed = (url) => failed.push(url);
    runtime.openURL("https://example.org/a");
    await settle();
    expect(backend.calls(kRuntime.openURL)).toEqual([["https://example.org/a"]]);
    expect(failed).toEqual([]);
  });

  it.each([
    { answer: true, result: true },
    { answer: false, result: false },
    { answer: "yes", result: false },
  ])("is maximised answers $result for $answer", async ({ answer, result }) => {
    const backend = new FakeBackend(() => answer, kAll);
    await expect(new Runtime(backend.bridge).isMaximised()).resolves.toBe(result);
  });

  it.each([
    { name: "the shell copies", shellAnswer: true, shellFails: false, browserWorks: false, result: true, usedBrowser: false },
    { name: "the shell has no clipboard", shellAnswer: false, shellFails: false, browserWorks: true, result: true, usedBrowser: true },
    { name: "the shell fails", shellAnswer: true, shellFails: true, browserWorks: true, result: true, usedBrowser: true },
    { name: "nothing can copy", shellAnswer: false, shellFails: false, browserWorks: false, result: false, usedBrowser: true },
  ])("clipboard when $name", async ({ shellAnswer, shellFails, browserWorks, result, usedBrowser }) => {
    const backend = new FakeBackend(() => {
      if (shellFails) throw "no display";
      return shellAnswer;
    }, kAll);
    const { side, log } = browserSide(browserWorks);
    await expect(new Runtime(backend.bridge, side).setClipboardText("12345678")).resolves.toBe(result);
    expect(backend.calls(kRuntime.clipboardSetText)).toEqual([["12345678"]]);
    expect(log).toEqual(usedBrowser ? ["clipboard 12345678"] : []);
  });

  it.each([
    { methods: ["ConfigureDesktop"], frameless: true },
    { methods: [kRuntime.startMove], frameless: true },
    { methods: [kRuntime.minimise, kRuntime.quit], frameless: false },
    { methods: [], frameless: false },
  ])("frameless with $methods", ({ methods, frameless }) => {
    const backend = new FakeBackend(() => null, methods);
    expect(new Runtime(backend.bridge).frameless).toBe(frameless);
  });
});

describe("Runtime without the shell", () => {
  it("falls back to the browser tab", async () => {
    const { side, log } = browserSide();
    const runtime = new Runtime(null, side);
    runtime.openURL("https://example.org/");
    runtime.minimise();
    runtime.toggleMaximise();
    runtime.startMove();
    runtime.quit();
    await expect(runtime.isMaximised()).resolves.toBe(false);
    await expect(runtime.setClipboardText("x")).resolves.toBe(true);
    expect(runtime.frameless).toBe(false);
    expect(log).toEqual(["open https://example.org/", "close", "clipboard x"]);
  });
});
