// One search result: its picture or player, the pick box, the host's actions, the text, the
// verdicts and the camera clips shot at the same moment.
import { useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { ClipIcon, FolderIcon, InsertIcon, SimilarIcon, WindowIcon } from "../../components/icons";
import type { HostAdapter } from "../../hosts/types";
import { baseName, formatTime, hitName } from "../../lib/format";
import { currentPlatform, revealTitle } from "../../lib/platform";
import type { Range, ResultRecord } from "../../lib/ranges";
import { PlainPlayer, TrimPlayer } from "./TrimPlayer";

export type Verdict = "right" | "wrong";

export interface CardProps {
  hit: ResultRecord;
  host: HostAdapter;
  run(action: () => Promise<unknown> | void): Promise<void>;
  /** Resolves to the clip file's path; the card drags it out. */
  prepareClip(hit: ResultRecord): Promise<string>;
  keepClip(hit: ResultRecord): void;
  fileForEditor(hit: ResultRecord): Promise<string>;
  rangeOf(hit: ResultRecord): Range;
  onTrim?: (hit: ResultRecord, range: Range | null) => void;
  onSimilar?: (hit: ResultRecord) => void;
  isPicked: boolean;
  onTogglePick(): void;
  verdict?: Verdict;
  canRate: boolean;
  onRate(verdict: "right" | "wrong" | "clear" | "used"): void;
  playing: boolean;
  inline: boolean;
  onPlay(): void;
}

const KIND_COLOUR: Record<string, string> = {
  dialogue: "var(--dialogue)",
  subtitle: "var(--dialogue)",
  visual: "var(--visual)",
  description: "var(--visual)",
  character: "var(--character)",
};

/** Text between square brackets is the matched words. */
export function emphasised(text: string): ReactNode[] {
  return text.split(/(\[[^\]]*\])/).map((part, i) =>
    part.startsWith("[") && part.endsWith("]") ? <em key={i}>{part.slice(1, -1)}</em> : part,
  );
}

export function cardText(hit: ResultRecord): string {
  const names = (hit.characters ?? []).join(", ");
  if (hit.kind === "visual" && hit.snippet === "Visual match") return names;
  const snippet = hit.snippet ?? "";
  return names && hit.kind !== "character" ? `${snippet} · ${names}` : snippet;
}

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

