// A library's scan queue: the file being scanned, the files waiting (which the user can
// reorder) and the files done. Reloaded every 2 s while the library's scan is active.
import { useCallback, useEffect, useState } from "react";
import type { AssetRow, Library, QueueAnswer, QueueFile } from "../../api/types";
import { CrossIcon, FoldIcon } from "../../components/icons";
import { baseName } from "../../lib/format";
import { failedLine, failedLines, groupQueue, reorder, stageChips, stepReasons, unreadableReason } from "../../lib/queue";
import { foldKey, readFold, readKey, writeFold } from "../../lib/storage";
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

/**
 * `explained`: what the library's card already shows in full (the finished scan's sentence), so
 * the files' lines give those reasons in short.
 */
export function QueueView({ library, active, explained }: { library: Library; active: boolean; explained?: string | null }) {
  const { client, onError, refresh } = usePanel();
  const [queue, setQueue] = useState<QueueAnswer | null>(null);
  const [nextOpen, setNextOpen] = useState(() => readFold(`next.${library.id}`, true));
  const [doneOpen, setDoneOpen] = useState<boolean | null>(() => {
    const stored = readKey(foldKey(`done.${library.id}`));
    return stored === "1" ? true : stored === "0" ? false : null;
  });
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

  // Why each failed file failed: the files' own rows, read again only when the set of failed
  // steps changes (not with every poll of the queue).
  const files = queue?.files ?? [];
  const failedKey = files
    .filter((f) => f.errors.length > 0)
    .map((f) => `${f.id}:${f.errors.join(",")}`)
    .join("|");
  const [rows, setRows] = useState<Map<string, AssetRow>>(new Map());
  useEffect(() => {
    if (failedKey === "") return;
    let live = true;
    client.libraryAssets(library.id).then(
      (list) => {
        if (live) setRows(new Map((list ?? []).map((r) => [r.id, r])));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client, library.id, failedKey]);

  if (!queue) return null;
  const { now, waiting, done, problems, unreadable } = groupQueue(files, active);
  const picked = library.kind === "files";
  // Folded by default, except while it holds problems the user has not looked at yet.
  const doneShown = doneOpen ?? problems > 0;
  // Each file's failed steps; a reason shown whole elsewhere reads short, and whole on hover.
  const failed = done.filter((f) => f.errors.length > 0).map((f) => ({ id: f.id, failed: f.errors, reasons: stepReasons(rows.get(f.id)?.error, f.errors) }));
  const lines = new Map(
    failedLines(failed, explained).map((line, i) => [failed[i].id, { line, whole: failedLine(failed[i].failed, failed[i].reasons) }]),
  );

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
              writeFold(`done.${library.id}`, !doneShown);
              setDoneOpen(!doneShown);
            }}
          >
            <FoldIcon open={doneShown} /> Indexed ({done.length})
            {problems > 0 && <span className="error"> · {problems} with problems</span>}
          </button>
          {doneShown &&
            done.map((f) => {
              const bad = f.status === "error" || f.errors.length > 0;
              const line = lines.get(f.id);
              return (
                <div key={f.id} className="queue-row done row">
                  <span className={bad ? "error" : "muted"}>{bad ? "!" : "✓"}</span>
                  <span className="ellipsis grow" title={f.path}>
                    {baseName(f.path)}
                  </span>
                  {line && (
                    <span className="small error failed-line" title={`F${line.whole.slice(1)}`}>
                      {line.line}
                    </span>
                  )}
                  {removeButton(f)}
                </div>
              );
            })}
        </>
      )}
      {unreadable.length > 0 && (
        <>
          <div className="section-head error">Couldn't read ({unreadable.length})</div>
          {unreadable.map((f) => (
            <div key={f.id} className="queue-row done row">
              <span className="error">!</span>
              <span className="ellipsis grow" title={f.path}>
                {baseName(f.path)}
              </span>
              <span className="small error failed-line">{unreadableReason(f.path, rows.get(f.id)?.error)}</span>
              {removeButton(f)}
            </div>
          ))}
        </>
      )}
    </div>
  );
}
