// The RNNoise build refuses to start outside a window or a worker; the audio rendering thread is
// neither, though it has everything the build uses. This marks the scope as a worker's before the
// build is evaluated (imported first for that reason).

const scope = globalThis as { WorkerGlobalScope?: unknown };
if (typeof scope.WorkerGlobalScope === "undefined" && typeof (globalThis as { window?: unknown }).window === "undefined") {
  scope.WorkerGlobalScope = class {};
}

export {};
