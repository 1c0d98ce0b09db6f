import { act } from "preact/test-utils";
import { settle } from "./fake_backend";

// Runs `fn` inside act() and lets the renders, bridge answers and effects it started finish.
export async function step(fn: () => unknown = () => undefined): Promise<void> {
  await act(async () => {
    await fn();
    await settle();
    await settle();
  });
}
