// Isolating the voices of timeline clips: the agent does the work one clip at a time, the host
// puts each result on a free audio track at the clip's place.
import type { AgentClient } from "../../api/client";
import { AgentError } from "../../api/errors";
import type { SelectedAudioClip } from "../../hosts/types";

export type VocalsStatus = "queued" | "downloading" | "loading" | "running" | "done" | "failed" | "placing" | "placed";

export interface VocalsRow {
  id: number;
  clip: SelectedAudioClip;
  status: VocalsStatus;
  progress: number;
  output: string | null;
  track: number | null;
  error: string | null;
}

interface Task {
  id: string;
  status: string;
  progress?: number;
  output?: string | null;
  error?: string | null;
}

export const BIN_NAME = "Tavelin vocals";
export const NO_ROUTES = "Update Tavelin to use this (the app on this PC doesn't have it yet).";
export const NO_CLIP = "Select an audio clip on the timeline first: click it on an audio track (A1, A2…).";

/** "<project folder><sep>Tavelin vocals", or none when the host gives no project folder. */
export function outputFolder(projectFolder: string): string | null {
  if (!projectFolder) return null;
  const sep = projectFolder.includes("\\") ? "\\" : "/";
  return projectFolder.replace(/[\\/]+$/, "") + sep + BIN_NAME;
}

export const speedChanged = (c: SelectedAudioClip) => Math.abs(c.speed - 1) > 0.000001;

export function skippedHint(n: number): string {
  const what = n === 1 ? "Skipped a clip with a speed change" : `Skipped ${n} clips with a speed change`;
  return `${what}: set the speed to 100%, isolate, then change it again.`;
}

export function statusText(row: Pick<VocalsRow, "status" | "progress" | "track">): string {
  switch (row.status) {
    case "queued":
      return "Waiting…";
    case "downloading":
      return "Downloading the vocals model (465 MB, first time only)…";
    case "loading":
      return "Starting the vocals model…";
    case "running":
      return `Isolating vocals… ${Math.round(row.progress * 100)}%`;
    case "done":
    case "placing":
      return "Putting the vocals on the timeline…";
    case "placed":
      return `Done: on track A${(row.track ?? 0) + 1}`;
    case "failed":
      return "Didn't work";
  }
}

/** A request failure as the row's error; a 404 for the route itself means an older agent. */
export function failureText(e: unknown): string {
  const message = e instanceof Error ? e.message : String(e);
  const lower = message.toLowerCase();
  if (e instanceof AgentError && e.status === 404 && lower.includes("not found") && !lower.includes("file")) return NO_ROUTES;
  return message;
}

type Patch = (change: Partial<VocalsRow>) => void;

/** One clip through the agent: start the task, follow it every 500 ms, end done or failed. */
export async function isolate(
  client: Pick<AgentClient, "isolateVocals" | "vocalsTask">,
  clip: SelectedAudioClip,
  folder: string | null,
  patch: Patch,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<string | null> {
  let task: Task;
  try {
    task = (await client.isolateVocals(clip.path, clip.inSec, clip.outSec, folder)) as Task;
    while (task.status !== "done" && task.status !== "failed") {
      patch({ status: task.status as VocalsStatus, progress: task.progress ?? 0 });
      await sleep(500);
      task = (await client.vocalsTask(task.id)) as Task;
    }
  } catch (e) {
    patch({ status: "failed", error: failureText(e) });
    return null;
  }
  if (task.status === "failed") {
    patch({ status: "failed", error: task.error || "The agent couldn't isolate the vocals." });
    return null;
  }
  const output = task.output ?? null;
  patch({ status: "done", progress: 1, output });
  return output;
}
