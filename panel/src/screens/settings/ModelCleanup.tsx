// Model files this version no longer uses, or of features switched off: review and remove.
import { useCallback, useEffect, useState } from "react";
import { formatBytes } from "../../lib/format";
import { usePanel } from "../frame/context";

interface Unused {
  id: string;
  label: string;
  reason: string;
  kind: "old" | "off" | string;
  bytes: number;
}

export function ModelCleanup({ onRemoved }: { onRemoved(): void }) {
  const { client, onError } = usePanel();
  const [items, setItems] = useState<Unused[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [freed, setFreed] = useState<number | null>(null);

  const load = useCallback(
    () =>
      client.unusedModels().then((a) => {
        const list = ((a as { items?: Unused[] })?.items ?? []) as Unused[];
        setItems(list);
        setChosen(new Set(list.filter((i) => i.kind === "old").map((i) => i.id)));
      }, onError),
    [client, onError],
  );
  useEffect(() => {
    void load();
  }, [load]);

  if (!items) return null;
  const freedText = freed !== null ? `Freed ${formatBytes(freed)}. ` : "";
  if (items.length === 0)
    return <div className="model-cleanup small">{freed !== null ? `Freed ${formatBytes(freed)}. No unused model files left.` : "No unused model files."}</div>;
  const total = items.reduce((n, i) => n + i.bytes, 0);
  const selected = items.filter((i) => chosen.has(i.id));
  const size = selected.reduce((n, i) => n + i.bytes, 0);
  return (
    <div className="model-cleanup small">
      <div className="row">
        <span className="grow">
          {freedText}
          {formatBytes(total)} of model files aren't in use.
        </span>
        <button type="button" className="link" onClick={() => setOpen(!open)}>
          {open ? "Hide" : "Review…"}
        </button>
      </div>
      {open && (
        <div>
          {items.map((i) => (
            <label key={i.id} className="row" title={i.id}>
              <input
                type="checkbox"
                checked={chosen.has(i.id)}
                disabled={busy}
                onChange={(e) => {
                  const next = new Set(chosen);
                  if (e.target.checked) next.add(i.id);
                  else next.delete(i.id);
                  setChosen(next);
                }}
              />
              <span>
                {i.label} · {formatBytes(i.bytes)}
                <span className="muted"> · {i.reason}</span>
              </span>
            </label>
          ))}
          <button
            type="button"
            className="primary"
            disabled={busy || selected.length === 0}
            onClick={async () => {
              setBusy(true);
              try {
                const answer = (await client.removeModels(selected.map((i) => i.id))) as { freed?: number };
                setFreed(answer?.freed ?? 0);
                setOpen(false);
                onRemoved();
                await load();
              } catch (e) {
                onError(e);
              } finally {
                setBusy(false);
              }
            }}
          >
            {busy ? "Removing…" : `Remove ${selected.length} (${formatBytes(size)})`}
          </button>
        </div>
      )}
    </div>
  );
}
