// The Search tab: the search box, the filters, the first-run guidance and the results.
import { useEffect, useMemo, useRef, useState } from "react";
import type { FilesReady, Job } from "../../api/types";
import { HelpTip } from "../../components/HelpTip";
import { BackIcon, GridIcon, ListIcon, MagnifierIcon, PictureIcon } from "../../components/icons";
import { ShowSelect } from "../../components/ShowSelect";
import { jobProgressText } from "../../lib/jobs";
import { baseName, formatTime } from "../../lib/format";
import { cacheKey, pickKey, splitResults, type ResultRecord } from "../../lib/ranges";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import { usePanel } from "../frame/context";
import { ExportBar } from "./ExportBar";
import { matchCharacters, mentionToken, withoutMention, type NamedCharacter } from "./mention";
import { ResultCard, type Verdict } from "./ResultCard";
import { PlainPlayer, TrimPlayer, typing } from "./TrimPlayer";
import { filterActive, leftOutLine, otherKind, PAGE, unsearchable, type Filters, type Searched, type SearchState } from "./useSearch";

export const EXAMPLES = ["crying in the rain", "a line about never giving up", "badass moments", "running through a forest at night", "someone saying thank you"];
const SLOW_NOTE =
  "Searches take longer when the search models are loading (the first search after the agent starts, after half an hour without searching, or after a game) and while a scan is using the computer.";

interface FileRecord {
  id: string;
  path: string;
  show?: string | null;
}

// Clip files prepared for dragging, for the page: a failed request leaves so the next try starts again.
const clipCache = new Map<string, Promise<string>>();

/** The first image file of pasted or dropped data, if any. */
export function firstImage(items: { files: ArrayLike<File> } | null): File | null {
  if (!items) return null;
  return Array.from(items.files).find((f) => f.type.startsWith("image/")) ?? null;
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(reader.error?.message || "Couldn't read the image"));
    reader.readAsDataURL(file);
  });
}

const KIND_NAME: Record<Filters["kind"], string> = { visual: "Shots", dialogue: "Dialogue" };

/**
 * The results head's count line. Results of one kind shown while the other kind is chosen (its
 * search is still running, failed or was stopped) are named by their own kind: "No results" is
 * said only of a kind that was searched.
 */
export function countLine(
  hits: number,
  searched: { label: string; ms: number; kind?: Filters["kind"] } | null,
  kind: Filters["kind"],
): string {
  const label = searched?.label ? ` for “${searched.label}”` : "";
  const time = searched ? ` · ${(searched.ms / 1000).toFixed(1)} s` : "";
  const other = searched?.kind && searched.kind !== kind ? searched.kind : null;
  if (other && hits === 0) return `${KIND_NAME[kind]} hasn't been searched${label} yet`;
  const n = hits === 0 ? "No results" : `${hits}${other ? ` ${KIND_NAME[other]}` : ""} result${hits === 1 ? "" : "s"}`;
  return `${n}${label}${time}`;
}

export function hasMinusWord(q: string): boolean {
  return /(^|\s)-\S/.test(q);
}

/** What the results area says when a search of the kind on screen found nothing. */
export interface EmptyNote {
  /** One paragraph each. */
  lines: string[];
  /** The way to the other kind: its button's text and the kind it switches to. */
  way?: { kind: Filters["kind"]; label: string };
  /** The parts left out are told in `lines`, so the line that lists them is not shown too. */
  tellsLeftOut: boolean;
}

/**
 * The empty answer's note. When every part of the kind's search was left out, nothing was looked
 * at, so rewording cannot help: the note says why that kind can't be searched and what the other
 * kind has for the same words. Otherwise the search ran and found nothing: advice on the words.
 */
