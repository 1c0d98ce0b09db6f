// "mervik-foreground": the noise gate on the audio rendering thread. RNNoise denoises each 10 ms
// frame and gives its speech probability; the gate lets the frame out 40 ms later, opened or
// closed. Output lags the input by one frame more while the frame fills. Until RNNoise is ready
// the output is silent. Messages: in {type: "threshold", noiseFloor}; out {type: "ready"},
// {type: "error", message}, and every 8th frame {type: "level", rms, open} for the microphone check.

import "./rnnoise_scope";
import { Rnnoise, type DenoiseState } from "@shiguredo/rnnoise-wasm";
import { NoiseGate, gateThreshold, kGateFrame } from "../gate";
import { SampleQueue } from "./sample_queue";

class Foreground extends AudioWorkletProcessor {
  private readonly gate: NoiseGate;
  private denoiser: DenoiseState | null = null;
  private readonly frame = new Float32Array(kGateFrame);
  private filled = 0;
  private readonly out = new SampleQueue(kGateFrame * 4);
  private failed = false;

  constructor(options?: { processorOptions?: Record<string, unknown> }) {
    super(options);
    const floor = Number(options?.processorOptions?.noiseFloor ?? -45);
    this.gate = new NoiseGate(gateThreshold(Number.isFinite(floor) ? floor : -45));
    this.port.onmessage = (e: MessageEvent) => {
      const m = e.data as { type?: string; noiseFloor?: number };
      if (m.type === "threshold" && typeof m.noiseFloor === "number" && Number.isFinite(m.noiseFloor)) this.gate.threshold = gateThreshold(m.noiseFloor);
    };
    Rnnoise.load().then(
      (rnnoise) => {
        this.denoiser = rnnoise.createDenoiseState();
        this.port.postMessage({ type: "ready" });
      },
      (error: unknown) => this.fail(error),
    );
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const input = inputs[0]?.[0];
    const output = outputs[0]?.[0];
    if (this.failed) return false;
    if (input && this.denoiser) {
      for (let i = 0; i < input.length; i++) {
        this.frame[this.filled++] = input[i]!;
        if (this.filled === kGateFrame) {
          this.filled = 0;
          this.runFrame();
        }
      }
    }
    if (output) {
      this.out.take(output);
      for (let c = 1; c < (outputs[0]?.length ?? 0); c++) outputs[0]![c]!.set(output);
    }
    return true;
  }

  private runFrame(): void {
    const scaled = new Float32Array(kGateFrame);
    for (let i = 0; i < kGateFrame; i++) scaled[i] = this.frame[i]! * 32768;
    let probability = 0;
    try {
      probability = this.denoiser!.processFrame(scaled);
    } catch (error) {
      this.fail(error);
      return;
    }
    for (let i = 0; i < kGateFrame; i++) scaled[i] = scaled[i]! / 32768;
    this.out.put(this.gate.process(scaled, probability));
    if (this.gate.reportDue()) this.port.postMessage({ type: "level", rms: this.gate.lastLevel, open: this.gate.open });
  }

  private fail(error: unknown): void {
    this.failed = true;
    this.denoiser?.destroy();
    this.denoiser = null;
    this.port.postMessage({ type: "error", message: String(error) });
  }
}

registerProcessor("mervik-foreground", Foreground);
