// The part of opus-recorder the page uses (the package ships no types).
declare module "opus-recorder" {
  interface RecorderConfig {
    sourceNode?: AudioNode;
    encoderPath?: string;
    encoderApplication?: number;
    encoderBitRate?: number;
    encoderSampleRate?: number;
    numberOfChannels?: number;
    streamPages?: boolean;
    maxFramesPerPage?: number;
  }
  export default class Recorder {
    constructor(config?: RecorderConfig);
    static isRecordingSupported(): boolean;
    readonly encodedSamplePosition: number;
    ondataavailable: (data: Uint8Array) => void;
    onstart: () => void;
    onstop: () => void;
    onpause: () => void;
    onresume: () => void;
    start(): Promise<void>;
    stop(): Promise<void>;
    pause(flush?: boolean): Promise<void>;
    resume(): void;
    close(): Promise<void>;
  }
}
declare module "opus-recorder/dist/encoderWorker.min.js?url" {
  const url: string;
  export default url;
}
