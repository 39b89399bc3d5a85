// "Test the search": shows a random moment of the user's own footage and stores how they would
// search for it; the agent scores these test searches later.
import { useCallback, useEffect, useRef, useState } from "react";
import { baseName, formatTime } from "../../lib/format";
import { usePanel } from "../frame/context";

type Kind = "visual" | "dialogue";

export interface TestTarget {
  asset_id: string;
  path: string;
  start_sec: number;
  end_sec: number;
  kind: Kind;
  thumb?: string | null;
  text?: string | null;
  saved?: number;
}

export const placeholderFor = (kind: Kind) => (kind === "visual" ? "How would you search for this shot?" : "How would you search for this line?");
export const savedLine = (saved: number | null) =>
  `${saved ?? 0} saved. Write it the way you would when editing, not a description of everything in it. Skip anything unclear.`;
export const nothingScanned = (e: unknown) => e instanceof Error && e.message.toLowerCase().includes("nothing scanned");

export function TestSearches() {
  const { client, onError } = usePanel();
  const [open, setOpen] = useState(false);
  const [kind, setKind] = useState<Kind>("visual");
  const [target, setTarget] = useState<TestTarget | null>(null);
  const [query, setQuery] = useState("");
  const [saved, setSaved] = useState<number | null>(null);
  const [empty, setEmpty] = useState(false);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);

  const load = useCallback(
    async (k: Kind) => {
      setQuery("");
      try {
        const t = (await client.nextTest(k)) as TestTarget;
        setTarget(t);
        if (typeof t.saved === "number") setSaved(t.saved);
        setEmpty(false);
      } catch (e) {
        if (nothingScanned(e)) {
          setTarget(null);
          setEmpty(true);
        } else onError(e);
      }
    },
    [client, onError],
  );

  useEffect(() => {
    if (open) void load(kind);
  }, [open, kind, load]);

  useEffect(() => {
    if (target) field.current?.focus();
  }, [target]);

  if (!open)
    return (
      <div className="small test-link">
        <button type="button" className="link" onClick={() => setOpen(true)}>
          Test the search…
        </button>{" "}
        <span className="muted">shown a moment from your footage, you type how you'd search for it</span>
      </div>
    );

  const save = async () => {
    const q = query.trim();
    if (!target || q === "" || busy) return;
    setBusy(true);
    try {
      const answer = (await client.saveTest({ query: q, kind: target.kind, asset_id: target.asset_id, start_sec: target.start_sec, end_sec: target.end_sec })) as {
        saved?: number;
      };
      if (typeof answer?.saved === "number") setSaved(answer.saved);
      await load(kind);
    } catch (e) {
      onError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="test-searches small">
      <div className="row">
        <b className="grow">Test the search</b>
        <span className="segmented">
          {(
            [
              ["visual", "Shots"],
              ["dialogue", "Dialogue"],
            ] as const
          ).map(([k, name]) => (
            <button key={k} type="button" className={kind === k ? "on" : ""} aria-pressed={kind === k} onClick={() => setKind(k)}>
              {name}
            </button>
          ))}
        </span>
        <button type="button" className="link" onClick={() => setOpen(false)}>
          Close
        </button>
      </div>
      {empty ? (
        <p>Scan something first.</p>
      ) : (
        target && (
          <>
            {target.thumb && <img className="test-thumb" src={target.thumb} alt="" />}
            {target.text && <blockquote>{target.text}</blockquote>}
            <div className="muted">
              {baseName(target.path)} @ {formatTime(target.start_sec)}
            </div>
            <form
              className="row"
              onSubmit={(e) => {
                e.preventDefault();
                void save();
              }}
            >
              <input ref={field} className="grow" type="text" placeholder={placeholderFor(target.kind)} value={query} onChange={(e) => setQuery(e.target.value)} />
              <button type="submit" className="primary" disabled={query.trim() === "" || busy}>
                Save
              </button>
              <button type="button" onClick={() => void load(kind)}>
                Skip
              </button>
            </form>
            <div className="muted">{savedLine(saved)}</div>
          </>
        )
      )}
    </div>
  );
}
