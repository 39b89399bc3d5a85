// A card's faces, to take out the ones that don't belong: remove them, move them to another
// character, or split them off as a new one.
import { useCallback, useEffect, useState } from "react";
import { baseName, formatTime } from "../../lib/format";
import { usePanel } from "../frame/context";
import { FACE_PAGE, removedText, splitText, type CharacterCardRecord, type FaceRecord } from "./model";

export type Change = (label: string, call: () => Promise<string | null>) => Promise<boolean>;

export function faceTitle(f: FaceRecord): string {
  return `${baseName(f.path)} @ ${formatTime(f.start_sec)}${f.assigned_by === "user" ? " · placed by you" : ""}`;
}

export function FaceReview({
  card,
  targets,
  busy,
  change,
}: {
  card: CharacterCardRecord;
  targets: CharacterCardRecord[];
  busy: boolean;
  change: Change;
}) {
  const { client, onError } = usePanel();
  const [faces, setFaces] = useState<FaceRecord[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [newName, setNewName] = useState("");

  const load = useCallback(() => {
    client.characterFaces(card.id).then(
      (answer) => {
        setFaces(Array.isArray(answer) ? (answer as FaceRecord[]) : []);
        setSelected([]);
      },
      (e: unknown) => onError(e),
    );
  }, [client, card.id, onError]);

  // Again whenever the card's count changes: a correction elsewhere may have moved faces.
  useEffect(() => {
    load();
  }, [load, card.faces]);

  const move = async (target: { characterId?: string | null; new?: boolean; newName?: string | null }, text: string) => {
    const ids = selected;
    const ok = await change("Moving faces…", async () => {
      await client.moveFaces(ids, target);
      return text;
    });
    if (ok) {
      setNewName("");
      load();
    }
  };

  if (faces === null) return <div className="face-review small muted">Loading faces…</div>;
  const n = selected.length;
  return (
    <div className="face-review">
      <p className="small">
        Click the faces that <b>aren't</b> {card.name}, then choose what to do with them.
        {faces.length === FACE_PAGE && " Showing the first 60."}
      </p>
      {faces.length === 0 ? (
        <p className="small muted">No faces left in this group.</p>
      ) : (
        <div className="face-grid">
          {faces.map((f) => {
            const on = selected.includes(f.id);
            return (
              <button
                key={f.id}
                type="button"
                className={on ? "face-cell selected" : "face-cell"}
                title={faceTitle(f)}
                aria-pressed={on}
                onClick={() => setSelected((s) => (on ? s.filter((x) => x !== f.id) : [...s, f.id]))}
              >
                {f.thumb ? <img src={f.thumb} alt="" /> : <span className="no-portrait">?</span>}
                {on && <span className="face-check">✓</span>}
              </button>
            );
          })}
        </div>
      )}
      {n > 0 && (
        <div className="face-actions row small">
          <span>{n} selected</span>
          <button type="button" className="link" onClick={() => setSelected([])}>
            Clear
          </button>
          <button type="button" disabled={busy} onClick={() => void move({ characterId: null }, removedText(n, card.name))}>
            Not {card.name}
          </button>
          {targets.length > 0 && (
            <select
              value=""
              disabled={busy}
              aria-label="Move to…"
              onChange={(e) => {
                const t = targets.find((c) => c.id === e.target.value);
                if (t) void move({ characterId: t.id }, `Moved ${n} to ${t.name}.`);
              }}
            >
              <option value="">Move to…</option>
              {targets.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
          )}
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              const name = newName.trim();
              void move({ new: true, newName: name || null }, splitText(name));
            }}
          >
            <input
              type="text"
              value={newName}
              placeholder="…or new character (name optional)"
              disabled={busy}
              onChange={(e) => setNewName(e.target.value)}
            />
            <button type="submit" disabled={busy}>
              Split off
            </button>
          </form>
        </div>
      )}
    </div>
  );
}
