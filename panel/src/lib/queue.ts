// The scan queue's pure rules: stage chip labels and the order sent after a move.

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
