// The show pieces of a library card: the library's show label, the question about clips whose
// show isn't known, and the casts picked from AniList. Every change goes straight to the agent.
import { useCallback, useEffect, useState } from "react";
import type { Library } from "../../api/types";
import { messageOf } from "../../api/errors";
import { baseName, plural } from "../../lib/format";
import { usePanel } from "../frame/context";
import "./shows.css";
import {
  CAST_POLL_MS,
  castLine,
  folderKey,
  initialChoices,
  pathsByShow,
  pickedLine,
  showMeta,
  toUnknownShows,
  unknownLine,
  type AniListShow,
  type LibraryShow,
  type UnknownGroup,
  type UnknownShows,
} from "./shows";

/** A picked show the agent doesn't list yet stays this many reloads, then is taken as failed. */
const PENDING_RELOADS = 30;

export function ShowLabel({ library, act }: { library: Library; act(call: () => Promise<void>): Promise<void> }) {
  const { client } = usePanel();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const label = library.show_label ?? "";

  if (!editing)
    return (
      <div className="small show-label">
        {label ? `Show: ${label} ` : "No show set "}
        <button
          type="button"
          className="link"
          onClick={() => {
            setText(label);
            setEditing(true);
          }}
        >
          {label ? "Change" : "Set show"}
        </button>
      </div>
    );
  return (
    <form
      className="row small"
      onSubmit={(e) => {
        e.preventDefault();
        setSaving(true);
        void act(async () => void (await client.setShow(library.id, text, null))).finally(() => {
          setSaving(false);
          setEditing(false);
        });
      }}
    >
      <input
        type="text"
        className="grow"
        autoFocus
        value={text}
        disabled={saving}
        placeholder="e.g. My Favourite Show (blank = mixed / unknown)"
        onChange={(e) => setText(e.target.value)}
      />
      <button type="submit" disabled={saving}>
        {saving ? "Saving…" : "Save"}
      </button>
      <button type="button" disabled={saving} onClick={() => setEditing(false)}>
        Cancel
      </button>
    </form>
  );
}

export function UnknownShowsQuestion({ library }: { library: Library }) {
  const { client } = usePanel();
  const [answer, setAnswer] = useState<UnknownShows | null>(null);
  const [open, setOpen] = useState(false);
  const [oneByOne, setOneByOne] = useState<Record<string, boolean>>({});
  const [choices, setChoices] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const a = toUnknownShows(await client.unknownShows(library.id));
      setAnswer(a);
      setChoices(initialChoices(a.groups));
      setOneByOne(Object.fromEntries(a.groups.map((g) => [g.folder, g.mixed])));
    } catch {
      setAnswer(null);
    }
  }, [client, library.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const n = answer ? answer.groups.reduce((sum, g) => sum + g.files.length, 0) : 0;
  if (!answer || n === 0) return null;

  const save = async (calls: [string, string[]][]) => {
    setSaving(true);
    setError(null);
    try {
      // One after another: each call changes the same library's files.
      for (const [title, paths] of calls) await client.setShow(library.id, title, paths);
    } catch (e) {
      setError(messageOf(e));
    }
    setSaving(false);
    await load();
  };
  const choose = (key: string, title: string) => setChoices((c) => ({ ...c, [key]: title }));
  const options = (
    <>
      <option value="">Not sure</option>
      {answer.shows.map((s) => (
        <option key={s.id} value={s.title}>
          {s.title}
        </option>
      ))}
    </>
  );

  const group = (g: UnknownGroup) => {
    const each = oneByOne[g.folder] ?? g.mixed;
    const chosen = choices[folderKey(g.folder)] ?? "";
    return (
      <div key={g.folder} className="unknown-group">
        <div className="row">
          <span className="grow">
            {g.folder === "" ? "Loose in the library folder" : g.folder} · {plural(g.files.length, "clip")}
          </span>
          <button type="button" className="link" disabled={saving} onClick={() => setOneByOne((m) => ({ ...m, [g.folder]: !each }))}>
            {each ? "All the same show" : "One by one"}
          </button>
        </div>
        {each ? (
          <>
            {g.files.map((f) => (
              <div key={f.path} className="row">
                <span className="grow ellipsis" title={f.path}>
                  {baseName(f.path)}
                </span>
                <select value={choices[f.path] ?? ""} disabled={saving} aria-label={`Show of ${baseName(f.path)}`} onChange={(e) => choose(f.path, e.target.value)}>
                  {options}
                </select>
              </div>
            ))}
            <button type="button" disabled={saving} onClick={() => void save(pathsByShow(g.files, choices))}>
              {saving ? "Saving…" : "Save"}
            </button>
          </>
        ) : (
          <div className="row">
            <select value={chosen} disabled={saving} aria-label={`Show of ${g.folder || "the loose clips"}`} onChange={(e) => choose(folderKey(g.folder), e.target.value)}>
              {options}
            </select>
            <button type="button" disabled={saving || chosen === ""} onClick={() => void save([[chosen, g.files.map((f) => f.path)]])}>
              {saving ? "Saving…" : "Apply"}
            </button>
          </div>
        )}
      </div>
    );
  };

  return (
    <div className="small unknown-shows">
      <div>
        {unknownLine(n)}{" "}
        <button type="button" className="link" onClick={() => setOpen(!open)}>
          {open ? "Hide" : "Choose…"}
        </button>
      </div>
      {open && answer.groups.map(group)}
      {open && error && <div className="error">{error}</div>}
    </div>
  );
}

