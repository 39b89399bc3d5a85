// The host adapter: everything that differs between the places the panel runs (the desktop
// shell, the editing programs' extension panels, a development page in a browser). Screens read
// `capabilities` and call the methods a host has; they never test where they run.
import type { AgentConnection } from "../api/client";

export type HostId = "desktop" | "browser" | "premiere" | "aftereffects";

export interface Capabilities {
  openInSource?: boolean;
  addToTimeline?: boolean;
  pickFolder?: boolean;
  pickFiles?: boolean;
  importSequence?: boolean;
  dragOut?: boolean;
  trim?: boolean;
  sendToResolve?: boolean;
  reveal?: boolean;
  isolateVocals?: boolean;
}

export interface SelectedAudioClip {
  path: string;
  name: string;
  inSec: number;
  outSec: number;
  startSec: number;
  track: number;
  speed: number;
}

export interface SelectedAudio {
  projectFolder: string;
  clips: SelectedAudioClip[];
}

export interface HostAdapter {
  id: HostId;
  label: string;
  capabilities: Capabilities;
  getAgentConnection(): Promise<AgentConnection>;
  startAgent?(): Promise<boolean>;
  pickFolder?(title?: string): Promise<string | null>;
  pickFiles?(): Promise<string[]>;
  openInSource?(path: string, inSec?: number | null, outSec?: number | null): Promise<void>;
  addToTimeline?(path: string, inSec?: number | null, outSec?: number | null): Promise<void>;
  importSequence?(path: string): Promise<void>;
  dragOut?(path: string, thumb?: string | null): Promise<void>;
  status?(text: string, finished: string | null): Promise<void>;
  reveal?(path: string): Promise<void>;
  selectedAudio?(): Promise<SelectedAudio>;
  placeAudio?(path: string, startSec: number, track: number, name: string): Promise<number>;
  /** A default-browser opener, on hosts whose page offers one (the CEP hosts). */
  openExternal?(url: string): void;
}

export const VIDEO_EXTENSIONS = ["mov", "mp4", "m4v", "mxf", "avi", "mkv", "webm", "mts", "m2ts", "r3d", "braw", "ari"];
export const AUDIO_EXTENSIONS = ["wav", "mp3", "aif", "aiff", "m4a", "flac", "bwf"];
export const MEDIA_EXTENSIONS = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS];

/** agent.json → the connection ("http://" + host + ":" + port, and the token). */
export function parseAgentFile(text: string): AgentConnection {
  const data = JSON.parse(text) as { host?: unknown; port?: unknown; token?: unknown };
  return {
    baseUrl: `http://${String(data.host)}:${String(data.port)}`,
    token: typeof data.token === "string" ? data.token : null,
  };
}
