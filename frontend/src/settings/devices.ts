// The device lists of the devices tab: the system device first, then what the browser lists,
// and a saved device that is not (or not yet known to be) present.

export type DeviceKind = "audioinput" | "audiooutput";

export interface DeviceInfo {
  deviceId: string;
  kind: string;
  label: string;
}

export interface DeviceOption {
  value: string;
  label: string;
}

export const kSystemDevice = "Системное устройство";
export const kSavedDevice = "Сохранённое устройство";
export const kSavedDeviceGone = "Сохранённое устройство (недоступно)";

// `devices`: null until the list was read.
export function deviceOptions(kind: DeviceKind, devices: readonly DeviceInfo[] | null, saved: string): DeviceOption[] {
  const out: DeviceOption[] = [{ value: "", label: kSystemDevice }];
  const unnamed = kind === "audioinput" ? "Микрофон " : "Динамики ";
  const listed = (devices ?? []).filter((d) => d.kind === kind && d.deviceId !== "" && d.deviceId !== "default" && d.deviceId !== "communications");
  listed.forEach((d, i) => out.push({ value: d.deviceId, label: d.label !== "" ? d.label : unnamed + (i + 1) }));
  if (saved !== "" && !listed.some((d) => d.deviceId === saved)) out.push({ value: saved, label: devices === null ? kSavedDevice : kSavedDeviceGone });
  return out;
}
