// Clip ranges shared by the preview, trimming, dragging out and exports.
import { padRange } from "./format";

export interface Range {
  in: number;
  out: number;
}

export interface ResultRecord {
  asset_id: string;
  path: string;
  start_sec: number;
  end_sec?: number | null;
  kind?: string;
  snippet?: string | null;
  characters?: string[] | null;
  thumb?: string | null;
  shot_id?: string | null;
  linked?: { asset_id: string; path: string; start_sec: number }[] | null;
  match?: "direct" | "loose" | "voice" | null;
  key?: string | null;
}

export const DEFAULT_CLIP = 5;
export const WINDOW_MARGIN = 5;
export const WINDOW_TARGET = 30;
export const PREVIEW_LEAD = 1.5;
export const SHORTEST_CLIP = 0.2;

export const pickKey = (r: { asset_id: string; start_sec: number }) => `${r.asset_id}@${r.start_sec}`;

export function defaultRange(r: ResultRecord): Range {
  const spoken = r.kind === "dialogue" || r.kind === "subtitle";
  if (!spoken && r.end_sec != null && r.end_sec > r.start_sec) return { in: r.start_sec, out: r.end_sec };
  const [a, b] = padRange(r.start_sec, r.end_sec);
  return { in: a, out: b ?? a + DEFAULT_CLIP };
}

export const sameRange = (a: Range, b: Range) => Math.abs(a.in - b.in) < 0.01 && Math.abs(a.out - b.out) < 0.01;

/** Room around the clip to trim in: 5 s each side, about 30 s at most, never cutting the clip. */
export function playerWindow(range: Range): { start: number; end: number } {
  let start = Math.max(0, range.in - WINDOW_MARGIN);
  let end = range.out + WINDOW_MARGIN;
  const excess = end - start - WINDOW_TARGET;
  if (excess > 0) {
    start = Math.min(range.in, start + excess / 2);
    end = Math.max(range.out, start + WINDOW_TARGET);
  }
  return { start, end };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const setIn = (r: Range, t: number, w: { start: number }): Range => ({ in: clamp(t, w.start, r.out - SHORTEST_CLIP), out: r.out });
export const setOut = (r: Range, t: number, w: { end: number }): Range => ({ in: r.in, out: clamp(t, r.in + SHORTEST_CLIP, w.end) });

export function timeAt(f: number, w: { start: number; end: number }): number {
  return w.start + clamp(f, 0, 1) * (w.end - w.start);
}
export function fractionOf(t: number, w: { start: number; end: number }): number {
  const len = w.end - w.start;
  return len <= 0 ? 0 : clamp((t - w.start) / len, 0, 1);
}

/** m:ss.t with the tenths cut, not rounded. */
export function clipTime(t: number): string {
  const tenths = Math.floor(Math.max(0, t) * 10 + 1e-6);
  const m = Math.floor(tenths / 600);
  const s = Math.floor((tenths % 600) / 10);
  return `${m}:${String(s).padStart(2, "0")}.${tenths % 10}`;
}

/** Results before the first not "direct" one, then the rest; one group when none has a match. */
export function splitResults<T extends { match?: string | null }>(hits: T[]): [T[], T[]] {
  if (!hits.some((h) => h.match)) return [hits, []];
  const cut = hits.findIndex((h) => h.match !== "direct");
  return cut < 0 ? [hits, []] : [hits.slice(0, cut), hits.slice(cut)];
}

export const cacheKey = (assetId: string, r: Range) => `${assetId}@${r.in.toFixed(2)}-${r.out.toFixed(2)}`;
