// The records of a library's shows and casts, and the small rules the card's show pieces follow.

export interface UnknownFile {
  path: string;
  guess: string | null;
}

export interface UnknownGroup {
  folder: string;
  guess: string | null;
  mixed: boolean;
  files: UnknownFile[];
}

export interface UnknownShows {
  shows: { id: string; title: string }[];
  groups: UnknownGroup[];
}

export interface LibraryShow {
  id: string;
  title: string;
  confirmed: number | boolean;
  cast_size: number;
  portraits?: number;
}

export interface AniListShow {
  id: number;
  title: string;
  other_titles?: string[];
  format?: string | null;
  year?: number | null;
  episodes?: number | null;
  cover?: string | null;
}

export const CAST_POLL_MS = 4000;

export function toUnknownShows(raw: unknown): UnknownShows {
  const r = (raw ?? {}) as Partial<UnknownShows>;
  return { shows: Array.isArray(r.shows) ? r.shows : [], groups: Array.isArray(r.groups) ? r.groups : [] };
}

export function unknownLine(n: number): string {
  return n === 1 ? "1 clip doesn't say which show it's from" : `${n} clips don't say which show they're from`;
}

export const folderKey = (folder: string) => `folder:${folder}`;

/** Every folder and every file starting with its guess. */
export function initialChoices(groups: UnknownGroup[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const g of groups) {
    if (g.guess) out[folderKey(g.folder)] = g.guess;
    for (const f of g.files) if (f.guess) out[f.path] = f.guess;
  }
  return out;
}

/** The one-by-one save: the chosen files grouped by show, in the order shows first appear. */
export function pathsByShow(files: UnknownFile[], choices: Record<string, string>): [string, string[]][] {
  const out = new Map<string, string[]>();
  for (const f of files) {
    const title = choices[f.path];
    if (!title) continue;
    const list = out.get(title) ?? [];
    list.push(f.path);
    out.set(title, list);
  }
  return [...out];
}

export function castLine(s: LibraryShow): string {
  return s.cast_size === 0
    ? `Cast: ${s.title} · fetching…`
    : `Cast: ${s.title} · ${s.cast_size} characters, ${s.portraits ?? 0} portraits`;
}

/** The muted line of an AniList result: format, year and episodes that are known. */
export function showMeta(s: AniListShow): string {
  return [s.format, s.year != null ? String(s.year) : null, s.episodes ? `${s.episodes} eps` : null].filter((x) => !!x).join(" · ");
}

/** The line a picked show shows until the agent lists it with its cast. */
export function pickedLine(s: AniListShow): LibraryShow {
  return { id: `anilist:${s.id}`, title: s.title, confirmed: 1, cast_size: 0, portraits: 0 };
}
