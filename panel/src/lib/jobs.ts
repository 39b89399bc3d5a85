// Job texts shared by the library cards, the frame's scan strips and the tray line.
import type { Job, Library } from "../api/types";
import { formatDuration } from "./format";

export const ACTIVE = new Set(["queued", "running", "paused"]);

/** Queued, running or paused. */
export function isActive(job: Job | undefined | null): boolean {
  return !!job && ACTIVE.has(job.status);
}

/** A scan is under way while some job is queued or running (paused does not count). */
export function scanUnderway(jobs: readonly Job[]): boolean {
  return jobs.some((j) => j.status === "queued" || j.status === "running");
}

/** The library's newest job: the first of the list (newest first) for that library. */
export function jobOf(libraryId: string, jobs: readonly Job[]): Job | undefined {
  return jobs.find((j) => j.library_id === libraryId);
}

// A finished scan's detail that only names files still being downloaded: nothing went undone.
const WAITING = /^\d+ files? still downloading/;

/** A finished scan whose detail names the steps its models could not run. */
function stepsLeftUndone(job: Job | undefined): boolean {
  return !!job && job.status === "completed" && !!job.detail && !WAITING.test(job.detail);
}

export function jobPercent(job: Job): number {
  let fraction = 0;
  if (job.progress != null) fraction = job.progress;
  else if (job.total > 0) fraction = job.done / job.total;
  return Math.min(100, Math.round(fraction * 100));
}

export function jobProgressText(job: Job): string {
  let text = `${jobPercent(job)}%`;
  if (job.status !== "running") return text;
  if (job.eta_sec == null) return `${text} · working out the time left…`;
  if (job.searchable_eta_sec != null && job.searchable_eta_sec > 0)
    text += ` · searchable in ${formatDuration(job.searchable_eta_sec)}`;
  return `${text} · done in ${formatDuration(job.eta_sec)}`;
}

export function jobStatusText(job: Job): string {
  if (job.pending === "pausing") return "Pausing… (finishing the current step)";
  if (job.pending === "stopping") return "Stopping… (finishing the current step)";
  switch (job.status) {
    case "queued":
      return "Waiting to start";
    case "running":
      return job.detail || "Indexing";
    case "paused":
      return "Paused. Press Resume to continue.";
    case "cancelled":
      return "Stopped. Rescan continues where it stopped.";
    case "failed":
      if (job.error === "agent restarted") return "Interrupted. Rescan continues where it stopped.";
      return `Failed: ${job.error || "unknown error"}`;
    case "completed":
      // A finished scan whose models could not be had left steps undone; its detail says which
      // and why, and "Up to date" would claim the opposite. Files left waiting for their
      // download to finish are named the same way.
      if (job.detail && WAITING.test(job.detail)) return `Scanned. ${job.detail}`;
      if (stepsLeftUndone(job)) return `Scanned, but some steps couldn't run: ${job.detail}`;
      return "Up to date";
    default:
      return "Up to date";
  }
}

const STILL_DOWNLOADING = /(\d+) files? still downloading/;

/**
 * The notice of a finished scan: the files that can be searched (those that could not be read
 * are not), then what the library's card says went undone, so the two never disagree.
 */
export function finishedText(name: string, job: Job, library: Library | undefined): string {
  const unreadable = library?.unreadable_count ?? 0;
  const ready = Math.max(0, (library?.asset_count ?? 0) - unreadable);
  const parts = [`${name}: ${ready === 0 ? "no" : ready} file${ready === 1 ? "" : "s"} ready to search`];
  if (unreadable > 0) parts.push(`${unreadable} couldn't be read`);
  const waiting = STILL_DOWNLOADING.exec(job.detail ?? "");
  if (waiting) parts.push(`${waiting[1]} still downloading`);
  if (stepsLeftUndone(job)) parts.push("some steps couldn't run");
  return parts.join(" · ");
}

export interface TrayLine {
  text: string;
  finished: string | null;
}

/**
 * The tray line for the jobs and libraries just loaded. `seen` (job id → last status) lives as
 * long as the frame and is updated here; a job seen for the first time never reports finished.
 */
export function trayStatus(jobs: readonly Job[], libraries: readonly Library[], seen: Map<string, string>): TrayLine {
  const lib = (job: Job) => libraries.find((l) => l.id === job.library_id);
  const name = (job: Job) => lib(job)?.name ?? "your footage";
  let finished: string | null = null;
  for (const job of jobs) {
    const before = seen.get(job.id);
    if ((before === "running" || before === "queued") && job.status !== before) {
      if (job.status === "completed") {
        finished = finishedText(name(job), job, lib(job));
      } else if (job.status === "failed") {
        finished = `${name(job)}: the scan stopped with an error`;
      }
    }
    seen.set(job.id, job.status);
  }
  const running = jobs.find((j) => j.status === "running");
  const queued = jobs.filter((j) => j.status === "queued").length;
  let text: string;
  if (running) {
    text = `Scanning ${name(running)}: ${jobProgressText(running)}`;
    if (queued > 0) text += `, ${queued} more waiting`;
  } else if (queued > 0) {
    text = `${queued} ${queued === 1 ? "scan" : "scans"} waiting`;
  } else if (jobs.some((j) => j.status === "paused")) {
    text = "Scan paused";
  } else if (libraries.some((l) => stepsLeftUndone(jobOf(l.id, jobs)))) {
    // The card of that library says which steps and why; the tray must not claim the opposite.
    text = "Scanned, but some steps couldn't run";
  } else {
    text = "Up to date";
  }
  return { text, finished };
}
