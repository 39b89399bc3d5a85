// The page's local storage, guarded: a storage that refuses (private modes, a host without
// one) gives the defaults and remembers nothing, and the panel keeps working.

export const KEYS = {
  session: "rk.session",
  view: "rk.view",
  side: "rk.side",
  preview: "rk.preview",
  exportFormat: "rk.exportFormat",
  exportAudio: "rk.exportAudio",
  exportFolder: "rk.exportFolder",
  tourDone: "rk-tour-done",
  storyboard: "rk.storyboard",
} as const;

/** "rk.fold.<name>", e.g. "rk.fold.lib.<library id>". */
export function foldKey(name: string): string {
  return `rk.fold.${name}`;
}

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a value; an empty value removes the key when `removeEmpty` is set. */
export function writeKey(key: string, value: string, removeEmpty = false): void {
  try {
    const s = store();
    if (!s) return;
    if (removeEmpty && value === "") s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // a refusing storage remembers nothing
  }
}

/** A folding section's state: stored "1" open, "0" closed, else the default. */
export function readFold(name: string, fallback: boolean): boolean {
  const v = readKey(foldKey(name));
  return v === "1" ? true : v === "0" ? false : fallback;
}

export function writeFold(name: string, open: boolean): void {
  writeKey(foldKey(name), open ? "1" : "0");
}
