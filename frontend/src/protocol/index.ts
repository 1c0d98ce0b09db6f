// The chat protocol: command builders, typed events, and the Protocol that sends and receives.

export * as commands from "./commands";
export * from "./events";
export * from "./flags";
export * from "./records";
export * from "./state";
export * from "./protocol";
export * from "./messages";
export * from "./moderation";
export * from "./permissions";
export { ForwardTags, type RequestOutcome } from "./requests";
export { kTexts as kProtocolTexts } from "./texts";
export { commandAllowed } from "./gates";
export * from "./message_list";
