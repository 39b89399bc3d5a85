// One library: its name and scan state, the actions on its scan (one at a time per card), the
// progress bar while a scan is active, and, when open, the scan queue, the audio choice and the
// faces line.
import { useRef, useState } from "react";
import type { Job, Library } from "../../api/types";
import { FoldIcon } from "../../components/icons";
import { JobProgress } from "../../components/Progress";
import { plural } from "../../lib/format";
import { isActive, jobOf, jobStatusText } from "../../lib/jobs";
import { readFold, writeFold } from "../../lib/storage";
import { usePanel } from "../frame/context";
import { CastList, ShowLabel, UnknownShowsQuestion } from "./LibraryShows";
import { QueueView } from "./QueueView";

type Busy = "pause" | "resume" | "stop" | "rescan" | "move" | "remove" | "audio" | "faces" | "show";

export function LibraryCard({ library, jobs }: { library: Library; jobs: Job[] }) {
  const { client, host, run, refresh } = usePanel();
  const job = jobOf(library.id, jobs);
  const active = isActive(job);
  const [open, setOpen] = useState(() => readFold(`lib.${library.id}`, active));
  const [busy, setBusy] = useState<Busy | null>(null);
  const busyRef = useRef<Busy | null>(null);
  const [audioNote, setAudioNote] = useState<string | null>(null);
  const [facesNote, setFacesNote] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const act = async (key: Busy, call: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = key;
    setBusy(key);
    await run(async () => {
      await call();
      await refresh();
    });
    busyRef.current = null;
    setBusy(null);
  };
  const toggle = () => {
    writeFold(`lib.${library.id}`, !open);
    setOpen(!open);
  };

  const status = job ? jobStatusText(job) : "Not scanned yet";
  // A finished scan that names steps it could not run says so in full, not cut to one line.
  const done = job?.status === "completed";
  const pending = job?.pending;
  const held = busy !== null || pending === "pausing" || pending === "stopping";
  const running = job?.status === "running" || job?.status === "queued";
  const folderGone =
    library.kind === "folder" && job?.status === "failed" && (job.error ?? "").startsWith("Folder not found") && !!host.capabilities.pickFolder;

  return (
    <div className={open ? "library-card" : "library-card folded"}>
      <div className="card-head row">
        <button type="button" className="icon-btn" title={open ? "Collapse" : "Expand"} aria-label={open ? "Collapse" : "Expand"} onClick={toggle}>
          <FoldIcon open={open} />
        </button>
        <div className="grow card-title" onClick={toggle}>
          <div className="lib-name ellipsis" title={library.kind === "folder" ? `${library.name}\n${library.root_path}` : library.name}>
            <b>{library.name}</b>
          </div>
          <div className={`small lib-status ${done && job?.detail ? "error" : "muted ellipsis"}`} title={status}>
            {plural(library.asset_count, "file")} · {status}
          </div>
        </div>
      </div>
      <div className="library-shows">
        <ShowLabel library={library} act={(call) => act("show", call)} />
        <UnknownShowsQuestion library={library} />
        <CastList library={library} />
      </div>
      {open && (
        <>
          <div className="row small audio-choice">
            <span>Audio with several languages:</span>
            <select
              value={library.audio_pref ?? "original"}
              disabled={busy !== null}
              onChange={(e) => {
                const pref = e.target.value as "original" | "dub";
                void act("audio", async () => {
                  const answer = await client.setAudio(library.id, pref);
                  const n = answer?.files_to_redo ?? 0;
                  setAudioNote(n > 0 ? `${n} files with several languages are transcribed again on the next scan.` : null);
                });
              }}
            >
              <option value="original">Original</option>
              <option value="dub">Dub (your language)</option>
            </select>
            {audioNote && <span className="muted">{audioNote}</span>}
          </div>
          <FacesLine
            library={library}
            busy={busy !== null}
            note={facesNote}
            confirm={confirmDelete}
            setConfirm={setConfirmDelete}
            onTurn={(on) =>
              void act("faces", async () => {
                setFacesNote(null);
                await client.setFaces(library.id, on);
              })
            }
            onDelete={() =>
              void act("faces", async () => {
                setConfirmDelete(false);
                const answer = await client.deleteFaces(library.id);
                const n = answer?.faces ?? 0;
                setFacesNote(`Deleted ${plural(n, "face")}.`);
              })
            }
          />
        </>
      )}
      <div className="library-actions row">
        {running && (
          <button type="button" disabled={held} onClick={() => void act("pause", async () => void (await client.pauseScan(library.id)))}>
            {busy === "pause" || pending === "pausing" ? "Pausing…" : "Pause"}
          </button>
        )}
        {job?.status === "paused" && (
          <button type="button" disabled={held} onClick={() => void act("resume", async () => void (await client.resumeScan(library.id)))}>
            {busy === "resume" ? "Resuming…" : "Resume"}
          </button>
        )}
        {active && (
          <button type="button" disabled={held} onClick={() => void act("stop", async () => void (await client.cancelScan(library.id)))}>
            {busy === "stop" || pending === "stopping" ? "Stopping…" : "Stop"}
          </button>
        )}
        {!active && (
          <button type="button" disabled={held} onClick={() => void act("rescan", async () => void (await client.reindex(library.id)))}>
            {busy === "rescan" ? "Starting…" : "Rescan"}
          </button>
        )}
        {folderGone && (
          <button
            type="button"
            disabled={held}
            title="Moved or renamed the folder? Choose where it is now: files keep what's already scanned."
            onClick={() =>
              void act("move", async () => {
                const folder = host.pickFolder ? await host.pickFolder(`Where is ${library.name} now?`) : null;
                if (folder) await client.moveLibrary(library.id, folder);
              })
            }
          >
            {busy === "move" ? "Moving…" : "Folder moved?"}
          </button>
        )}
        <button type="button" disabled={busy !== null} onClick={() => void act("remove", async () => void (await client.removeLibrary(library.id)))}>
          {busy === "remove" ? "Removing…" : "Remove"}
        </button>
      </div>
      {active && job && <JobProgress job={job} />}
      {open && <QueueView library={library} active={active} explained={done ? job?.detail : null} />}
    </div>
  );
}