export function emptyNote(searched: Pick<Searched, "label" | "kind" | "leftOut" | "elsewhere"> | null, query: string): EmptyNote {
  const kind = searched?.kind;
  const missing = kind ? unsearchable(kind, searched?.leftOut) : null;
  if (!searched || !kind || !missing) {
    const minus = hasMinusWord(query) ? " Words after a minus leave out every result that mentions them." : "";
    return { lines: [`Try fewer words, a character's name, or describe what's on screen ("rain at night").${minus}`], tellsLeftOut: false };
  }
  const why = `${KIND_NAME[kind]} can't be searched yet (${missing.map((l) => l.text).join("; ")}).`;
  const e = searched.elsewhere;
  const other = e?.kind ?? otherKind(kind);
  if (!e) return { lines: [why], way: { kind: other, label: `Search ${KIND_NAME[other]} instead` }, tellsLeftOut: true };
  if (e.count === 0) {
    const words = searched.label ? ` for “${searched.label}”` : "";
    return { lines: [why, `No ${KIND_NAME[other]} results${words} either.`], tellsLeftOut: true };
  }
  const n = `${e.count}${e.full ? "+" : ""}`;
  return { lines: [why], way: { kind: other, label: `See ${n} ${KIND_NAME[other]} result${e.count === 1 ? "" : "s"}` }, tellsLeftOut: true };
}

function SearchingLine({ label, started, onStop }: { label: string; started: number; onStop(): void }) {
  const [, redraw] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => redraw((n) => n + 1), 250);
    return () => clearInterval(timer);
  }, []);
  const secs = Math.floor((Date.now() - started) / 1000);
  return (
    <div className="searching" role="status">
      <span className="spinner" /> {label ? `Searching for “${label}”…` : "Searching…"}
      {secs >= 1 && <span className="muted"> {secs} s</span>}{" "}
      <button type="button" className="link" title="Stop this search (Esc)" onClick={onStop}>
        Stop
      </button>
      {secs >= 4 && <div className="small muted">{SLOW_NOTE}</div>}
    </div>
  );
}

