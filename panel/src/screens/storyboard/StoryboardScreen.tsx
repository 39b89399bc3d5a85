// The Storyboard tab: pasted lyrics or a script, a clip proposed per line, exported in order.
import { useEffect, useRef, useState } from "react";
import { PencilIcon } from "../../components/icons";
import { ShowSelect } from "../../components/ShowSelect";
import { baseName, formatTime } from "../../lib/format";
import { defaultRange, pickKey, type ResultRecord } from "../../lib/ranges";
import { usePanel } from "../frame/context";
import { ExportBar } from "../search/ExportBar";
import { readBoard, scriptLines, searchLines, writeBoard, type BoardLine } from "./storyboard";

export function StoryboardScreen({ shows }: { shows: unknown[] }) {
  const { client, host, onError } = usePanel();
  const [saved] = useState(readBoard);
  const [lyrics, setLyrics] = useState(saved.lyrics);
  const [show, setShow] = useState(saved.show);
  const [board, setBoard] = useState<BoardLine[]>(saved.lines);
  const [progress, setProgress] = useState<{ at: number; total: number } | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const [words, setWords] = useState("");
  const stop = useRef(false);
  const showNames = (shows as { show?: string }[]).map((x) => x.show ?? "").filter((x) => x !== "");
  const lines = scriptLines(lyrics);
  const searching = progress !== null;

  useEffect(() => writeBoard({ lyrics, show, lines: board }), [lyrics, show, board]);

  const search = async (query: string) => {
    const answer = (await client.search(query, { show: show || null })) as { results?: ResultRecord[] };
    return answer.results ?? [];
  };
  const run = async (start: BoardLine[], indices: number[]) => {
    stop.current = false;
    await searchLines(start, indices, search, setBoard, setProgress, () => stop.current);
  };

  const findClips = () => {
    const fresh = lines.map((text) => ({ text, query: text, results: null, pick: null }));
    setBoard(fresh);
    setEditing(null);
    void run(
      fresh,
      fresh.map((_, i) => i),
    );
  };

  const setPick = (index: number, pick: ResultRecord | null) => setBoard((b) => b.map((l, i) => (i === index ? { ...l, pick } : l)));
  const picks = board.flatMap((l, i) => (l.pick ? [{ key: `${i}:${pickKey(l.pick)}`, hit: l.pick, label: l.text }] : []));

  return (
    <div className="storyboard">
      <textarea
        rows={board.length === 0 ? 8 : 3}
        placeholder={"Paste lyrics, one line per shot.\n[Chorus] and (x2) lines are skipped."}
        value={lyrics}
        disabled={searching}
        onChange={(e) => setLyrics(e.target.value)}
      />
      <div className="row">
        <ShowSelect shows={showNames} value={show} disabled={searching} onChange={setShow} />
        <button type="button" className="primary" disabled={searching || lines.length === 0} onClick={findClips}>
          Find clips
        </button>
      </div>
      {progress && (
        <div className="searching" role="status">
          <span className="spinner" /> Finding clips for line {progress.at} of {progress.total}…{" "}
          <button type="button" className="link" onClick={() => (stop.current = true)}>
            Stop
          </button>
        </div>
      )}
      {board.length > 0 && (
        <ExportBar
          host={host}
          client={client}
          picked={picks}
          rangeOf={defaultRange}
          onRemove={(key) => setPick(Number(key.split(":")[0]), null)}
          onClear={() => setBoard((b) => b.map((l) => ({ ...l, pick: null })))}
          onError={onError}
        />
      )}
      {board.map((line, index) => {
        const strip = line.results ?? (line.pick ? [line.pick] : []);
        const differs = line.query !== line.text;
        return (
          <div key={index} className="board-line" title={differs ? `Searched: ${line.query}` : undefined}>
            <div className="row">
              <span className="grow">
                <b>{line.text}</b>
                {differs && <span className="muted"> · “{line.query}”</span>}
              </span>
              <button
                type="button"
                className="icon-btn"
                title="Search different words for this line"
                disabled={searching}
                onClick={() => {
                  if (editing === index) setEditing(null);
                  else {
                    setEditing(index);
                    setWords(line.query);
                  }
                }}
              >
                <PencilIcon />
              </button>
            </div>
            {editing === index && (
              <form
                className="row"
                onSubmit={(e) => {
                  e.preventDefault();
                  const q = words.trim();
                  if (!q) return;
                  const next = board.map((l, i) => (i === index ? { ...l, query: q } : l));
                  setBoard(next);
                  setEditing(null);
                  void run(next, [index]);
                }}
              >
                <input
                  name="q"
                  className="grow"
                  autoFocus
                  placeholder="Describe the shot you want, e.g. crying in the rain"
                  value={words}
                  onChange={(e) => setWords(e.target.value)}
                />
                <button type="submit">Search</button>
              </form>
            )}
            {line.error && <div className="small error">{line.error}</div>}
            <div className="candidates">
              {strip.map((r) => {
                const on = line.pick !== null && pickKey(line.pick) === pickKey(r);
                const name = `${baseName(r.path)} @ ${formatTime(r.start_sec)}`;
                return (
                  <button
                    key={pickKey(r)}
                    type="button"
                    className={`candidate${on ? " on" : ""}`}
                    title={on ? `${name} (picked)` : name}
                    onClick={() => setPick(index, on ? null : r)}
                  >
                    {r.thumb ? <img src={r.thumb} alt="" /> : <span className="small">{r.kind}</span>}
                    <span className="candidate-time">{formatTime(r.start_sec)}</span>
                  </button>
                );
              })}
            </div>
            {line.results !== null && line.results.length === 0 && !line.error && <div className="small muted">Nothing found. Try other words (✎).</div>}
            {line.results === null && !line.pick && !searching && <div className="small muted">Not searched yet.</div>}
          </div>
        );
      })}
    </div>
  );
}
