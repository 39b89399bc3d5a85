// The storyboard's board: one line of a script per shot, a search per line, and one pick per line
// that no other line holds while a line has a choice.
import { pickKey, type ResultRecord } from "../../lib/ranges";
import { KEYS, readKey, writeKey } from "../../lib/storage";

export interface BoardLine {
  text: string;
  query: string;
  results: ResultRecord[] | null;
  error?: string;
  pick: ResultRecord | null;
}

export const CANDIDATES = 8;
const MARKER = /^(\[.*\]|\(.*\)|(verse|chorus|bridge|intro|outro|pre-chorus|hook)\b.*:?)$/i;

/** The script's lines: trimmed, blank lines and section markers ([Chorus], (x2), Verse 2:) left out. */
export function scriptLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "" && !MARKER.test(l));
}

/** The first result no other line has picked, else the first result, else none. */
export function choosePick(results: ResultRecord[], board: BoardLine[], index: number): ResultRecord | null {
  const taken = new Set(board.filter((l, i) => i !== index && l.pick).map((l) => pickKey(l.pick!)));
  return results.find((r) => !taken.has(pickKey(r))) ?? results[0] ?? null;
}

/**
 * Searches the given lines in turn, storing each before the next so later lines see its pick;
 * `stopped` is asked before every line.
 */
export async function searchLines(
  board: BoardLine[],
  indices: number[],
  search: (query: string) => Promise<ResultRecord[]>,
  store: (board: BoardLine[]) => void,
  progress: (at: { at: number; total: number } | null) => void,
  stopped: () => boolean,
): Promise<BoardLine[]> {
  let current = board;
  for (const [n, index] of indices.entries()) {
    if (stopped()) break;
    progress({ at: n + 1, total: indices.length });
    const line = current[index];
    let results: ResultRecord[] = [];
    let error: string | undefined;
    try {
      results = (await search(line.query)).slice(0, CANDIDATES);
    } catch (e) {
      error = e instanceof Error ? e.message : String(e);
    }
    const next = { ...line, results, error, pick: choosePick(results, current, index) };
    current = current.map((l, i) => (i === index ? next : l));
    store(current);
  }
  progress(null);
  return current;
}

export interface SavedBoard {
  lyrics: string;
  show: string;
  lines: BoardLine[];
}

export function readBoard(): SavedBoard {
  try {
    const s = JSON.parse(readKey(KEYS.storyboard) ?? "null") as {
      lyrics?: unknown;
      show?: unknown;
      lines?: { text?: unknown; query?: unknown; pick?: ResultRecord | null }[];
    } | null;
    if (!s || typeof s !== "object") throw new Error("empty");
    return {
      lyrics: typeof s.lyrics === "string" ? s.lyrics : "",
      show: typeof s.show === "string" ? s.show : "",
      lines: (Array.isArray(s.lines) ? s.lines : [])
        .filter((l) => typeof l.text === "string")
        .map((l) => ({ text: String(l.text), query: typeof l.query === "string" ? l.query : String(l.text), results: null, pick: l.pick ?? null })),
    };
  } catch {
    return { lyrics: "", show: "", lines: [] };
  }
}

export function writeBoard(b: SavedBoard) {
  writeKey(KEYS.storyboard, JSON.stringify({ lyrics: b.lyrics, show: b.show, lines: b.lines.map(({ text, query, pick }) => ({ text, query, pick })) }));
}