export function SearchScreen({
  search: s,
  ready,
  scanJob,
  shows,
  files,
  onUsed,
  onAddFootage,
  onOpenLibrary,
}: {
  search: SearchState;
  ready: FilesReady | null;
  scanJob: Job | null;
  shows: unknown[];
  files: unknown[];
  /** A result of this search was used: the moment for a feedback question comes sooner. */
  onUsed?(searchId: string): void;
  onAddFootage(): void;
  onOpenLibrary(): void;
}) {
  const { client, host, run, onError } = usePanel();
  const input = useRef<HTMLInputElement | null>(null);
  const [view, setView] = useState<"grid" | "list">(() => (readKey(KEYS.view) === "list" ? "list" : "grid"));
  const [selected, setSelected] = useState<string | null>(null);
  const [marks, setMarks] = useState<Record<string, Verdict>>({});
  const searchId = s.searched?.searchId;
  const [marksFor, setMarksFor] = useState(searchId);
  if (marksFor !== searchId) {
    setMarksFor(searchId);
    setMarks({});
  }
  const pinned = readKey(KEYS.preview) === "pinned";
  // The screenshot being searched by; removing the chip only hides it.
  const [shotChip, setShotChip] = useState<string | null>(null);
  const [dropping, setDropping] = useState(false);
  const chooser = useRef<HTMLInputElement | null>(null);
  const takeImage = (file: File | null) => {
    if (!file) return false;
    void run(async () => {
      const url = await readAsDataUrl(file);
      setShotChip(url);
      await s.imageSearch(url, s.filters);
    });
    return true;
  };
  // The named characters, asked for once on the first "@" while this screen is open.
  const [chars, setChars] = useState<NamedCharacter[] | null>(null);
  const asked = useRef(false);
  const token = mentionToken(s.query);
  useEffect(() => {
    if (token === null || asked.current) return;
    asked.current = true;
    client.characters().then(
      (list) => setChars(((list ?? []) as { id: string; name: string; needs_name?: boolean }[]).filter((c) => !c.needs_name)),
      () => setChars([]),
    );
  }, [token, client]);
  const offered = token !== null && chars ? matchCharacters(chars, token) : [];
  const choose = (c: NamedCharacter) => {
    s.setQuery(withoutMention(s.query));
    s.setFilters({ ...s.filters, character: { id: c.id, name: c.name } });
  };
  const searchingNow = s.searching !== null;
  const showNames = (shows as { show?: string }[]).map((x) => x.show ?? "").filter((x) => x !== "");
  const fileList = files as FileRecord[];
  const results = s.results;
  const hits = useMemo(() => results ?? [], [results]);
  const selectedHit = hits.find((h) => pickKey(h) === selected) ?? null;

  // Getting ready during the first scan.
  const readyNow = ready ? (s.filters.kind === "visual" ? ready.shots : ready.dialogue) : 0;
  const total = ready?.files ?? 0;
  const waiting = !!ready && !!scanJob && total > 0 && readyNow === 0;
  const gettingReady = waiting && results === null;
  const [justReady, setJustReady] = useState(false);
  const wasWaiting = useRef(waiting);
  useEffect(() => {
    if (wasWaiting.current && !waiting && readyNow > 0) {
      setJustReady(true);
      const t = setTimeout(() => setJustReady(false), 10000);
      wasWaiting.current = waiting;
      return () => clearTimeout(t);
    }
    wasWaiting.current = waiting;
    return undefined;
  }, [waiting, readyNow]);

  // Escape stops a search wherever the focus is; arrows and Escape move the selection.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && s.searching) {
        s.cancel();
        return;
      }
      if (!selected || typing(e.target)) return;
      const i = hits.findIndex((h) => pickKey(h) === selected);
      if (e.key === "Escape") setSelected(null);
      else if ((e.key === "ArrowRight" || e.key === "ArrowDown") && i >= 0 && i < hits.length - 1) {
        e.preventDefault();
        setSelected(pickKey(hits[i + 1]));
      } else if ((e.key === "ArrowLeft" || e.key === "ArrowUp") && i > 0) {
        e.preventDefault();
        setSelected(pickKey(hits[i - 1]));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [s, selected, hits]);

  useEffect(() => {
    if (!selected) return;
    document.querySelector(`.result-card.playing`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const rate = (hit: ResultRecord, verdict: "right" | "wrong" | "clear" | "used") => {
    if (!searchId || !hit.key) return;
    const key = hit.key;
    if (verdict === "used") onUsed?.(searchId);
    if (verdict !== "used")
      setMarks((m) => {
        const next = { ...m };
        if (verdict === "clear") delete next[key];
        else next[key] = verdict;
        return next;
      });
    client.rate(searchId, key, verdict).catch(() => undefined);
  };

  const prepareClip = (hit: ResultRecord) => {
    const range = s.rangeOf(hit);
    const key = cacheKey(hit.asset_id, range);
    let pending = clipCache.get(key);
    if (!pending) {
      pending = client.clip(hit.asset_id, range.in, range.out).then((a) => a.path);
      pending.catch(() => clipCache.delete(key));
      clipCache.set(key, pending);
    }
    return pending;
  };

  const submit = () => {
    void run(() => s.textSearch(s.query, s.filters, PAGE));
  };
  const onSimilar = (hit: ResultRecord) => {
    setSelected(null);
    void run(() => s.similarSearch(hit));
  };

  const setFilter = (patch: Partial<typeof s.filters>) => s.setFilters({ ...s.filters, ...patch });
  const shownFiles = fileList.filter((f) => !s.filters.show || f.show === s.filters.show || f.id === s.filters.file);
  const [first, second] = splitResults(hits);
  const onTrim = host.capabilities.trim ? s.onTrim : undefined;

  const card = (hit: ResultRecord) => {
    const key = pickKey(hit);
    return (
      <ResultCard
        key={key}
        hit={hit}
        host={host}
        run={run}
        prepareClip={prepareClip}
        keepClip={(h) => {
          const r = s.rangeOf(h);
          client.clip(h.asset_id, r.in, r.out, true).catch(() => undefined);
        }}
        fileForEditor={(h) => client.editCopy(h.asset_id).then((a) => a.path)}
        rangeOf={s.rangeOf}
        onTrim={onTrim}
        onSimilar={onSimilar}
        isPicked={s.picked.some((p) => p.key === key)}
        onTogglePick={() => s.togglePick(hit)}
        verdict={hit.key ? marks[hit.key] : undefined}
        canRate={!!searchId && !!hit.key}
        onRate={(v) => rate(hit, v)}
        playing={selected === key}
        inline={selected === key && !pinned}
        onPlay={() => {
          if (document.activeElement === input.current) input.current?.blur();
          if (selected !== key) rate(hit, "used");
          setSelected(selected === key ? null : key);
        }}
      />
    );
  };
  const group = (list: ResultRecord[]) => <div className={`${view === "grid" ? "results-grid" : "results-list"}${searchingNow ? " stale" : ""}`}>{list.map(card)}</div>;

  const count = s.similarTo
    ? `Similar to ${baseName(s.similarTo.path)} @ ${formatTime(s.similarTo.start_sec)}`
    : countLine(hits.length, s.searched, s.filters.kind);
  // Results on screen that belong to the other kind (its search for this kind has not answered).
  const otherShown = !s.similarTo && !!s.searched?.kind && s.searched.kind !== s.filters.kind;
  const empty = hits.length === 0 && !s.similarTo && !otherShown ? emptyNote(s.searched, s.query) : null;
  const way = empty?.way;
  const leftOut = empty?.tellsLeftOut ? null : leftOutLine(s.searched?.leftOut);
  const blank = s.query.trim() === "";

  return (
    <div className="search">
      {gettingReady ? (
        <div className="getting-ready" role="status">
          <b>Getting your first file ready…</b>
          <p>
            {s.filters.kind === "visual" ? "Shots" : "Dialogue"} search opens as soon as the first file is scanned: {scanJob ? jobProgressText(scanJob) : ""}. You can keep editing while it works;
            this changes to a search box by itself.
          </p>
          {ready && (s.filters.kind === "visual" ? ready.dialogue : ready.shots) > 0 && (
            <p>{s.filters.kind === "visual" ? "Dialogue" : "Shots"} can already be searched: switch to it below.</p>
          )}
          <button type="button" className="link" onClick={onOpenLibrary}>
            See the scan in Library
          </button>
        </div>
      ) : (
        <form
          className={`search-box${searchingNow ? " busy" : ""}${dropping ? " dropping" : ""}`}
          aria-busy={searchingNow}
          onSubmit={(e) => {
            e.preventDefault();
            if (offered.length > 0) choose(offered[0]);
            else {
              setShotChip(null);
              submit();
            }
          }}
          onDragOver={(e) => {
            if (!Array.from(e.dataTransfer.items).some((i) => i.type.startsWith("image/"))) return;
            e.preventDefault();
            e.stopPropagation();
            setDropping(true);
          }}
          onDragLeave={() => setDropping(false)}
          onDrop={(e) => {
            setDropping(false);
            const file = firstImage(e.dataTransfer);
            if (!file) return;
            // Taken here, the picture is a search, not footage for a library.
            e.preventDefault();
            e.stopPropagation();
            takeImage(file);
          }}
        >
          {searchingNow ? <span className="spinner" /> : <MagnifierIcon />}
          {shotChip && (
            <span className="shot-chip">
              <img src={shotChip} alt="" title="Searching by this screenshot" />
              <button type="button" className="link" title="Remove" onClick={() => setShotChip(null)}>
                ×
              </button>
            </span>
          )}
          <input
            onPaste={(e) => {
              if (takeImage(firstImage(e.clipboardData))) e.preventDefault();
            }}
            ref={input}
            className="grow"
            type="text"
            placeholder="Search dialogue, scenes, characters (@name)… or paste a screenshot"
            title='Leave things out with a minus: fight -indoors, crying -"school roof"'
            value={s.query}
            onChange={(e) => s.setQuery(e.target.value)}
            onFocus={s.warm}
          />
          {s.query !== "" && (
            <button type="button" className="link" onClick={() => s.setQuery("")}>
              Clear
            </button>
          )}
          <button type="button" className="icon-btn" title="Search by screenshot: pick an image (or paste one, or drop it here)" onClick={() => chooser.current?.click()}>
            <PictureIcon />
          </button>
          <input
            ref={chooser}
            type="file"
            accept="image/*"
            hidden
            onChange={(e) => {
              const file = e.target.files?.[0] ?? null;
              e.target.value = "";
              takeImage(file);
            }}
          />
        </form>
      )}
      {token !== null && !gettingReady && (
        <div className="mentions" role="listbox" aria-label="Characters">
          {chars === null ? (
            <span className="small muted">Loading characters…</span>
          ) : offered.length === 0 ? (
            <span className="small muted">No named character matches "{token}". Name them in the Characters tab.</span>
          ) : (
            offered.map((c) => (
              <button key={c.id} type="button" role="option" aria-selected={false} className="chip" onClick={() => choose(c)}>
                {c.name}
              </button>
            ))
          )}
        </div>
      )}
      {justReady && <p className="hint">Ready: you can search now. More files join as the scan goes on.</p>}
      {scanJob && !gettingReady && ready && readyNow < total && (
        <p className="hint small">
          Searching {readyNow} of {total} file{total === 1 ? "" : "s"} so far; the rest are still being scanned.
        </p>
      )}
      <div className="chips">
        {s.filters.character && (
          <span className="chip on">
            <span title={`Only shots with ${s.filters.character.name}`}>{s.filters.character.name}</span>
            <button type="button" className="link" title="Remove" onClick={() => setFilter({ character: null })}>
              ×
            </button>
          </span>
        )}
        <ShowSelect shows={showNames} value={s.filters.show} onChange={(show) => setFilter({ show })} />
        {fileList.length > 1 && (
          <select title="Only this file" value={s.filters.file} onChange={(e) => setFilter({ file: e.target.value })}>
            <option value="">All files</option>
            {shownFiles.map((f) => (
              <option key={f.id} value={f.id} title={f.path}>
                {baseName(f.path)}
              </option>
            ))}
          </select>
        )}
        <HelpTip text="Dialogue searches what's said (lines, quotes, themes); Shots searches what's seen (moments, moods, colours)." />
        <span className="segmented">
          {(
            [
              ["visual", "Shots", "Shots and scenes. Mention a line too (crying while saying sorry) and shots where it's said come first"],
              ["dialogue", "Dialogue", "Lines of dialogue and subtitles. Mention a look too and lines said while it's on screen come first"],
            ] as const
          ).map(([kind, name, title]) => (
            <button
              key={kind}
              type="button"
              title={title}
              className={s.filters.kind === kind ? "on" : ""}
              aria-pressed={s.filters.kind === kind}
              onClick={() => void run(() => s.switchKind(kind))}
            >
              {name}
            </button>
          ))}
        </span>
        <button
          type="button"
          className={`chip${s.filters.action ? " on" : ""}`}
          aria-pressed={s.filters.action}
          title="Only shots with lots of movement: fights, chases, fast camera"
          onClick={() => setFilter({ action: !s.filters.action })}
        >
          Action
        </button>
      </div>
      <ExportBar
        host={host}
        client={client}
        picked={s.picked}
        rangeOf={s.rangeOf}
        onRemove={(key) => s.setPicked((list) => list.filter((p) => p.key !== key))}
        onClear={() => s.setPicked([])}
        onError={onError}
        keepPlace={results !== null}
      />
      {s.searching && <SearchingLine label={s.searching.label} started={s.searching.started} onStop={s.cancel} />}
      {!searchingNow && results === null && fileList.length === 0 && (
        <div className="empty">
          <p>
            <b>Nothing scanned yet.</b>
          </p>
          <p className="hint">Add a folder of videos (or drag videos onto the panel). Tavelin scans them on this PC; each file becomes searchable as soon as it's done.</p>
          <button type="button" className="primary" onClick={onAddFootage}>
            Add footage
          </button>
        </div>
      )}
      {!searchingNow && !waiting && results === null && blank && !filterActive(s.filters) && fileList.length > 0 && (
        <div className="examples">
          <p className="hint">Try a search, the way you'd describe it:</p>
          <div className="chips">
            {EXAMPLES.map((x) => (
              <button
                key={x}
                type="button"
                className="chip"
                onClick={() => {
                  s.setQuery(x);
                  void run(() => s.textSearch(x, s.filters, PAGE));
                }}
              >
                {x}
              </button>
            ))}
          </div>
          <p className="hint small">Type @ to pick a character (once a show's characters are named), or paste a screenshot to find that shot.</p>
        </div>
      )}
      {!searchingNow && blank && filterActive(s.filters) && results === null && <p className="hint">Press Enter to browse everything matching these filters.</p>}
      {results !== null && (
        <div className="results">
          <div className="row results-head">
            {s.similarTo && (
              <button type="button" className="icon-btn" title="Back to results" onClick={submit}>
                <BackIcon />
              </button>
            )}
            <span className="grow ellipsis count-line" title={count}>
              {count}
            </span>
            <span className="segmented">
              {(["grid", "list"] as const).map((v) => (
                <button
                  key={v}
                  type="button"
                  title={v === "grid" ? "Grid" : "List"}
                  aria-label={v === "grid" ? "Grid" : "List"}
                  className={view === v ? "on" : ""}
                  aria-pressed={view === v}
                  onClick={() => {
                    setView(v);
                    writeKey(KEYS.view, v);
                  }}
                >
                  {v === "grid" ? <GridIcon /> : <ListIcon />}
                </button>
              ))}
            </span>
          </div>
          {leftOut && <p className="hint small left-out">{leftOut}</p>}
          {otherShown && !searchingNow && <p className="hint">Press Enter to search {KIND_NAME[s.filters.kind]}.</p>}
          {s.searched?.exactMatch === false && hits.length > 0 && <p className="hint">Closest matches for “{s.searched.label}”</p>}
          {empty && (
            <div className="empty-note">
              {empty.lines.map((line) => (
                <p key={line} className="hint">
                  {line}
                </p>
              ))}
              {way && (
                <button type="button" className="primary" onClick={() => void run(() => s.switchKind(way.kind))}>
                  {way.label}
                </button>
              )}
            </div>
          )}
          {pinned && selectedHit && (
            <div className="pinned-player">
              {onTrim ? (
                <TrimPlayer key={pickKey(selectedHit)} hit={selectedHit} range={s.rangeOf(selectedHit)} onChange={(r) => onTrim(selectedHit, r)} />
              ) : (
                <PlainPlayer key={pickKey(selectedHit)} hit={selectedHit} />
              )}
              <div className="row">
                <span className="grow ellipsis small" title={selectedHit.path}>
                  {baseName(selectedHit.path)} @ {formatTime(selectedHit.start_sec)}
                </span>
                <button type="button" className="icon-btn" title="Close preview (Esc)" onClick={() => setSelected(null)}>
                  ×
                </button>
              </div>
            </div>
          )}
          {first.length > 0 && group(first)}
          {second.length > 0 && (
            <>
              {first.length > 0 && <p className="hint more-head">More results: these may match only part of what you searched for.</p>}
              {group(second)}
            </>
          )}
          {s.more && !searchingNow && (
            <button type="button" className="more-btn" onClick={() => void run(() => s.textSearch(s.query, s.filters, s.limit + PAGE))}>
              Show more results
            </button>
          )}
        </div>
      )}
    </div>
  );
}