export function ResultCard(p: CardProps) {
  const { hit, host } = p;
  const caps = host.capabilities;
  const [busy, setBusy] = useState<"drag" | "insert" | "open" | null>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const range = p.rangeOf(hit);
  const ae = host.id === "aftereffects";

  const action = (name: "insert" | "open", work: () => Promise<unknown>) => {
    if (busyRef.current) return;
    setBusy(name);
    busyRef.current = name;
    void p.run(work).finally(() => setBusy(null));
  };
  const editorFile = async () => (p.fileForEditor ? p.fileForEditor(hit) : hit.path);

  const startDrag = () => {
    if (busyRef.current || !host.dragOut) return;
    let held = true;
    const release = () => {
      held = false;
    };
    window.addEventListener("pointerup", release, { once: true });
    p.onRate("used");
    setBusy("drag");
    busyRef.current = "drag";
    void p
      .run(async () => {
        const path = await p.prepareClip(hit);
        if (held) {
          p.keepClip(hit);
          await host.dragOut!(path, hit.thumb ?? null);
        }
      })
      .finally(() => {
        window.removeEventListener("pointerup", release);
        setBusy(null);
      });
  };

  // Dragging the picture by 8 px starts the same drag.
  const pictureDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || p.inline || !caps.dragOut || (e.target as HTMLElement).closest("button")) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    const move = (ev: PointerEvent) => {
      if (Math.hypot(ev.clientX - x0, ev.clientY - y0) >= 8) {
        done();
        startDrag();
      }
    };
    const done = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", done);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", done);
  };

  const badge = busy === "drag" ? "Preparing clip…" : busy === "insert" ? "Adding to timeline…" : busy === "open" ? "Opening…" : null;
  const text = cardText(hit);
  const trimmed = p.inline && !!p.onTrim;
  return (
    <div className={`result-card${p.playing ? " playing" : ""}`} title={hit.path} onDoubleClick={p.onPlay} data-key={`${hit.asset_id}@${hit.start_sec}`}>
      <div className="result-picture" onPointerDown={pictureDown}>
        {p.inline ? (
          p.onTrim ? (
            <TrimPlayer hit={hit} range={range} onChange={(r) => p.onTrim!(hit, r)} />
          ) : (
            <PlainPlayer hit={hit} />
          )
        ) : hit.thumb ? (
          <img src={hit.thumb} alt="" draggable={false} />
        ) : (
          <div className="no-thumb">{hit.kind}</div>
        )}
        {!trimmed && <span className="result-time">{formatTime(hit.start_sec)}</span>}
        {badge && <span className="busy-badge">{badge}</span>}
        <span className="kind-dot" style={{ background: KIND_COLOUR[hit.kind ?? ""] ?? "var(--file)" }} title={hit.kind} />
        <button
          type="button"
          className={`pick-box${p.isPicked ? " on" : ""}`}
          title={p.isPicked ? "Remove from the export" : "Pick for export"}
          aria-pressed={p.isPicked}
          onDoubleClick={stop}
          onClick={() => {
            if (!p.isPicked) p.onRate("used");
            p.onTogglePick();
          }}
        >
          {p.isPicked ? "✓" : ""}
        </button>
        <div className="result-actions" onDoubleClick={stop}>
          {caps.addToTimeline && host.addToTimeline && (
            <button
              type="button"
              className="icon-btn solid"
              disabled={busy !== null}
              title={ae ? "Add to comp" : "Insert into timeline"}
              onClick={() => {
                p.onRate("used");
                action("insert", async () => host.addToTimeline!(await editorFile(), range.in, range.out));
              }}
            >
              <InsertIcon />
            </button>
          )}
          {caps.openInSource && host.openInSource && (
            <button
              type="button"
              className="icon-btn solid"
              disabled={busy !== null}
              title={ae ? "Import into the project" : "Open in Source Monitor"}
              onClick={() => {
                p.onRate("used");
                action("open", async () => host.openInSource!(await editorFile(), range.in, range.out));
              }}
            >
              <WindowIcon />
            </button>
          )}
          {caps.dragOut && host.dragOut && (
            <button
              type="button"
              className="icon-btn solid drag-handle"
              title="Drag into your editor (or a folder) as a clip. You can also drag the picture"
              onPointerEnter={() => void p.prepareClip(hit).catch(() => undefined)}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                e.preventDefault();
                e.stopPropagation();
                startDrag();
              }}
              onDragStart={(e) => e.preventDefault()}
            >
              <ClipIcon />
            </button>
          )}
          {caps.reveal && host.reveal && (
            <button type="button" className="icon-btn solid" title={revealTitle(currentPlatform())} onClick={() => void p.run(() => host.reveal!(hit.path))}>
              <FolderIcon />
            </button>
          )}
          {hit.shot_id && hit.thumb && p.onSimilar && (
            <button type="button" className="icon-btn solid" title="Find similar shots" onClick={() => p.onSimilar!(hit)}>
              <SimilarIcon />
            </button>
          )}
        </div>
      </div>
      <div className="result-title ellipsis" title={hitName(hit)}>
        {hitName(hit)}
      </div>
      {text && <div className="result-text">{emphasised(text)}</div>}
      {p.canRate && (
        <div className="row verdicts" onDoubleClick={stop}>
          {(["right", "wrong"] as const).map((v) => {
            const title = v === "right" ? "Right result" : "Wrong result";
            const on = p.verdict === v;
            return (
              <button
                key={v}
                type="button"
                className={`verdict${on ? " on" : ""}`}
                aria-pressed={on}
                title={on ? `${title} (click again to undo)` : title}
                onClick={() => p.onRate(on ? "clear" : v)}
              >
                {v === "right" ? "✓" : "✗"}
              </button>
            );
          })}
        </div>
      )}
      {(hit.linked ?? []).map((l) => (
        <button
          key={`${l.asset_id}@${l.start_sec}`}
          type="button"
          className="link small camera-link"
          title={`Open camera clip ${l.path}`}
          disabled={busy !== null}
          onDoubleClick={stop}
          onClick={() =>
            action("open", async () => {
              if (!host.openInSource) throw new Error("This host can't open clips");
              await host.openInSource(l.path, Math.max(0, l.start_sec - 0.5), range.out + l.start_sec - hit.start_sec);
            })
          }
        >
          Camera: {baseName(l.path)} @ {formatTime(l.start_sec)}
        </button>
      ))}
    </div>
  );
}
