// Where the agent keeps its data, and moving it (the agent restarts there when done).
import { useEffect, useRef, useState } from "react";
import { formatBytes } from "../../lib/format";
import { usePanel } from "../frame/context";

export interface MoveState {
  status: "moving" | "done" | "error" | string;
  target: string;
  done: number;
  total: number;
  error?: string | null;
  left?: string[] | null;
}

/** The folder the agent will use: a "Reelkit" folder inside the picked one unless it is one. */
export function moveDestination(picked: string): string {
  const trimmed = picked.replace(/[\\/]+$/, "");
  const last = trimmed.split(/[\\/]/).pop() ?? "";
  if (last.toLowerCase() === "reelkit") return picked;
  return `${trimmed}${picked.includes("\\") ? "\\" : "/"}Reelkit`;
}

/**
 * What the page says of a move that has ended. A move this page followed restarts the agent; one
 * the agent reports from its last run (a move it finished or undid as it started) is only said.
 */
export function moveOutcome(state: MoveState, followed: boolean): string {
  if (state.status === "error") return `Couldn’t move the data: ${state.error ?? ""}`.trim();
  let text = `Moved to ${state.target}.${followed ? " Restarting…" : ""}`;
  if (state.left && state.left.length > 0) text += ` Some old files couldn’t be removed; delete them yourself: ${state.left.join(", ")}`;
  return text;
}

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

export function StorageMove({
  storageDir,
  isDefault,
  defaultDir,
  totalBytes,
  moving,
  onRestarted,
}: {
  storageDir: string;
  isDefault: boolean;
  defaultDir: string;
  totalBytes: number;
  moving: MoveState | null;
  onRestarted(): void;
}) {
  const { client, host, onError } = usePanel();
  const [target, setTarget] = useState<{ folder: string } | { default: true } | null>(null);
  const [state, setState] = useState<MoveState | null>(moving);
  const [followed, setFollowed] = useState(false);
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const follow = async (first: MoveState | null) => {
    let s = first;
    setFollowed(true);
    setState(s);
    while (shown.current && s && s.status === "moving") {
      await sleep(700);
      const rec = (await client.getStorage()) as { moving: MoveState | null };
      if (!rec.moving) break;
      s = rec.moving;
      setState(s);
    }
    if (shown.current && s?.status === "done") {
      await sleep(1500);
      onRestarted();
    }
  };
  // A move already under way when the tab opens is followed too.
  useEffect(() => {
    if (moving?.status === "moving") follow(moving).catch(onError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const shownTarget = target ? ("default" in target ? defaultDir : moveDestination(target.folder)) : "";
  return (
    <div className="storage-move">
      <div>
        Stored in {storageDir}
        {isDefault ? " (default)" : ""}
      </div>
      {!state && !target && (
        <div className="row">
          {host.capabilities.pickFolder && host.pickFolder && (
            <button
              type="button"
              className="link"
              onClick={() =>
                host.pickFolder!("Choose where Tavelin keeps its data").then((f) => {
                  if (f) setTarget({ folder: f });
                }, onError)
              }
            >
              Change location…
            </button>
          )}
          {!isDefault && (
            <button type="button" className="link" onClick={() => setTarget({ default: true })}>
              Move back to default
            </button>
          )}
        </div>
      )}
      {target && (
        <div>
          <p>
            Move {formatBytes(totalBytes)} (index, thumbnails, models) to <b>{shownTarget}</b>? Search and indexing pause until it’s done, then Tavelin restarts there.
          </p>
          <div className="row">
            <button
              type="button"
              className="primary"
              onClick={() => {
                const t = target;
                setTarget(null);
                client
                  .moveStorage(t)
                  .then((s) => follow(s as MoveState))
                  .catch(onError);
              }}
            >
              Move
            </button>
            <button type="button" onClick={() => setTarget(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {state?.status === "moving" && (
        <div>
          Moving to {state.target}… {formatBytes(state.done)} of {formatBytes(state.total)}
          <div className="progress">
            <div className="progress-fill" style={{ width: `${state.total > 0 ? Math.round((state.done * 100) / state.total) : 0}%` }} />
          </div>
        </div>
      )}
      {state?.status === "done" && <div>{moveOutcome(state, followed)}</div>}
      {state?.status === "error" && <div className="error">{moveOutcome(state, followed)}</div>}
    </div>
  );
}
