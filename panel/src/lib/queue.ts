// The scan queue's pure rules: stage chip labels, the grouping of the files, the reasons of
// failed steps and the order sent after a move.
import type { QueueFile } from "../api/types";
import { baseName } from "./format";

const CHIPS: Record<string, string> = {
  visual: "Shots",
  transcribe: "Dialogue",
  characters: "Characters",
  frames: "Frames",
  exchanges: "Search prep",
  loudness: "Voices",
  records: "Shot records",
  looks: "Watching shots",
  unloop: "Loops",
  moments: "Moments",
  voices: "Speakers",
  translate: "Translation",
  edit_copy: "Edit copy",
};

/** The chips of a file's pending stages ("semantic" is never shown). */
export function stageChips(pending: readonly string[]): string[] {
  return pending.filter((s) => s !== "semantic").map((s) => CHIPS[s] ?? s);
}

/** The waiting files' ids with `id` taken out and put back at `target` (clamped to the list). */
export function reorder(ids: readonly string[], id: string, target: number): string[] {
  const rest = ids.filter((x) => x !== id);
  if (rest.length === ids.length) return [...ids];
  const at = Math.max(0, Math.min(target, rest.length));
  return [...rest.slice(0, at), id, ...rest.slice(at)];
}

export interface QueueGroups {
  now: QueueFile[];
  waiting: QueueFile[];
  /** Done, failed, and (with no scan active) the files whose failed steps wait for the next scan. */
  done: QueueFile[];
  /** How many of `done` have a problem. */
  problems: number;
  /** Finished files that could not be read at all (their probe failed): never counted as indexed. */
  unreadable: QueueFile[];
}

/**
 * The three groups of the queue view. A failed step stays due, so the agent lists its file as
 * waiting; while the library's scan is active that is what it is, but once the scan has ended
 * nothing is coming for it until the next scan, and the file belongs with the finished ones,
 * marked as a problem, not under "Up next".
 */
export function groupQueue(files: readonly QueueFile[], active: boolean): QueueGroups {
  const stuck = (f: QueueFile) => !active && f.status === "waiting" && f.errors.length > 0;
  const now = files.filter((f) => f.status === "indexing");
  const waiting = files.filter((f) => f.status === "waiting" && !stuck(f));
  const finished = files.filter((f) => f.status === "done" || f.status === "error" || stuck(f));
  const unreadable = finished.filter((f) => f.errors.includes("probe"));
  const done = finished.filter((f) => !f.errors.includes("probe"));
  return { now, waiting, done, problems: done.filter((f) => f.status === "error" || f.errors.length > 0).length, unreadable };
}

/** Why a file could not be read: its probe's reason without the file's name in front. */
export function unreadableReason(path: string, error: string | null | undefined): string {
  if (!error) return "couldn't be read";
  const name = `${baseName(path)}: `;
  return error.startsWith(name) ? error.slice(name.length) : error;
}

/**
 * The reason of each failed step from a file's `error` ("transcribe: couldn't download …;
 * visual: …"). Only the names the file reports as failed split the text, so a reason that
 * itself holds "; " stays whole. A failed probe's error is the reason itself.
 */
export function stepReasons(error: string | null | undefined, failed: readonly string[]): Map<string, string> {
  const out = new Map<string, string>();
  if (!error) return out;
  const names = failed.filter((s) => /^[a-z_]+$/.test(s));
  const starts: { stage: string; at: number }[] = [];
  if (names.length > 0) {
    const re = new RegExp(`(?:^|; )(${names.join("|")}): `, "g");
    for (let m = re.exec(error); m !== null; m = re.exec(error)) starts.push({ stage: m[1], at: m.index + m[0].length });
  }
  if (starts.length === 0) {
    if (failed.length === 1) out.set(failed[0], error);
    return out;
  }
  starts.forEach((s, i) => {
    const end = i + 1 < starts.length ? starts[i + 1].at - starts[i + 1].stage.length - 4 : error.length;
    out.set(s.stage, error.slice(s.at, Math.max(s.at, end)));
  });
  return out;
}

/** The line of a file with failed steps: "failed: <stages>", then each reason the agent gave. */
export function failedLine(failed: readonly string[], reasons: Map<string, string>, short: ReadonlySet<string> = new Set()): string {
  const why = failed.map((s) => reasons.get(s)).filter((r): r is string => !!r);
  const unique = why.filter((r, i) => why.indexOf(r) === i);
  const full = unique.filter((r) => !short.has(r));
  const brief = unique.filter((r) => short.has(r)).map(shortReason);
  const parts = [...full, ...mergeDownloads(brief.filter((r, i) => brief.indexOf(r) === i))];
  return `failed: ${failed.join(", ")}${parts.length > 0 ? ` (${parts.join("; ")})` : ""}`;
}

/**
 * A reason without its particulars: the text before its first " (" or ": ", so "couldn't
 * download the speech model (ggml-base-q8_0.bin): no network connection" reads "couldn't
 * download the speech model". For a reason the screen already shows whole elsewhere.
 */
export function shortReason(reason: string): string {
  const cuts = [reason.indexOf(" ("), reason.indexOf(": ")].filter((i) => i > 0);
  return cuts.length > 0 ? reason.slice(0, Math.min(...cuts)) : reason;
}

const DOWNLOAD = "couldn't download ";

/** "couldn't download A", "couldn't download B" → "couldn't download A and B" (others as they are). */
function mergeDownloads(reasons: string[]): string[] {
  const what = reasons.filter((r) => r.startsWith(DOWNLOAD)).map((r) => r.slice(DOWNLOAD.length));
  if (what.length < 2) return reasons;
  const list = `${what.slice(0, -1).join(", ")} and ${what[what.length - 1]}`;
  const out: string[] = [];
  for (const r of reasons) {
    if (!r.startsWith(DOWNLOAD)) out.push(r);
    else if (!out.includes(DOWNLOAD + list)) out.push(DOWNLOAD + list);
  }
  return out;
}

/**
 * The failed-step lines of a list of files, in order. Each reason reads whole once: where
 * `explained` (the text the library's card shows in full) holds it, or else on the first file
 * that has it; every other file gives it in short.
 */
export function failedLines(files: readonly { failed: readonly string[]; reasons: Map<string, string> }[], explained?: string | null): string[] {
  const seen = new Set<string>();
  return files.map(({ failed, reasons }) => {
    const short = new Set<string>();
    for (const s of failed) {
      const r = reasons.get(s);
      if (!r) continue;
      if (seen.has(r) || (explained && explained.includes(r))) short.add(r);
    }
    const line = failedLine(failed, reasons, short);
    for (const s of failed) {
      const r = reasons.get(s);
      if (r) seen.add(r);
    }
    return line;
  });
}