export function CastList({ library }: { library: Library }) {
  const { client } = usePanel();
  const [shows, setShows] = useState<LibraryShow[]>([]);
  // Picks the agent doesn't list yet, with the reloads they have left.
  const [pending, setPending] = useState<Record<string, { show: LibraryShow; left: number }>>({});
  const [searching, setSearching] = useState(false);
  const [text, setText] = useState("");
  const [results, setResults] = useState<AniListShow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    let listed: LibraryShow[];
    try {
      const raw = await client.libraryShows(library.id);
      listed = Array.isArray(raw) ? (raw as LibraryShow[]) : [];
    } catch {
      listed = [];
    }
    setShows(listed);
    setPending((p) => {
      const next: typeof p = {};
      for (const [id, entry] of Object.entries(p))
        if (!listed.some((s) => s.id === id) && entry.left > 1) next[id] = { ...entry, left: entry.left - 1 };
      return next;
    });
  }, [client, library.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const lines = [...shows, ...Object.values(pending).map((p) => p.show).filter((p) => !shows.some((s) => s.id === p.id))];
  const fetching = lines.some((s) => s.cast_size === 0);
  useEffect(() => {
    if (!fetching) return;
    const timer = setInterval(() => void load(), CAST_POLL_MS);
    return () => clearInterval(timer);
  }, [fetching, load]);

  const find = async () => {
    setBusy(true);
    setError(null);
    try {
      const raw = await client.searchShows(text.trim());
      setResults(Array.isArray(raw) ? (raw as AniListShow[]) : []);
    } catch (e) {
      setError(messageOf(e));
    }
    setBusy(false);
  };
  const pick = async (s: AniListShow) => {
    setBusy(true);
    setError(null);
    try {
      await client.pickShow(library.id, s);
      const line = pickedLine(s);
      setSearching(false);
      setText("");
      setResults(null);
      setPending((p) => ({ ...p, [line.id]: { show: line, left: PENDING_RELOADS } }));
    } catch (e) {
      setError(messageOf(e));
    }
    setBusy(false);
  };

  return (
    <div className="small cast-list">
      {lines.map((s) => (
        <div key={s.id} className="row cast-line">
          <span className="grow">{castLine(s)}</span>
          <button
            type="button"
            className="link"
            title="This library doesn't contain this show"
            onClick={() => {
              setPending((p) => {
                const next = { ...p };
                delete next[s.id];
                return next;
              });
              client.unpickShow(library.id, s.id).then(load, load);
            }}
          >
            Remove
          </button>
        </div>
      ))}
      {!searching ? (
        <button type="button" className="link" onClick={() => setSearching(true)}>
          Add the cast from AniList…
        </button>
      ) : (
        <>
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              if (text.trim()) void find();
            }}
          >
            <input type="text" className="grow" autoFocus value={text} placeholder="Show name (anime)" onChange={(e) => setText(e.target.value)} />
            <button type="submit" disabled={busy || text.trim() === ""}>
              Find
            </button>
            <button
              type="button"
              onClick={() => {
                setSearching(false);
                setResults(null);
              }}
            >
              Cancel
            </button>
          </form>
          {results && results.length === 0 && <div className="muted">Nothing on AniList by that name.</div>}
          {results?.map((s) => (
            <button key={s.id} type="button" className="show-choice row" disabled={busy} onClick={() => void pick(s)}>
              {/* Only pictures the agent hands over: the page loads nothing from outside. */}
              {s.cover?.startsWith("data:") && <img src={s.cover} alt="" />}
              <span className="grow">
                {s.title} <span className="muted">{showMeta(s)}</span>
              </span>
            </button>
          ))}
        </>
      )}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
