// A library's scan queue: the file being scanned, the files waiting (which the user can
// reorder) and the files done. Reloaded every 2 s while the library's scan is active.
import { useCallback, useEffect, useState } from "react";
import type { Library, QueueAnswer, QueueFile } from "../../api/types";
import { CrossIcon, FoldIcon } from "../../components/icons";
import { baseName } from "../../lib/format";
import { reorder, stageChips } from "../../lib/queue";
import { readFold, writeFold } from "../../lib/storage";
import { usePanel } from "../frame/context";

const SHOWN = 12;

function Chips({ file, now }: { file: QueueFile; now: boolean }) {
  return (
    <>
      {stageChips(file.pending).map((label, i) => (
        <span key={`${label}-${i}`} className={now && i === 0 ? "stage-chip active" : "stage-chip"}>
          {label}
        </span>
      ))}
    </>
  );
}

export function QueueView({ library, active }: { library: Library; active: boolean }) {
  const { client, onError, refresh } = usePanel();
  const [queue, setQueue] = useState<QueueAnswer | null>(null);
  const [nextOpen, setNextOpen] = useState(() => readFold(`next.${library.id}`, true));
  const [doneOpen, setDoneOpen] = useState(() => readFold(`done.${library.id}`, false));
  const [all, setAll] = useState(false);
  const [moving, setMoving] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);

  const load = useCallback(() => client.queue(library.id).then(setQueue), [client, library.id]);
  useEffect(() => {
    load().catch(onError);
    if (!active) return;
    const timer = setInterval(() => load().catch(onError), 2000);
    return () => clearInterval(timer);
  }, [load, active, onError]);

  if (!queue) return null;
  const files = queue.files ?? [];
  const now = files.filter((f) => f.status === "indexing");
  const waiting = files.filter((f) => f.status === "waiting");
  const done = files.filter((f) => f.status === "done" || f.status === "error");
  const problems = done.filter((f) => f.status === "error").length;
  const picked = library.kind === "files";

  const move = async (id: string, target: number) => {
    if (moving) return;
    setMoving(true);
    try {
      setQueue(await client.setQueue(library.id, reorder(waiting.map((f) => f.id), id, target)));
    } catch (e) {
      onError(e);
    } finally {
      setMoving(false);
    }
  };
  const remove = async (path: string) => {
    if (removing) return;
    setRemoving(path);
    try {
      await client.removeFile(library.id, path);
      await refresh();
    } catch (e) {
      onError(e);
    } finally {
      setRemoving(null);
    }
    load().catch(onError);
  };
  const removeButton = (f: QueueFile) =>
    picked && (
      <button
        type="button"
        className="icon-btn row-remove"
        title="Remove from Tavelin (the file itself isn't touched)"
        aria-label="Remove from Tavelin"
        disabled={removing !== null && removing !== f.path}
        onClick={() => void remove(f.path)}
      >
        {removing === f.path ? "Removing…" : <CrossIcon />}
      </button>
    );
  const shownWaiting = all ? waiting : waiting.slice(0, SHOWN);

  return (
    <div className="queue">
      {now.map((f) => (
        <div key={f.id} className="queue-row now row">
          <span>▶</span>
          <span className="ellipsis" title={f.path}>
            {baseName(f.path)}
          </span>
          <Chips file={f} now />
        </div>
      ))}
      {waiting.length > 0 && (
        <>
          <button
            type="button"
            className="section-head fold-head"
            onClick={() => {
              writeFold(`next.${library.id}`, !nextOpen);
              setNextOpen(!nextOpen);
            }}
          >
            <FoldIcon open={nextOpen} /> Up next ({waiting.length})
            {active && nextOpen && " · move a file up to have it searchable sooner"}
          </button>
          {nextOpen &&
            shownWaiting.map((f, i) => (
              <div key={f.id} className="queue-row row">
                <span className="muted">{i + 1}</span>
                <span className="ellipsis grow" title={f.path}>
                  {baseName(f.path)}
                </span>
                <Chips file={f} now={false} />
                {removeButton(f)}
                <button type="button" className="icon-btn" title="Scan next" disabled={i === 0 || moving} onClick={() => void move(f.id, 0)}>
                  ⤒
                </button>
                <button type="button" className="icon-btn" title="Move up" disabled={i === 0 || moving} onClick={() => void move(f.id, i - 1)}>
                  ▲
                </button>
                <button
                  type="button"
                  className="icon-btn"
                  title="Move down"
                  disabled={i === waiting.length - 1 || moving}
                  onClick={() => void move(f.id, i + 1)}
                >
                  ▼
                </button>
              </div>
            ))}
          {nextOpen && waiting.length > SHOWN && (
            <button type="button" className="link" onClick={() => setAll(!all)}>
              {all ? "Show fewer" : `Show all ${waiting.length}`}
            </button>
          )}
        </>
      )}
      {done.length > 0 && (
        <>
          <button
            type="button"
            className="section-head fold-head"
            onClick={() => {
              writeFold(`done.${library.id}`, !doneOpen);
              setDoneOpen(!doneOpen);
            }}
          >
            <FoldIcon open={doneOpen} /> Indexed ({done.length})
            {problems > 0 && <span className="error"> · {problems} with problems</span>}
          </button>
          {doneOpen &&
            done.map((f) => (
              <div key={f.id} className="queue-row done row">
                <span className={f.status === "error" ? "error" : "muted"}>{f.status === "error" ? "!" : "✓"}</span>
                <span className="ellipsis grow" title={f.path}>
                  {baseName(f.path)}
                </span>
                {f.errors.length > 0 && (
                  <span className="small error" title={`Failed: ${f.errors.join(", ")}`}>
                    failed: {f.errors.join(", ")}
                  </span>
                )}
                {removeButton(f)}
              </div>
            ))}
        </>
      )}
    </div>
  );
}
