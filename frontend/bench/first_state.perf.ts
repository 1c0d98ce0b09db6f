// From loading the page to the first live "state" drawn: a signed-in account's window is loaded
// again and again; each load runs the account start, `Connect` and the first "state", and the
// probe records when each happened and when the channel list's frame was drawn.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { control, createAccount, launchBrowser, signInByEmail, startStack, type Stack } from "../tests/e2e/harness";
import { installProbe, measure, probeTimes, report, type ProbeTimes } from "./support";

const kRuns = Number(process.env.MERVIK_BENCH_RUNS ?? 9);

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

async function waitDrawn(page: Page): Promise<ProbeTimes> {
  await page.waitForFunction(() => (window as unknown as { __probe: ProbeTimes }).__probe.stateDrawn > 0, undefined, { timeout: 20000 });
  return probeTimes(page);
}

it("measures page load → Connect → first state drawn", async () => {
  const stamp = Date.now();
  const account = await createAccount(stack.devOrigin, `bench-first-${stamp}@mervik.local`, "Замер");
  // An ordinary account: a few channels with rooms and some friends.
  for (let i = 1; i <= 8; i++) {
    await control(stack.devOrigin, "/control/commands", { account: account.email, command: { type: "create", name: `Канал ${i}`, targets: [], browse: false } });
  }
  for (let i = 1; i <= 20; i++) {
    const friend = await createAccount(stack.devOrigin, `bench-first-friend-${i}-${stamp}@mervik.local`, `Друг ${i}`);
    await control(stack.devOrigin, "/control/friendships", { a: account.email, b: friend.email });
  }

  const page = await browser.context.newPage();
  await page.addInitScript(installProbe);
  await page.goto(stack.launchUrl);
  await page.waitForURL(stack.origin + "/");
  await page.waitForSelector(".app-root[data-started]");
  await signInByEmail(page, account);
  await page.waitForSelector("#rooms .channel-name >> text=Канал 8");

  const connectCall: number[] = [];
  const connectToDrawn: number[] = [];
  const stateToDrawn: number[] = [];
  const loadToDrawn: number[] = [];
  // Loads where the local history drew the channel list before the live state.
  const localDrawn: number[] = [];
  for (let run = 0; run < kRuns; run++) {
    await page.reload();
    const t = await waitDrawn(page);
    expect(t.connectSent, "the page called Connect").toBeGreaterThan(0);
    expect(t.connectDone, "Connect answered").toBeGreaterThan(0);
    // The frame measured shows the live state.
    expect(t.drawnOnline, "online when the state's frame began").toBe(true);
    expect(t.drawnChannels).toBe(8);
    connectCall.push(t.connectDone - t.connectSent);
    connectToDrawn.push(t.stateDrawn - t.connectDone);
    stateToDrawn.push(t.stateDrawn - t.stateArrived);
    loadToDrawn.push(t.stateDrawn);
    if (t.listDrawn > 0 && t.listDrawn < t.stateDrawn) localDrawn.push(t.listDrawn);
  }
  report("first-state", [
    measure("Connect call (sent → answered)", connectCall),
    measure("Connect answered → live state drawn", connectToDrawn, 300),
    measure("state event arrived → live state drawn", stateToDrawn),
    measure("navigation start → live state drawn", loadToDrawn),
    ...(localDrawn.length > 0 ? [measure("navigation start → local history's channel list drawn", localDrawn)] : []),
  ]);
});