function FacesLine({
  library,
  busy,
  note,
  confirm,
  setConfirm,
  onTurn,
  onDelete,
}: {
  library: Library;
  busy: boolean;
  note: string | null;
  confirm: boolean;
  setConfirm(v: boolean): void;
  onTurn(on: boolean): void;
  onDelete(): void;
}) {
  if (library.faces_off) {
    return (
      <div className="row small faces-line">
        <span>Faces: off for this folder.</span>
        <button type="button" className="link" disabled={busy} title="The next scan looks for faces in this folder's videos again" onClick={() => onTurn(true)}>
          Turn on
        </button>
        {note && <span className="muted">{note}</span>}
      </div>
    );
  }
  if (!library.real_faces) return null;
  return (
    <div className="notice small faces-line">
      <span className="grow">
        Real people's faces were found here. Tavelin groups them on this PC only, so you can name them; they're never sent
        anywhere or named for you.
      </span>{" "}
      <button
        type="button"
        className="link"
        disabled={busy}
        title="New scans of this folder don't look for faces. What's found stays until you delete it."
        onClick={() => onTurn(false)}
      >
        Turn off faces here
      </button>{" "}
      {confirm ? (
        <>
          <button type="button" className="link danger" disabled={busy} onClick={onDelete}>
            Delete them?
          </button>{" "}
          <button type="button" className="link" onClick={() => setConfirm(false)}>
            Cancel
          </button>
        </>
      ) : (
        <button
          type="button"
          className="link"
          disabled={busy}
          title="Deletes every face found in this folder, its face groups and names, and the face pictures. Faces stay off here."
          onClick={() => setConfirm(true)}
        >
          Delete face data
        </button>
      )}
    </div>
  );
}
