// Index backups with restore, and the support information for a message to support.
import { useCallback, useEffect, useState } from "react";
import { formatBytes } from "../../lib/format";
import { usePanel } from "../frame/context";

interface Backup {
  name: string;
  time: string;
  bytes: number;
}

/** The platform clipboard, or a hidden text area and the copy command where there is none. */
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // falls back to the text area below
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

export function backupSummary(list: Backup[] | null): string {
  if (!list) return "Backups…";
  if (list.length === 0) return "No backups of the index yet (one is made each day).";
  return `${list.length} backup${list.length === 1 ? "" : "s"} of the index, newest ${list[0].time}.`;
}

export function Backups({ onRestarted }: { onRestarted(): void }) {
  const { client, onError } = usePanel();
  const [data, setData] = useState<{ damaged: string | null; backups: Backup[] } | null>(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState("");

  const load = useCallback(() => client.backups().then((d) => setData(d as { damaged: string | null; backups: Backup[] }), onError), [client, onError]);
  useEffect(() => {
    void load();
  }, [load]);

  const act = async (name: string, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(name);
    try {
      await work();
    } catch (e) {
      onError(e);
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="backups small">
      {data?.damaged && <p className="error">The index failed its check ({data.damaged}). Restore the newest backup below, or remove the library and scan again.</p>}
      <div className="row">
        <span className="grow">{backupSummary(data?.backups ?? null)}</span>
        <button type="button" className="link" disabled={busy !== null} onClick={() => setOpen(!open)}>
          {open ? "Hide" : "Backups…"}
        </button>
      </div>
      {open && (
        <div>
          {(data?.backups ?? []).map((b) => (
            <div key={b.name} className="row">
              <span className="grow" title={b.name}>
                {b.time} · {formatBytes(b.bytes)}
                {b.name.includes("before-") && <span className="muted"> · before an update or restore</span>}
              </span>
              <button
                type="button"
                className="link"
                disabled={busy !== null}
                onClick={() =>
                  void act(`restore:${b.name}`, async () => {
                    await client.restoreBackup(b.name);
                    setMessage("Restored. Restarting…");
                    onRestarted();
                  })
                }
              >
                {busy === `restore:${b.name}` ? "Restoring…" : "Restore"}
              </button>
            </div>
          ))}
          <div className="row">
            <button
              type="button"
              disabled={busy !== null}
              onClick={() =>
                void act("backup", async () => {
                  await client.backupNow();
                  setMessage("Backed up.");
                  await load();
                })
              }
            >
              {busy === "backup" ? "Backing up…" : "Back up now"}
            </button>
            <button
              type="button"
              disabled={busy !== null}
              onClick={() =>
                void act("copy", async () => {
                  const d = (await client.diagnostics()) as { text?: string };
                  await copyText(d.text ?? "");
                  setMessage("Support info copied. Paste it into your message to support.");
                })
              }
            >
              {busy === "copy" ? "Copying…" : "Copy support info"}
            </button>
          </div>
        </div>
      )}
      {message && <p className="muted">{message}</p>}
    </div>
  );
}
