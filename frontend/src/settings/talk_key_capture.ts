// Capturing the push-to-talk binding from the next key or mouse button the user presses. The
// virtual-key number is what the backend's system-wide watch takes; the label is what the voice
// card shows ("Удерживайте " + label).

import type { TalkKey } from "./preferences";

// Mouse buttons that can hold the microphone open (the primary and secondary ones cannot:
// they operate the page).
const kMouseKeys: Record<number, TalkKey> = {
  1: { vk: 4, code: "Mouse1", label: "Средняя кнопка мыши" },
  3: { vk: 5, code: "Mouse3", label: "Кнопка мыши 4" },
  4: { vk: 6, code: "Mouse4", label: "Кнопка мыши 5" },
};

export function mouseBinding(button: number): TalkKey | null {
  return kMouseKeys[button] ?? null;
}

// Escape cancels the capture (null); keys without a virtual-key number are refused (null).
export function keyBinding(e: { code: string; key: string; keyCode: number }): TalkKey | null {
  if (e.code === "Escape" || e.code === "" || !Number.isInteger(e.keyCode) || e.keyCode <= 0) return null;
  const label = e.key.length === 1 && e.key !== " " ? e.key.toUpperCase() : e.code === "Space" ? "Пробел" : e.code;
  return { vk: e.keyCode, code: e.code, label };
}
