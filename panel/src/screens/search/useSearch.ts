// The search session: held by the frame so that the query, filters, results and picks survive
// switching tabs and reconnecting; only the saved session survives a reload.
import { useCallback, useEffect, useRef, useState } from "react";
import type { AgentClient } from "../../api/client";
import type { SearchFilters } from "../../api/types";
import { isAbort } from "../../api/errors";
import { reconnects } from "../../api/failures";
import { mentionToken } from "./mention";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import { defaultRange, pickKey, sameRange, type Range, type ResultRecord } from "../../lib/ranges";

export interface Filters {
  show: string;
  kind: "visual" | "dialogue";
  action: boolean;
  character: { id: string; name: string } | null;
  file: string;
}

export interface Searched {
  label: string;
  ms: number;
  exactMatch?: boolean;
  searchId?: string;
  /** The kind a text search ran for; absent for screenshots and similar shots, which have none. */
  kind?: Filters["kind"];
  /** The parts of the search the agent could not run, each with why. */
  leftOut?: LeftOut[];
  /**
   * When the kind searched could not be searched at all: how many results the other kind has for
   * the same words and filters (`full`: the page was full, so there may be more). Absent when
   * that was not asked, or the asking failed.
   */
  elsewhere?: { kind: Filters["kind"]; count: number; full: boolean };
}

/** One part of a search the agent could not run, and why, as the results screen says it. */
export interface LeftOut {
  part: string;
  text: string;
}

// The agent's part names, for an answer that names the parts without saying why.
const PART_NAMES: Record<string, string> = {
  pictures: "picture search",
  meaning: "meaning search",
  speech: "speech",
  reranker: "re-ranking",
  "picture re-rank": "picture re-ranking",
};

/**
 * The parts a search left out, from the answer's `left_out` (part names) and `left_out_why`
 * (one {part, reason, text} per name, in the same order). The agent's own phrase is used where
 * it gives one; entries that name nothing are dropped, so an agent without either gives none.
 */
export function readLeftOut(names: unknown, why?: unknown): LeftOut[] {
  const phrases = new Map<string, string>();
  if (Array.isArray(why))
    for (const w of why) {
      if (w === null || typeof w !== "object") continue;
      const { part, text } = w as { part?: unknown; text?: unknown };
      if (typeof part === "string" && typeof text === "string" && text !== "") phrases.set(part, text);
    }
  if (!Array.isArray(names)) return [];
  return names
    .filter((n): n is string => typeof n === "string" && n !== "")
    .map((part) => ({ part, text: phrases.get(part) ?? PART_NAMES[part] ?? part }));
}

/**
 * The parts each kind's search is made of, when it can lose all of them: Shots finds shots by
 * their pictures and by the meaning of their descriptions, both through a model. Dialogue always
 * runs: its words are looked up without any model.
 */
const KIND_PARTS: Record<Filters["kind"], readonly string[] | null> = { visual: ["pictures", "meaning"], dialogue: null };

/**
 * What kept a kind from being searched at all: each of its parts, as the answer left it out, when
 * every one of them was; null when any of them ran.
 */
export function unsearchable(kind: Filters["kind"], leftOut: readonly LeftOut[] | undefined): LeftOut[] | null {
  const parts = KIND_PARTS[kind];
  if (!parts || !leftOut) return null;
  const found = parts.map((p) => leftOut.find((l) => l.part === p));
  return found.every((l) => l !== undefined) ? (found as LeftOut[]) : null;
}

export const otherKind = (kind: Filters["kind"]): Filters["kind"] => (kind === "visual" ? "dialogue" : "visual");

/** The results screen's one line on what the search could not look at, or null when nothing. */
export function leftOutLine(list: readonly LeftOut[] | undefined): string | null {
  if (!list || list.length === 0) return null;
  return `Left out: ${list.map((l) => l.text).join("; ")}.`;
}

export interface Pick {
  key: string;
  hit: ResultRecord;
  label: string;
}

export const PAGE = 50;
export const MAX_PAGE = 200;
const SESSION_CAP = 2_000_000;
const WARM_EVERY = 60_000;

/** "Show more results": a full page below the largest; a picture search's 30 never fills one. */
export const hasMore = (results: unknown[] | null, limit: number) => results !== null && results.length >= limit && limit < MAX_PAGE;

export const filterActive = (f: Filters) => f.show !== "" || f.action || f.character !== null || f.file !== "";

