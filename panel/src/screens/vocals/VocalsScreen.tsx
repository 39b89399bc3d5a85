// The Vocals tab (editing programs that can place audio): the voices of selected timeline clips
// as new clips on a free audio track.
import { useState } from "react";
import { formatTime } from "../../lib/format";
import { usePanel } from "../frame/context";
import { BIN_NAME, NO_CLIP, isolate, outputFolder, skippedHint, speedChanged, statusText, type VocalsRow } from "./vocals";

export function VocalsScreen() {
  const { client, host, onError } = usePanel();
  const [rows, setRows] = useState<VocalsRow[]>([]);
  const [hint, setHint] = useState("");
  const [busy, setBusy] = useState(false);

  const patch = (id: number) => (change: Partial<VocalsRow>) => setRows((list) => list.map((r) => (r.id === id ? { ...r, ...change } : r)));

  const place = async (row: VocalsRow, output: string) => {
    if (!host.placeAudio) return;
    const set = patch(row.id);
    set({ status: "placing", error: null });
    try {
      const track = await host.placeAudio(output, row.clip.startSec, row.clip.track, BIN_NAME);
      set({ status: "placed", track });
    } catch (e) {
      set({ status: "done", error: e instanceof Error ? e.message : String(e) });
    }
  };

  const start = async () => {
    setHint("");
    if (!host.selectedAudio) return;
    let selection;
    try {
      selection = await host.selectedAudio();
    } catch (e) {
      onError(e);
      return;
    }
    if (selection.clips.length === 0) {
      setHint(NO_CLIP);
      return;
    }
    const clips = selection.clips.filter((c) => !speedChanged(c));
    const skipped = selection.clips.length - clips.length;
    if (skipped > 0) setHint(skippedHint(skipped));
    if (clips.length === 0) return;
    const folder = outputFolder(selection.projectFolder);
    const base = Date.now();
    const added: VocalsRow[] = clips.map((clip, i) => ({ id: base + i, clip, status: "queued", progress: 0, output: null, track: null, error: null }));
    setRows((list) => [...[...added].reverse(), ...list]);
    setBusy(true);
    try {
      for (const row of added) {
        const output = await isolate(client, row.clip, folder, patch(row.id));
        if (output) await place(row, output);
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="vocals">
      <p className="small muted">
        Select audio clips on the timeline, then click the button. You get just the voices (speech and singing) on a free audio track at the same place; the music
        and sound effects are left out. Your clips aren't changed.
      </p>
      <button type="button" className="primary" disabled={busy} onClick={() => void start()}>
        {busy ? "Isolating…" : "Isolate vocals of the selected clips"}
      </button>
      {hint && <p className="hint">{hint}</p>}
      {rows.map((row) => (
        <div key={row.id} className="vocals-row small">
          <div className="row">
            <b className="grow ellipsis" title={row.clip.path}>
              {row.clip.name || row.clip.path}
            </b>
            <span className="muted">
              {formatTime(row.clip.inSec)}–{formatTime(row.clip.outSec)}
            </span>
          </div>
          <div className={row.status === "failed" ? "error" : "muted"}>{statusText(row)}</div>
          {row.status === "running" && (
            <div className="progress">
              <div className="progress-fill" style={{ width: `${Math.round(row.progress * 100)}%` }} />
            </div>
          )}
          {row.error && <div className="error">{row.error}</div>}
          {row.status === "done" && row.output && row.error && (
            <button type="button" className="link" onClick={() => void place(row, row.output!)}>
              Place again
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
