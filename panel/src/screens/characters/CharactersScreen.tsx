// The Characters tab: the agent's face groups as cards to name, join, hide and correct, and the
// "To check" queue of join offers. Every change is sent at once and the list loads again.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { FoldIcon } from "../../components/icons";
import "./characters.css";
import { usePanel } from "../frame/context";
import { CharacterCard } from "./CharacterCard";
import { CheckQueue } from "./CheckQueue";
import {
  PAGE_STEP,
  checkCount,
  joinTargets,
  moreText,
  showCounts,
  splitCards,
  toCards,
  type CharacterCardRecord,
} from "./model";

const POLL_MS = 5000;

export function CharactersScreen({
  scanning,
  onShowShots,
}: {
  scanning: boolean;
  onShowShots(character: { id: string; name: string }): void;
}) {
  const { client, onError } = usePanel();
  const [cards, setCards] = useState<CharacterCardRecord[] | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [minorOpen, setMinorOpen] = useState(false);
  const [pageSize, setPageSize] = useState(PAGE_STEP);
  const [search, setSearch] = useState("");
  const [show, setShow] = useState("");
  const [sub, setSub] = useState<"people" | "check">("people");
  const [limitTo, setLimitTo] = useState<{ id: string; name: string } | null>(null);
  const [busy, setBusy] = useState<Record<string, string>>({});
  const busyRef = useRef<Record<string, string>>({});

  const load = useCallback(async () => {
    setCards(toCards(await client.characters(showHidden)));
  }, [client, showHidden]);

  // With every client (a reconnect starts afresh) and whenever "Show hidden" changes.
  useEffect(() => {
    load().catch(onError);
  }, [load, onError]);

  useEffect(() => {
    if (!scanning) return;
    const timer = setInterval(() => load().catch(onError), POLL_MS);
    return () => clearInterval(timer);
  }, [scanning, load, onError]);

  /** One change per card: busy label, the call, its sentence in the notice, the list again. */
  const changeFor = useCallback(
    (id: string) => async (label: string, call: () => Promise<string | null>) => {
      if (busyRef.current[id]) return false;
      busyRef.current = { ...busyRef.current, [id]: label };
      setBusy(busyRef.current);
      let ok = false;
      try {
        const sentence = await call();
        setNotice(sentence || null);
        ok = true;
      } catch (e) {
        onError(e);
      }
      const rest = { ...busyRef.current };
      delete rest[id];
      busyRef.current = rest;
      setBusy(rest);
      if (ok) await load().catch(onError);
      return ok;
    },
    [load, onError],
  );

  const lists = useMemo(() => splitCards(cards ?? [], search, show), [cards, search, show]);
  const shows = useMemo(() => showCounts(cards ?? []), [cards]);
  const toCheck = useMemo(() => checkCount(cards ?? []), [cards]);
  const namedShown = useMemo(() => (cards ?? []).filter((c) => !c.hidden && !c.needs_name).map((c) => c.name), [cards]);

  if (cards === null) return <div className="characters muted">Loading characters…</div>;

  const filtering = search.trim() !== "" || show !== "";
  const passing = lists.named.length + lists.who.length + lists.minor.length;

  const renderCard = (c: CharacterCardRecord) => (
    <CharacterCard
      key={c.id}
      card={c}
      targets={joinTargets(cards, c.id)}
      busy={busy[c.id] ?? null}
      change={changeFor(c.id)}
      expanded={expanded === c.id}
      onExpand={() => setExpanded(expanded === c.id ? null : c.id)}
      onShowShots={() => onShowShots({ id: c.id, name: c.name })}
      onOffers={() => {
        setLimitTo({ id: c.id, name: c.name });
        setSub("check");
      }}
    />
  );
  const more = (total: number) => {
    const text = moreText(total, pageSize);
    return (
      text && (
        <button type="button" className="link small" onClick={() => setPageSize(pageSize + PAGE_STEP)}>
          {text}
        </button>
      )
    );
  };

  return (
    <div className="characters">
      <div className="row">
        <h3 className="grow">
          Characters{scanning && <span className="muted"> · updating as files finish</span>}
        </h3>
        {sub === "people" && (
          <label className="row small">
            <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
            Show hidden
          </label>
        )}
      </div>
      {(toCheck > 0 || sub === "check") && (
        <div className="segmented sub-tabs">
          <button type="button" className={sub === "people" ? "on" : ""} onClick={() => setSub("people")}>
            People
          </button>
          <button
            type="button"
            className={sub === "check" ? "on" : ""}
            onClick={() => {
              setLimitTo(null);
              setSub("check");
            }}
          >
            To check ({toCheck})
          </button>
        </div>
      )}
      {sub === "check" && (
        <CheckQueue limitTo={limitTo} names={namedShown} onShowEveryone={() => setLimitTo(null)} onAnswered={() => load().catch(onError)} />
      )}
      {notice && (
        <div className="notice small">
          <span className="grow">{notice}</span>
          <button type="button" className="link" onClick={() => setNotice(null)}>
            OK
          </button>
        </div>
      )}
      {sub === "people" && (
        <>
          {cards.length > 0 && (
            <div className="row character-filters">
              <input type="search" className="grow" value={search} placeholder="Find a character" onChange={(e) => setSearch(e.target.value)} />
              {shows.length > 0 && (
                <select value={show} aria-label="Show" onChange={(e) => setShow(e.target.value)}>
                  <option value="">All shows</option>
                  {shows.map((s) => (
                    <option key={s.show} value={s.show}>
                      {s.show} ({s.count})
                    </option>
                  ))}
                </select>
              )}
            </div>
          )}
          {filtering && passing === 0 && cards.length > 0 && (
            <p className="small muted">
              No characters match.{" "}
              <button
                type="button"
                className="link"
                onClick={() => {
                  setSearch("");
                  setShow("");
                }}
              >
                Clear
              </button>
            </p>
          )}
          {cards.length === 0 && (
            <p className="hint">
              No characters yet. They appear here as anime videos are scanned (turn on "Find characters" in Settings if it's off).
            </p>
          )}
          {lists.named.map(renderCard)}
          {lists.who.length > 0 && (
            <>
              <h4>Who is this? ({lists.who.length})</h4>
              <p className="small muted">
                Groups of faces that look alike. Name each one once and search finds them by name. Typing a name that already exists joins the two.
                Use "Check faces" to remove faces that don't belong.
              </p>
              {lists.who.slice(0, pageSize).map(renderCard)}
              {more(lists.who.length)}
            </>
          )}
          {lists.minor.length > 0 && (
            <>
              <button type="button" className="section-toggle fold-head" aria-expanded={minorOpen} onClick={() => setMinorOpen(!minorOpen)}>
                <FoldIcon open={minorOpen || filtering} /> Minor faces
                <span> ({lists.minor.length})</span>
                <span className="muted"> · seen briefly in one file, often background people</span>
              </button>
              {(minorOpen || filtering) && (
                <>
                  {lists.minor.slice(0, pageSize).map(renderCard)}
                  {more(lists.minor.length)}
                </>
              )}
            </>
          )}
        </>
      )}
    </div>
  );
}
