// Formatting shared by every screen: times, sizes, durations and file names.

/** Whole seconds, never negative: "h:mm:ss" from one hour up, else "m:ss". */
export function formatTime(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** 1024-based sizes up to "TB"; B and KB whole, larger units with one decimal. */
export function formatBytes(n: number): string {
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit <= 1 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

/** "under a minute", "about 12 min", "about 1 h 30 min", "about 2 h". */
export function formatDuration(seconds: number): string {
  if (seconds < 60) return "under a minute";
  const m = Math.round(seconds / 60);
  if (m < 90) return `about ${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} h` : `about ${h} h ${r} min`;
}

/** The text after the last "/" or "\". */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** The file name of a search result. */
export function hitName(hit: { path: string }): string {
  return baseName(hit.path);
}

/** A result's range with half a second of air on each side (never before 0). */
export function padRange(start: number, end: number | null | undefined): [number, number | null] {
  return [Math.max(0, start - 0.5), end == null ? null : end + 0.5];
}

/** "1 file" / "3 files". */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
