import { describe, expect, it } from "vitest";
import { paintPlan, taskbarPlan, TaskbarAvatar, type LoadedImage, type Paint, type TaskbarPlan } from "../../../src/desktop/taskbar";
import { ManualBridge, flush } from "../manual_bridge";

describe("the taskbar drawing", () => {
  it.each([
    { name: "A", image: null, text: "A", font: 'bold 22px "Segoe UI"', bg: "#443126", fg: "#ffc096", crop: null },
    { name: "A B", image: null, text: "AB", font: 'bold 17px "Segoe UI"', bg: "#2b3945", fg: "#b0d1ea", crop: null },
    { name: "", image: null, text: "?", font: 'bold 22px "Segoe UI"', bg: "#443126", fg: "#ffc096", crop: null },
    {
      name: "A",
      image: { width: 100, height: 60 },
      text: "A",
      font: 'bold 22px "Segoe UI"',
      bg: "#443126",
      fg: "#ffc096",
      crop: { sx: 20, sy: 0, sw: 60, sh: 60, dx: 1, dy: 1, dw: 30, dh: 30 },
    },
    {
      name: "A",
      image: { width: 40, height: 90 },
      text: "A",
      font: 'bold 22px "Segoe UI"',
      bg: "#443126",
      fg: "#ffc096",
      crop: { sx: 0, sy: 25, sw: 40, sh: 40, dx: 1, dy: 1, dw: 30, dh: 30 },
    },
    { name: "A", image: { width: 0, height: 0 }, text: "A", font: 'bold 22px "Segoe UI"', bg: "#443126", fg: "#ffc096", crop: null },
  ])("$name with $image", ({ name, image, text, font, bg, fg, crop }) => {
    const plan = taskbarPlan(name, image);
    expect(plan.size).toBe(32);
    expect(plan.circle).toEqual({ x: 16, y: 16, r: 15, fill: bg });
    expect(plan.text).toEqual({ value: text, font, x: 16, y: 17, fill: fg });
    expect(plan.image).toEqual(crop);
    expect(plan.ring).toEqual({ x: 16, y: 16, r: 15, width: 2, color: "#e3d8d1" });
  });

  function recorder() {
    const log: unknown[][] = [];
    const ctx = {
      fillStyle: "",
      strokeStyle: "",
      lineWidth: 1,
      font: "",
      textAlign: "",
      textBaseline: "",
    } as Record<string, unknown>;
    for (const m of ["save", "restore", "beginPath", "arc", "fill", "stroke", "clip", "fillText", "drawImage"]) {
      ctx[m] = (...args: unknown[]) => {
        const extra = m === "fill" ? [ctx.fillStyle] : m === "stroke" ? [ctx.strokeStyle, ctx.lineWidth] : m === "fillText" ? [ctx.font, ctx.textAlign, ctx.textBaseline, ctx.fillStyle] : [];
        log.push([m, ...args, ...extra]);
      };
    }
    return { ctx: ctx as unknown as Paint, log };
  }

  it("paints the circle, the initials, the clipped image and the ring in that order", () => {
    const { ctx, log } = recorder();
    const plan = taskbarPlan("A B", { width: 100, height: 60 });
    const image = { tag: "img" };
    paintPlan(ctx, plan, image);
    const full = Math.PI * 2;
    expect(log).toEqual([
      ["beginPath"],
      ["arc", 16, 16, 15, 0, full],
      ["fill", "#2b3945"],
      ["fillText", "AB", 16, 17, 'bold 17px "Segoe UI"', "center", "middle", "#b0d1ea"],
      ["save"],
      ["beginPath"],
      ["arc", 16, 16, 15, 0, full],
      ["clip"],
      ["drawImage", image, 20, 0, 60, 60, 1, 1, 30, 30],
      ["restore"],
      ["beginPath"],
      ["arc", 16, 16, 15, 0, full],
      ["stroke", "#e3d8d1", 2],
    ]);
  });

  it("draws no image without one", () => {
    const { ctx, log } = recorder();
    paintPlan(ctx, taskbarPlan("A", null), null);
    expect(log.some((l) => l[0] === "drawImage")).toBe(false);
    expect(log.at(-1)).toEqual(["stroke", "#e3d8d1", 2]);
  });
});

function setup(methods = ["SetTaskbarAvatar"]) {
  const bridge = new ManualBridge(new Set(methods));
  const loads = new Map<string, (img: LoadedImage | null) => void>();
  const rendered: [TaskbarPlan, unknown][] = [];
  const taskbar = new TaskbarAvatar({
    has: (m) => bridge.has(m),
    call: (m, ...args) => bridge.call(m, ...args),
    load: (src) => new Promise((resolve) => loads.set(src, resolve)),
    render: async (plan, image) => {
      rendered.push([plan, image]);
      return `png:${plan.text.value}:${image === null ? "-" : String((image as { src: string }).src)}`;
    },
  });
  return { bridge, loads, rendered, taskbar };
}

describe("the taskbar avatar requests", () => {
  it("sends the drawing with the name, and only the latest request", async () => {
    const { bridge, loads, taskbar } = setup();
    void taskbar.update("Анна", "data:a");
    void taskbar.update("Анна Петрова", "data:b");
    loads.get("data:b")!({ image: { src: "b" }, width: 10, height: 10 });
    await flush();
    loads.get("data:a")!({ image: { src: "a" }, width: 10, height: 10 });
    await flush();
    expect(bridge.calls.map((c) => [c.method, ...c.args])).toEqual([["SetTaskbarAvatar", "Анна Петрова", "png:АП:b"]]);
  });

  it("draws initials alone without an image and skips an unchanged request", async () => {
    const { bridge, rendered, taskbar } = setup();
    const first = taskbar.update("Вера", "");
    await flush();
    expect(rendered[0]?.[1]).toBeNull();
    expect(bridge.calls[0]?.args).toEqual(["Вера", "png:В:-"]);
    bridge.calls[0]!.resolve();
    await first;
    await taskbar.update("Вера", "");
    expect(bridge.calls).toHaveLength(1);
    void taskbar.update("Вера Н", "");
    await flush();
    expect(bridge.calls).toHaveLength(2);
  });

  it("redraws a request that failed", async () => {
    const { bridge, taskbar } = setup();
    void taskbar.update("Вера", "");
    await flush();
    bridge.calls[0]!.reject("нет панели задач");
    await flush();
    void taskbar.update("Вера", "");
    await flush();
    expect(bridge.calls).toHaveLength(2);
  });

  it("draws nothing without the method, and drops a pending drawing at sign-out", async () => {
    const absent = setup([]);
    await absent.taskbar.update("Вера", "");
    expect(absent.rendered).toEqual([]);
    const { bridge, loads, taskbar } = setup();
    void taskbar.update("Вера", "data:v");
    taskbar.clear();
    loads.get("data:v")!({ image: { src: "v" }, width: 4, height: 4 });
    await flush();
    expect(bridge.calls).toEqual([]);
  });
});
