// Steps done with an older model that an update can redo, one line each.
import { useEffect, useState } from "react";
import type { Improvement } from "../../api/types";
import { plural } from "../../lib/format";
import { usePanel } from "../frame/context";

export function Improvements({ completed }: { completed: number }) {
  const { client, onError, refresh } = usePanel();
  const [items, setItems] = useState<Improvement[]>([]);
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    client.improvements().then(
      (list) => setItems(Array.isArray(list) ? list : []),
      () => setItems([]),
    );
  }, [client, completed]);
  const shown = items.filter((i) => !hidden.has(i.stage));
  if (shown.length === 0) return null;
  const hide = (stage: string) => setHidden((h) => new Set(h).add(stage));
  return (
    <div className="improvements">
      {shown.map((item) => (
        <div key={item.stage} className="improvement row">
          <span className="grow">
            {item.label} for {plural(item.files, "file")}. Updating redoes only this step; everything else is kept.
          </span>
          <button
            type="button"
            className="primary"
            disabled={busy !== null}
            onClick={async () => {
              setBusy(item.stage);
              try {
                await client.applyImprovement(item.stage);
                hide(item.stage);
                await refresh();
              } catch (e) {
                onError(e);
              } finally {
                setBusy(null);
              }
            }}
          >
            Update now
          </button>
          <button type="button" onClick={() => hide(item.stage)}>
            Not now
          </button>
        </div>
      ))}
    </div>
  );
}
