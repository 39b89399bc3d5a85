// The Search tab: a plain text search over everything scanned.
import { useRef, useState } from "react";
import { isAbort } from "../../api/errors";
import type { FilesReady } from "../../api/types";
import { MagnifierIcon } from "../../components/icons";
import { formatTime, hitName } from "../../lib/format";
import { usePanel } from "../frame/context";

interface Hit {
  key?: string;
  path: string;
  start: number;
  end?: number | null;
  text?: string | null;
  kind?: string;
}

export function SearchScreen({ ready }: { ready: FilesReady | null; shows: unknown[]; files: unknown[] }) {
  const { client, run } = usePanel();
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [busy, setBusy] = useState(false);
  const current = useRef<AbortController | null>(null);

  const search = () =>
    run(async () => {
      if (q.trim() === "") return;
      current.current?.abort();
      const controller = new AbortController();
      current.current = controller;
      setBusy(true);
      try {
        const answer = (await client.search(q, {}, null, true, controller.signal)) as { results?: Hit[] };
        setHits(answer.results ?? []);
      } catch (e) {
        if (!isAbort(e)) throw e;
      } finally {
        if (current.current === controller) setBusy(false);
      }
    });

  return (
    <div className="search">
      <form
        className="row search-box"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <MagnifierIcon />
        <input className="grow" type="search" placeholder="Describe a moment or quote a line" value={q} onChange={(e) => setQ(e.target.value)} />
        <button type="submit" className="primary" disabled={busy}>
          Search
        </button>
      </form>
      {ready && ready.files === 0 && <p className="hint">Nothing scanned yet. Add footage on the Library tab.</p>}
      {hits && hits.length === 0 && <p className="hint">No matches.</p>}
      {hits && hits.length > 0 && (
        <ul className="hit-list">
          {hits.map((h, i) => (
            <li key={h.key ?? i} className="row">
              <span className="nowrap">{formatTime(h.start)}</span>
              <span className="ellipsis" title={h.path}>
                {hitName(h)}
              </span>
              {h.text && <span className="muted grow ellipsis">{h.text}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
