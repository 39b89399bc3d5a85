// The picked clips and how they leave: a sequence file (FCP 7 XML or EDL) or picks for Resolve.
import { useRef, useState } from "react";
import type { AgentClient } from "../../api/client";
import { AgentError, errorCode } from "../../api/errors";
import type { HostAdapter } from "../../hosts/types";
import { baseName, formatTime } from "../../lib/format";
import type { Range, ResultRecord } from "../../lib/ranges";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import type { Pick } from "./useSearch";

export const DEFAULT_NAME = "Tavelin export";

export const defaultName = (picked: Pick[]) => picked[0]?.label || DEFAULT_NAME;

export function exportBody(picked: Pick[], rangeOf: (h: ResultRecord) => Range) {
  return picked.map((p) => {
    const r = rangeOf(p.hit);
    return { asset_id: p.hit.asset_id, start_sec: r.in, end_sec: r.out, label: p.label };
  });
}

const clips = (n: number) => `${n} clip${n === 1 ? "" : "s"}`;

/** The asset id of the agent's refusal coded "file_not_found": a picked file its index does not hold. */
function missingAsset(e: unknown): string | null {
  if (!(e instanceof AgentError) || e.status !== 404 || errorCode(e) !== "file_not_found") return null;
  const id = (e.data as { asset_id?: unknown }).asset_id;
  return typeof id === "string" ? id : null;
}

export const leftOutText = (n: number) =>
  n === 1
    ? "1 picked clip was left out and taken off the list: its file isn't in the library index Tavelin uses now (it was picked with another library index, or the file was removed from the library since)."
    : `${n} picked clips were left out and taken off the list: their files aren't in the library index Tavelin uses now (they were picked with another library index, or removed from the library since).`;

export const NONE_IN_INDEX =
  "None of the picked clips are in the library index Tavelin uses now: they were picked with another library index, or their files were removed from the library since. They're off the list; search again to pick clips from this index.";

/**
 * Sends the picks, leaving out those whose file the agent's index does not hold. Picks outlive
 * the index they were made with (the panel keeps them across a change of data folder, a restored
 * backup, a removed library), and the agent refuses a whole export for one such file: each
 * refusal names one, so its picks go and the rest are sent again. The answer is null when none
 * was left to send; `left` are the picks that were left out. `onLeftOut` hears of each as it is
 * found, so that they go off the list even when a later send fails for another reason.
 */
export async function sendResolved<T>(
  picked: Pick[],
  send: (picks: Pick[]) => Promise<T>,
  onLeftOut: (gone: Pick[]) => void = () => {},
): Promise<{ answer: T | null; left: Pick[] }> {
  let rest = picked;
  const left: Pick[] = [];
  while (rest.length > 0) {
    try {
      return { answer: await send(rest), left };
    } catch (e) {
      const id = missingAsset(e);
      const gone = rest.filter((p) => p.hit.asset_id === id);
      if (gone.length === 0) throw e;
      left.push(...gone);
      onLeftOut(gone);
      rest = rest.filter((p) => p.hit.asset_id !== id);
    }
  }
  return { answer: null, left };
}

