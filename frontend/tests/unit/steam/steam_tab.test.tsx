// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { kSteamTexts, SteamSharing } from "../../../src/steam/sharing";
import { SteamTab } from "../../../src/steam/steam_tab";

afterEach(() => {
  document.body.innerHTML = "";
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function mount() {
  const calls: { method: string; args: unknown[] }[] = [];
  const steam = new SteamSharing({
    call: async <T,>(method: string, ...args: unknown[]) => {
      calls.push({ method, args });
      return (method === "LocalSteam" ? "Dota 2" : method === "LocalSteamSupported" ? true : null) as T;
    },
    has: () => true,
    setInterval: () => 0,
    clearInterval: () => {},
  });
  const root = document.createElement("div");
  document.body.appendChild(root);
  render(<SteamTab steam={steam} />, root);
  const radios = () => [...root.querySelectorAll<HTMLInputElement>("input[type=radio]")];
  return { steam, root, radios, calls };
}

describe("the Steam tab", () => {
  it("offers the three audiences once one is known, and samples after a choice", async () => {
    const t = mount();
    await act(async () => {
      await t.steam.start();
    });
    expect(t.root.textContent).toContain(kSteamTexts.choice);
    expect(t.root.textContent).toContain(kSteamTexts.help);
    expect(t.radios().map((r) => r.parentElement?.textContent)).toEqual(["Никому", "Друзьям", "Всем"]);
    expect(t.radios().every((r) => r.disabled)).toBe(true);

    await act(async () => {
      t.steam.sync("a1", "nobody");
      await flush();
    });
    expect(t.radios().every((r) => !r.disabled)).toBe(true);
    expect(t.radios().map((r) => r.checked)).toEqual([true, false, false]);

    await act(async () => {
      t.radios()[2]!.click();
      await flush();
    });
    expect(t.calls.filter((c) => c.method !== "LocalSteamSupported")).toEqual([
      { method: "SetLocalSteamAudience", args: ["a1", "everyone"] },
      { method: "LocalSteam", args: ["a1", true] },
    ]);
    expect(t.radios().map((r) => r.checked)).toEqual([false, false, true]);
    expect(t.root.querySelector("#steam-status")?.textContent).toBe(kSteamTexts.playing + "Dota 2");
  });
});
