// The Characters screen's records and the lists derived from them: which cards pass the filters,
// which are named, "who is this?" or minor, what a card can be joined with, and the sentences a
// change leaves in the notice.
import { plural } from "../../lib/format";

export interface Sample {
  id: string;
  thumb: string | null;
}

export interface Suggestion {
  name: string;
  tag: string | null;
  existing_id: string | null;
}

export interface CharacterCardRecord {
  id: string;
  name: string;
  hidden: boolean | number;
  needs_name: boolean;
  faces: number;
  episodes: number;
  shows: string[];
  samples: Sample[];
  suggestions: Suggestion[];
  offers: number;
}

export interface FaceRecord {
  id: string;
  thumb: string | null;
  start_sec: number;
  path: string;
  assigned_by: string | null;
}

export interface CastChoice {
  cast_id: string | number;
  name: string;
  portrait: string | null;
  taken: boolean;
}

export interface Offer {
  group_id: string;
  name: string;
  thumbs: (string | null)[];
  faces: number;
  episodes: number;
}

export interface OfferPage {
  total: number;
  items: Offer[];
}

export type OfferAnswer = { group_id: string; answer: "yes" | "no" } | { group_id: string; answer: "name"; name: string };

export const PAGE_STEP = 100;
export const UNNAMED_TARGETS = 50;
export const FACE_PAGE = 60;
export const OFFER_PAGE = 20;

/** Reads the agent's list, tolerating missing arrays and counts. */
export function toCards(raw: unknown): CharacterCardRecord[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((r: Partial<CharacterCardRecord> & { id: string; name: string }) => ({
    id: String(r.id),
    name: String(r.name ?? ""),
    hidden: !!r.hidden,
    needs_name: !!r.needs_name,
    faces: Number(r.faces ?? 0),
    episodes: Number(r.episodes ?? 0),
    shows: Array.isArray(r.shows) ? r.shows : [],
    samples: Array.isArray(r.samples) ? r.samples : [],
    suggestions: Array.isArray(r.suggestions) ? r.suggestions : [],
    offers: Number(r.offers ?? 0),
  }));
}

/**
 * Names as search compares them: lower case, only a-z and 0-9, and long vowels written either
 * way ("Yuuko", "Youko", "Yuko") made alike.
 */
export function normalizeName(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]/g, "")
    .replace(/ou/g, "o")
    .replace(/uu/g, "u")
    .replace(/oo/g, "o")
    .replace(/ii/g, "i");
}

export interface Lists {
  named: CharacterCardRecord[];
  who: CharacterCardRecord[];
  minor: CharacterCardRecord[];
}

/** The People tab's three lists of the cards that pass the search text and the show filter. */
export function splitCards(cards: CharacterCardRecord[], search: string, show: string): Lists {
  const needle = normalizeName(search);
  const out: Lists = { named: [], who: [], minor: [] };
  for (const c of cards) {
    if (show !== "" && !c.shows.includes(show)) continue;
    if (needle !== "" && !normalizeName(c.name).includes(needle)) continue;
    if (!c.needs_name) out.named.push(c);
    else if (c.episodes <= 1 && c.faces < 5) out.minor.push(c);
    else out.who.push(c);
  }
  return out;
}

/** What a card can be joined with: every shown named card, then the first 50 shown unnamed ones. */
export function joinTargets(cards: CharacterCardRecord[], self: string | null): CharacterCardRecord[] {
  const named = cards.filter((c) => !c.hidden && !c.needs_name && c.id !== self);
  const unnamed = cards.filter((c) => !c.hidden && c.needs_name).slice(0, UNNAMED_TARGETS).filter((c) => c.id !== self);
  return [...named, ...unnamed];
}

/** The open join offers of the named cards. */
export function checkCount(cards: CharacterCardRecord[]): number {
  return cards.reduce((n, c) => n + (c.needs_name ? 0 : c.offers), 0);
}

/** The show filter's entries, most cards first (ties by name). */
export function showCounts(cards: CharacterCardRecord[]): { show: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const c of cards) for (const s of c.shows) counts.set(s, (counts.get(s) ?? 0) + 1);
  return [...counts].map(([show, count]) => ({ show, count })).sort((a, b) => b.count - a.count || a.show.localeCompare(b.show));
}

/** "Show <k> more of <r>", or null when nothing remains. */
export function moreText(total: number, shown: number): string | null {
  const r = total - shown;
  return r > 0 ? `Show ${Math.min(PAGE_STEP, r)} more of ${r}` : null;
}

export function countLine(c: { faces: number; episodes: number }): string {
  return `${c.faces} appearances · ${plural(c.episodes, "file")}`;
}

/** The notice after naming a group, by the agent's answer. */
export function namedText(answer: unknown, fallback: string): string {
  const a = (answer ?? {}) as { name?: string; merged?: boolean };
  const name = a.name ?? fallback;
  return a.merged ? `Joined with ${name}: they're the same character.` : `Named ${name}.`;
}

export function removedText(n: number, name: string): string {
  return `Removed ${plural(n, "face")} from ${name}.`;
}

export function splitText(newName: string): string {
  return newName ? `Made a new character: ${newName}.` : "Made a new unnamed group.";
}

/** "3 joined, 1 marked not them." from the agent's counts; "" when all are zero. */
export function answerText(counts: unknown): string {
  const c = (counts ?? {}) as { joined?: number; declined?: number; named?: number };
  const parts: string[] = [];
  if (c.joined) parts.push(`${c.joined} joined`);
  if (c.declined) parts.push(`${c.declined} marked not them`);
  if (c.named) parts.push(`${c.named} named`);
  return parts.length ? `${parts.join(", ")}.` : "";
}

/** The "To check" page's range, or null when it shows one row or none. */
export function rangeText(offset: number, rows: number, total: number): string | null {
  return rows > 1 ? `${offset + 1}–${offset + rows} of ${total}` : null;
}