export function ExportBar({
  host,
  client,
  picked,
  rangeOf,
  onRemove,
  onClear,
  onError,
  keepPlace = false,
}: {
  host: HostAdapter;
  client: AgentClient;
  picked: Pick[];
  rangeOf(h: ResultRecord): Range;
  onRemove(key: string): void;
  onClear(): void;
  onError(e: unknown): void;
  /**
   * Hold the bar's place while it has nothing to show (over the results): the first pick then
   * moves nothing under the pointer, where the next click would land on another result. The
   * place shows the bar at rest, as tall as its summary row, so it reads as the bar, not a gap.
   */
  keepPlace?: boolean;
}) {
  const [formOpen, setFormOpen] = useState(false);
  const [listShown, setListShown] = useState(false);
  const [name, setName] = useState("");
  const [format, setFormat] = useState<"xml" | "edl">(() => (readKey(KEYS.exportFormat) === "edl" ? "edl" : "xml"));
  const [audio, setAudio] = useState(() => readKey(KEYS.exportAudio) !== "0");
  const [folder, setFolder] = useState<string | null>(() => readKey(KEYS.exportFolder) || null);
  // Each notice with the count of picks its own send left out.
  const [saved, setSaved] = useState<{ path: string; format: string; left: number } | null>(null);
  const [resolve, setResolve] = useState<{ clips: number; menu: string; script: string | null; left: number } | null>(null);
  const [busy, setBusy] = useState<"export" | "resolve" | "folder" | "import" | null>(null);
  const busyRef = useRef(busy);
  const caps = host.capabilities;

  const act = async (what: NonNullable<typeof busy>, work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = what;
    setBusy(what);
    try {
      await work();
    } catch (e) {
      onError(e);
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };

  if (picked.length === 0 && !saved && !resolve)
    return keepPlace ? (
      // The summary row's own kind of button, disabled, keeps the row's height.
      <div className="export-bar at-rest">
        <div className="row">
          <span className="grow hint">Pick for export</span>
          <button type="button" className="primary" disabled>
            Export…
          </button>
        </div>
      </div>
    ) : null;
  const n = picked.length;
  // The picks left out are taken off the list: they can never be sent to this index.
  const resolved = async <T,>(send: (picks: Pick[]) => Promise<T>): Promise<{ answer: T; left: number }> => {
    const { answer, left } = await sendResolved(picked, send, (gone) => gone.forEach((p) => onRemove(p.key)));
    if (answer === null) throw new Error(NONE_IN_INDEX);
    return { answer, left: left.length };
  };
  const doExport = () =>
    act("export", async () => {
      const sequence = name.trim() || defaultName(picked);
      const { answer, left } = await resolved(
        (picks) =>
          client.exportClips({
            clips: exportBody(picks, rangeOf),
            format,
            name: sequence,
            folder,
            audio,
            editor: host.id === "desktop" ? "resolve" : "premiere",
          }) as Promise<{ path: string }>,
      );
      writeKey(KEYS.exportFormat, format);
      writeKey(KEYS.exportAudio, audio ? "1" : "0");
      setSaved({ path: answer.path, format, left });
      setResolve(null);
      setFormOpen(false);
    });
  const doResolve = () =>
    act("resolve", async () => {
      const { answer, left } = await resolved(
        (picks) => client.sendToResolve({ clips: exportBody(picks, rangeOf), audio }) as Promise<{ clips: number; menu: string; script: string | null }>,
      );
      setResolve({ clips: answer.clips, menu: answer.menu, script: answer.script ?? null, left });
      setSaved(null);
      setFormOpen(false);
    });
  const leftNote = (count: number) =>
    count > 0 && (
      <>
        {" "}
        <span className="left-out">{leftOutText(count)}</span>
      </>
    );

  return (
    <div className="export-bar">
      {n > 0 && (
        <div className="row">
          <button type="button" className="link grow" style={{ textAlign: "left" }} title="Show the picked clips" onClick={() => setListShown(!listShown)}>
            {clips(n)} picked
          </button>
          <button
            type="button"
            className="primary"
            disabled={busy !== null}
            onClick={() => {
              setFormOpen(!formOpen);
              setSaved(null);
            }}
          >
            Export…
          </button>
          {caps.sendToResolve && (
            <button
              type="button"
              disabled={busy !== null}
              title="Put these clips in a bin in DaVinci Resolve, each the whole source video cut to your moment (in and out set), so you can still lengthen it there"
              onClick={() => void doResolve()}
            >
              {busy === "resolve" ? "Sending…" : "Send to Resolve"}
            </button>
          )}
          <button type="button" disabled={busy !== null} onClick={onClear}>
            Clear
          </button>
        </div>
      )}
      {listShown && n > 0 && (
        <ul className="pick-list">
          {picked.map((p) => (
            <li key={p.key} className="row" title={p.hit.path}>
              <span className="grow ellipsis">
                {baseName(p.hit.path)} @ {formatTime(p.hit.start_sec)}
                {p.label && <span className="muted"> · {p.label}</span>}
              </span>
              <button type="button" className="icon-btn" title="Remove from the export" onClick={() => onRemove(p.key)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {formOpen && n > 0 && (
        <fieldset className="export-form" disabled={busy !== null}>
          <label className="row">
            <span>Sequence name</span>
            <input className="grow" type="text" placeholder={defaultName(picked)} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="row">
            <span>Format</span>
            <span className="segmented">
              <button type="button" className={format === "xml" ? "on" : ""} aria-pressed={format === "xml"} title="Imports as a sequence in Premiere Pro, DaVinci Resolve and Final Cut Pro 7" onClick={() => setFormat("xml")}>
                Timeline XML
              </button>
              <button type="button" className={format === "edl" ? "on" : ""} aria-pressed={format === "edl"} title="CMX 3600 EDL, for any editor (relink by file name)" onClick={() => setFormat("edl")}>
                EDL
              </button>
            </span>
          </div>
          <label className="row">
            <input type="checkbox" checked={audio} onChange={(e) => setAudio(e.target.checked)} /> Include the clips' audio
          </label>
          <div className="row">
            <span className="grow ellipsis" title={folder ?? undefined}>
              Save to: {folder ?? "Documents › Tavelin exports"}
            </span>
            {caps.pickFolder && host.pickFolder && (
              <button
                type="button"
                className="link"
                onClick={() =>
                  void act("folder", async () => {
                    const chosen = await host.pickFolder!("Choose where to save exports");
                    if (chosen) {
                      setFolder(chosen);
                      writeKey(KEYS.exportFolder, chosen);
                    }
                  })
                }
              >
                Change…
              </button>
            )}
          </div>
          <div className="row">
            <button type="button" className="primary" onClick={() => void doExport()}>
              {busy === "export" ? "Exporting…" : `Export ${clips(n)}`}
            </button>
            <button type="button" onClick={() => setFormOpen(false)}>
              Cancel
            </button>
          </div>
        </fieldset>
      )}
      {saved && (
        <div className="notice row">
          <span className="grow">
            <span title={saved.path}>
              Saved to {saved.path}
              {host.id === "desktop" && " · In DaVinci Resolve: File › Import › Timeline…, then pick this file."}
              {host.id === "desktop" && saved.format === "xml" && " In Premiere Pro: File › Import."}
            </span>
            {leftNote(saved.left)}
          </span>
          {saved.format === "xml" && caps.importSequence && host.importSequence && (
            <button type="button" className="link" disabled={busy !== null} onClick={() => void act("import", () => host.importSequence!(saved.path))}>
              {busy === "import" ? "Importing…" : "Import into project"}
            </button>
          )}
          <button type="button" className="icon-btn" title="Dismiss" onClick={() => setSaved(null)}>
            ×
          </button>
        </div>
      )}
      {resolve && (
        <div className="notice row">
          <span className="grow">
            {resolve.script ? (
              <>
                {clips(resolve.clips)} ready. In DaVinci Resolve, click <b>{resolve.menu.split(" > ").join(" › ")}</b>: they go into the <b>Tavelin picks</b> bin.
              </>
            ) : (
              "DaVinci Resolve wasn't found on this PC. Install it (the free version is fine) and open it once, then click Send to Resolve again."
            )}
            {leftNote(resolve.left)}
          </span>
          <button type="button" className="icon-btn" title="Dismiss" onClick={() => setResolve(null)}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}