export function defaultFilters(): Filters {
  return { show: "", file: "", action: false, character: null, kind: readKey(KEYS.side) === "dialogue" ? "dialogue" : "visual" };
}

interface Session {
  tab?: unknown;
  query: string;
  filters: Filters;
  results: ResultRecord[] | null;
  searched: Searched | null;
  similarTo: ResultRecord | null;
  picked: Pick[];
}

/** The saved session, when it parses and has a text query and a filters object. */
export function readSession(): Session | null {
  try {
    const s = JSON.parse(readKey(KEYS.session) ?? "null") as Partial<Session> | null;
    if (!s || typeof s.query !== "string" || typeof s.filters !== "object" || s.filters === null) return null;
    return {
      tab: s.tab,
      query: s.query,
      filters: { ...defaultFilters(), ...s.filters },
      results: Array.isArray(s.results) ? s.results : null,
      searched: s.searched ?? null,
      similarTo: s.similarTo ?? null,
      picked: Array.isArray(s.picked) ? s.picked : [],
    };
  } catch {
    return null;
  }
}

/** One string, without thumbnails when it would pass the cap. */
export function sessionText(s: Session): string {
  const text = JSON.stringify(s);
  if (text.length <= SESSION_CAP) return text;
  const bare = <T extends { thumb?: string | null }>(r: T): T => ({ ...r, thumb: null });
  return JSON.stringify({
    ...s,
    results: s.results ? s.results.map(bare) : null,
    similarTo: s.similarTo ? bare(s.similarTo) : null,
    picked: s.picked.map((p) => ({ ...p, hit: bare(p.hit) })),
  });
}

/** The agent's filters of a text search: never a library. */
export const agentFilters = (f: Filters): SearchFilters => ({
  show: f.show || null,
  kinds: [f.kind],
  action: f.action,
  character: f.character?.id ?? null,
  file: f.file || null,
});

/**
 * The filters to search with when the kind switch moves to `kind`, or null when nothing is sent:
 * the same kind again, a character mention still being typed, or nothing to search (a blank
 * query without an active filter).
 */
export function searchOnSwitch(query: string, filters: Filters, kind: Filters["kind"]): Filters | null {
  if (kind === filters.kind) return null;
  // A character being picked ("fight @na"): the query is not finished, and Enter would choose.
  if (mentionToken(query) !== null) return null;
  const next = { ...filters, kind };
  if (query.trim() === "" && !filterActive(next)) return null;
  return next;
}

export interface Answer {
  hits: ResultRecord[];
  exactMatch?: boolean;
  searchId?: string;
  leftOut?: LeftOut[];
  elsewhere?: Searched["elsewhere"];
  /** The other kind's answer for the same words and filters, asked for its count. */
  kept?: Kept;
}
type Request = (signal: AbortSignal) => Promise<Answer>;

/**
 * A search as the user asked for it, kept when it failed because the agent was gone (or had
 * restarted with a new token): the panel reconnects, and the search runs again with the new
 * client instead of being lost. Its request cannot be kept, since it is bound to the old client.
 */
export type LostSearch =
  | { kind: "text"; query: string; filters: Filters; limit: number }
  | { kind: "image"; image: string; filters: Filters }
  | { kind: "similar"; origin: ResultRecord };

/** An answer of the other kind, kept so that switching to that kind shows it without asking again. */
export interface Kept {
  label: string;
  filters: Filters;
  limit: number;
  answer: Answer;
  ms: number;
  /** The search on screen when it was kept: switching from any other finds it stale. */
  after?: Searched;
}

/**
 * A text search of one kind. When nothing of that kind could be searched, the other kind is asked
 * for the same words and filters: its count is what the empty answer tells, and its answer is
 * kept for the switch there. A failure to count leaves the answer as it was; a stop or a newer
 * search (an abort) ends both.
 */
export async function searchKind(
  ask: (f: Filters, signal: AbortSignal) => Promise<Answer>,
  label: string,
  f: Filters,
  pageLimit: number,
  signal: AbortSignal,
): Promise<Answer> {
  const answer = await ask(f, signal);
  if (answer.hits.length > 0 || !unsearchable(f.kind, answer.leftOut)) return answer;
  const there = { ...f, kind: otherKind(f.kind) };
  const started = Date.now();
  try {
    const other = await ask(there, signal);
    const count = other.hits.length;
    return {
      ...answer,
      elsewhere: { kind: there.kind, count, full: count >= pageLimit },
      kept: { label, filters: there, limit: pageLimit, answer: other, ms: Date.now() - started },
    };
  } catch (e) {
    if (isAbort(e)) throw e;
    return answer;
  }
}

const sameFilters = (a: Filters, b: Filters) => JSON.stringify(agentFilters(a)) === JSON.stringify(agentFilters(b));

export function useSearch(client: AgentClient | null, tab: string) {
  const [saved] = useState(readSession);
  const [query, setQuery] = useState(saved?.query ?? "");
  const [filters, setFilters] = useState<Filters>(saved?.filters ?? defaultFilters);
  const [results, setResults] = useState<ResultRecord[] | null>(saved?.results ?? null);
  const [searched, setSearched] = useState<Searched | null>(saved?.searched ?? null);
  const [similarTo, setSimilarTo] = useState<ResultRecord | null>(saved?.similarTo ?? null);
  const [picked, setPicked] = useState<Pick[]>(saved?.picked ?? []);
  const [searching, setSearching] = useState<{ label: string; started: number } | null>(null);
  const [limit, setLimit] = useState(PAGE);
  const [trims, setTrims] = useState<Record<string, Range>>({});
  const seq = useRef(0);
  const abort = useRef<AbortController | null>(null);
  const warmed = useRef<{ at: number; kind: string } | null>(null);
  const kept = useRef<Kept | null>(null);
  const lostSearch = useRef<LostSearch | null>(null);

  useEffect(() => {
    const handle = setTimeout(() => {
      writeKey(KEYS.session, sessionText({ tab, query, filters, results, searched, similarTo, picked }));
    }, 500);
    return () => clearTimeout(handle);
  }, [tab, query, filters, results, searched, similarTo, picked]);

  const show = useCallback((label: string, answer: Answer, ms: number, similar: ResultRecord | null, kind?: Filters["kind"]) => {
    const next: Searched = {
      label,
      ms,
      exactMatch: answer.exactMatch,
      searchId: answer.searchId,
      kind,
      leftOut: answer.leftOut ?? [],
      elsewhere: answer.elsewhere,
    };
    kept.current = answer.kept ? { ...answer.kept, after: next } : null;
    setSimilarTo(similar);
    setResults(answer.hits);
    setSearched(next);
  }, []);

  const runSearch = useCallback(
    async (label: string, request: Request, similar: ResultRecord | null, kind?: Filters["kind"], asked?: LostSearch) => {
      const mine = ++seq.current;
      abort.current?.abort();
      const controller = new AbortController();
      abort.current = controller;
      lostSearch.current = null;
      const started = Date.now();
      setSearching({ label, started });
      try {
        const answer = await request(controller.signal);
        if (seq.current !== mine) return;
        show(label, answer, Date.now() - started, similar, kind);
      } catch (e) {
        if (isAbort(e)) return;
        if (seq.current === mine && asked && reconnects(e)) lostSearch.current = asked;
        throw e;
      } finally {
        if (seq.current === mine) setSearching(null);
      }
    },
    [show],
  );

  const textSearch = useCallback(
    async (q: string, f: Filters, pageLimit = PAGE) => {
      setLimit(pageLimit);
      const label = q.trim();
      if (!client || (label === "" && !filterActive(f))) return;
      const ask = async (wanted: Filters, signal: AbortSignal): Promise<Answer> => {
        const answer = ((await client.search(label, agentFilters(wanted), null, true, signal, pageLimit)) ?? {}) as {
          results?: ResultRecord[];
          exact_match?: boolean;
          search_id?: string;
          left_out?: unknown;
          left_out_why?: unknown;
        };
        return {
          hits: answer.results ?? [],
          exactMatch: answer.exact_match,
          searchId: answer.search_id,
          leftOut: readLeftOut(answer.left_out, answer.left_out_why),
        };
      };
      await runSearch(label, (signal) => searchKind(ask, label, f, pageLimit, signal), null, f.kind, {
        kind: "text",
        query: q,
        filters: f,
        limit: pageLimit,
      });
    },
    [client, runSearch],
  );

  /** Search by a screenshot: the kind and the character are not the agent's business here. */
  const imageSearch = useCallback(
    async (image: string, f: Filters) => {
      if (!client) return;
      const options: Record<string, unknown> = {};
      if (f.show) options.show = f.show;
      if (f.file) options.file = f.file;
      options.action = f.action;
      await runSearch(
        "Screenshot",
        async (signal) => {
          const answer = ((await client.searchImage(image, options, signal)) ?? {}) as {
            results?: ResultRecord[];
            search_id?: string;
            left_out?: unknown;
            left_out_why?: unknown;
          };
          return { hits: answer.results ?? [], searchId: answer.search_id, leftOut: readLeftOut(answer.left_out, answer.left_out_why) };
        },
        null,
        undefined,
        { kind: "image", image, filters: f },
      );
    },
    [client, runSearch],
  );

  /** The shots that look like a result's; the answer has no search id, so nothing is rated. */
  const similarSearch = useCallback(
    async (origin: ResultRecord) => {
      if (!client || !origin.shot_id) return;
      const shotId = origin.shot_id;
      await runSearch(
        "similar shots",
        async (signal) => {
          const answer = ((await client.similar(shotId, signal)) ?? {}) as { results?: ResultRecord[]; left_out?: unknown; left_out_why?: unknown };
          return { hits: answer.results ?? [], leftOut: readLeftOut(answer.left_out, answer.left_out_why) };
        },
        origin,
        undefined,
        { kind: "similar", origin },
      );
    },
    [client, runSearch],
  );

  /**
   * The Shots/Dialogue switch: the choice is remembered and, when there is something to search,
   * the search runs for the new kind at once (aborting the one in flight), so the answer on
   * screen is never one kind's shown under the other's name.
   */
  const switchKind = useCallback(
    async (kind: Filters["kind"]) => {
      writeKey(KEYS.side, kind);
      setFilters({ ...filters, kind });
      const next = searchOnSwitch(query, filters, kind);
      if (!next) return;
      const k = kept.current;
      if (k && k.after === searched && k.label === query.trim() && sameFilters(k.filters, next)) {
        // That kind was asked already, for these words and filters, to count its results.
        seq.current++;
        abort.current?.abort();
        abort.current = null;
        setSearching(null);
        setLimit(k.limit);
        show(k.label, k.answer, k.ms, null, kind);
        return;
      }
      await textSearch(query, next, PAGE);
    },
    [filters, query, searched, show, textSearch],
  );

  const cancel = useCallback(() => {
    seq.current++;
    abort.current?.abort();
    abort.current = null;
    lostSearch.current = null;
    setSearching(null);
  }, []);

  /**
   * Runs again, once, the search that was lost with the agent; the frame calls it when a new
   * client is ready. Nothing happens when no search was lost or another search ran since.
   */
  const resumeLost = useCallback(async () => {
    const lost = lostSearch.current;
    if (!client || !lost) return;
    lostSearch.current = null;
    if (lost.kind === "text") await textSearch(lost.query, lost.filters, lost.limit);
    else if (lost.kind === "image") await imageSearch(lost.image, lost.filters);
    else await similarSearch(lost.origin);
  }, [client, textSearch, imageSearch, similarSearch]);

  const warm = useCallback(() => {
    if (!client) return;
    const now = Date.now();
    const last = warmed.current;
    if (last && now - last.at < WARM_EVERY && last.kind === filters.kind) return;
    warmed.current = { at: now, kind: filters.kind };
    client.warm(filters.kind).catch(() => undefined);
  }, [client, filters.kind]);

  const rangeOf = useCallback((r: ResultRecord) => trims[pickKey(r)] ?? defaultRange(r), [trims]);
  const onTrim = useCallback((r: ResultRecord, range: Range | null) => {
    const key = pickKey(r);
    setTrims((t) => {
      const next = { ...t };
      if (range === null || sameRange(range, defaultRange(r))) delete next[key];
      else next[key] = range;
      return next;
    });
  }, []);

  const togglePick = useCallback(
    (r: ResultRecord) => {
      const key = pickKey(r);
      setPicked((list) => {
        if (list.some((p) => p.key === key)) return list.filter((p) => p.key !== key);
        const label = similarTo ? `Similar to ${r.path.split(/[\\/]/).pop() ?? r.path}` : (searched?.label ?? "");
        return [...list, { key, hit: r, label }];
      });
    },
    [similarTo, searched],
  );

  return {
    query, setQuery, filters, setFilters, results, searched, similarTo, picked, setPicked, searching, limit,
    runSearch, textSearch, imageSearch, similarSearch, switchKind, cancel, resumeLost, warm, rangeOf, onTrim, togglePick, savedTab: saved?.tab,
    more: hasMore(results, limit),
  };
}

export type SearchState = ReturnType<typeof useSearch>;
