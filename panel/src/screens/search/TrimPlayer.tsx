// The preview of one result with its clip range: it plays the range in a loop, and the bar and the
// I and O keys move where the clip starts and ends.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { PlayIcon, SpeakerIcon, StopIcon } from "../../components/icons";
import { usePanel } from "../frame/context";
import { clipTime, defaultRange, fractionOf, playerWindow, PREVIEW_LEAD, sameRange, setIn, setOut, timeAt, type Range, type ResultRecord } from "../../lib/ranges";

export const CANT_PLAY = "This panel can't play the preview. Use Open in Source Monitor.";

/** Keys typed into fields belong to the fields. */
export function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "TEXTAREA");
}

/** Downloads the preview of the window; aborted and released with the player. */
function usePreview(assetId: string, start: number, end: number | null) {
  const { client } = usePanel();
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    let made: string | null = null;
    client.previewUrl(assetId, start, end, controller.signal).then(
      (u) => {
        if (controller.signal.aborted) URL.revokeObjectURL(u);
        else {
          made = u;
          setUrl(u);
        }
      },
      (e: unknown) => {
        if (!controller.signal.aborted) setFailed((e as Error)?.message || "Preview failed");
      },
    );
    return () => {
      controller.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [client, assetId, start, end]);
  return { url, failed };
}

function Loading({ thumb, failed }: { thumb?: string | null; failed: string | null }) {
  return (
    <div className="player loading">
      {thumb && <img src={thumb} alt="" />}
      {failed ? <div className="player-error">{failed}</div> : <span className="spinner" aria-label="Loading preview" />}
    </div>
  );
}

export function TrimPlayer({ hit, range, onChange }: { hit: ResultRecord; range: Range; onChange(r: Range | null): void }) {
  const win = playerWindow(defaultRange(hit));
  const offset = Math.max(0, win.start + PREVIEW_LEAD - PREVIEW_LEAD);
  const { url, failed } = usePreview(hit.asset_id, win.start + PREVIEW_LEAD, win.end - PREVIEW_LEAD);
  const video = useRef<HTMLVideoElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const bar = useRef<HTMLDivElement | null>(null);
  const [head, setHead] = useState(range.in);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [cantPlay, setCantPlay] = useState(false);
  const [narrow, setNarrow] = useState(false);
  const live = useRef({ range, head, onChange });
  live.current = { range, head, onChange };

  const seek = (t: number) => {
    setHead(t);
    if (video.current) video.current.currentTime = Math.max(0, t - offset);
  };
  const play = async () => {
    const v = video.current;
    if (!v) return;
    const r = live.current.range;
    const now = offset + v.currentTime;
    if (now < r.in || now >= r.out - 0.05) seek(r.in);
    try {
      await v.play();
    } catch (e) {
      // Only a refusal to play with sound is retried muted: a play cut short by a pause stays stopped.
      if ((e as Error)?.name !== "NotAllowedError") return;
      v.muted = true;
      setMuted(true);
      try {
        await v.play();
      } catch {
        return;
      }
    }
  };
  const toggle = () => {
    if (video.current?.paused) void play();
    else video.current?.pause();
  };

  // The loop follows the playhead on animation frames while playing.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const step = () => {
      const v = video.current;
      if (v) {
        const r = live.current.range;
        const t = offset + v.currentTime;
        if (t >= r.out || v.ended) seek(r.in);
        else setHead(t);
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [playing, offset]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const { range: r, head: h, onChange: change } = live.current;
      const k = e.key.toLowerCase();
      if (e.key === " ") {
        e.preventDefault();
        toggle();
      } else if (k === "i") change(setIn(r, h, win));
      else if (k === "o") change(setOut(r, h, win));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setNarrow(el.clientWidth < 220));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const drag = (e: ReactPointerEvent<HTMLDivElement>, what: "head" | "in" | "out") => {
    if (e.button !== 0 || !bar.current) return;
    e.stopPropagation();
    const el = bar.current;
    el.setPointerCapture(e.pointerId);
    if (what !== "head") video.current?.pause();
    const at = (x: number) => {
      const rect = el.getBoundingClientRect();
      const t = timeAt((x - rect.left) / (rect.width || 1), win);
      if (what === "head") seek(t);
      else {
        const next = what === "in" ? setIn(live.current.range, t, win) : setOut(live.current.range, t, win);
        live.current.onChange(next);
        seek(what === "in" ? next.in : next.out);
      }
    };
    at(e.clientX);
    const move = (ev: PointerEvent) => at(ev.clientX);
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  };

  if (!url) return <Loading thumb={hit.thumb} failed={failed} />;
  const pct = (t: number) => `${fractionOf(t, win) * 100}%`;
  const changed = !sameRange(range, defaultRange(hit));
  return (
    <div className="player trim" ref={box} onDoubleClick={(e) => e.stopPropagation()}>
      {cantPlay ? (
        <div className="player-error">{CANT_PLAY}</div>
      ) : (
        <video
          ref={video}
          src={url}
          playsInline
          muted={muted}
          onClick={toggle}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onError={() => setCantPlay(true)}
          onLoadedMetadata={() => {
            seek(live.current.range.in);
            void play();
          }}
        />
      )}
      <div className="trim-bar" ref={bar} title="Drag to move through the clip; drag the edges to set where it starts and ends" onPointerDown={(e) => drag(e, "head")}>
        <div className="trim-range" style={{ left: pct(range.in), width: `calc(${pct(range.out)} - ${pct(range.in)})` }} />
        <div className="trim-handle" style={{ left: pct(range.in) }} title="Start of the clip (I)" onPointerDown={(e) => drag(e, "in")} />
        <div className="trim-handle" style={{ left: pct(range.out) }} title="End of the clip (O)" onPointerDown={(e) => drag(e, "out")} />
        <div className="trim-head" style={{ left: pct(head) }} />
      </div>
      <div className="row trim-controls">
        <button type="button" className="icon-btn" title={playing ? "Stop (Space)" : "Play (Space)"} onClick={toggle}>
          {playing ? <StopIcon /> : <PlayIcon />}
        </button>
        <button
          type="button"
          className="icon-btn"
          title={muted ? "Sound on" : "Sound off"}
          onClick={() => {
            if (video.current) video.current.muted = !muted;
            setMuted(!muted);
          }}
        >
          <SpeakerIcon muted={muted} />
        </button>
        <button type="button" title="Start the clip here (I)" onClick={() => onChange(setIn(range, head, win))}>
          {narrow ? "In" : "Set start"}
        </button>
        <button type="button" title="End the clip here (O)" onClick={() => onChange(setOut(range, head, win))}>
          {narrow ? "Out" : "Set end"}
        </button>
        <span className="small muted nowrap trim-times">
          {clipTime(range.in)} – {clipTime(range.out)} ({(range.out - range.in).toFixed(1)} s)
        </span>
        {changed && (
          <button type="button" className="link" title="Back to the found moment" onClick={() => onChange(null)}>
            Reset
          </button>
        )}
      </div>
    </div>
  );
}

/** Hosts without trimming: the moment itself, looping, with the video's own controls. */
export function PlainPlayer({ hit }: { hit: ResultRecord }) {
  const { url, failed } = usePreview(hit.asset_id, hit.start_sec, hit.end_sec ?? null);
  const [cantPlay, setCantPlay] = useState(false);
  if (!url) return <Loading thumb={hit.thumb} failed={failed} />;
  if (cantPlay) return <div className="player player-error">{CANT_PLAY}</div>;
  return (
    <div className="player" onDoubleClick={(e) => e.stopPropagation()}>
      <video
        src={url}
        controls
        loop
        playsInline
        onError={() => setCantPlay(true)}
        onLoadedMetadata={(e) => {
          const v = e.currentTarget;
          v.currentTime = Math.min(PREVIEW_LEAD, hit.start_sec);
          v.play().catch((err: Error) => {
            if (err?.name !== "NotAllowedError") return;
            v.muted = true;
            v.play().catch(() => undefined);
          });
        }}
      />
    </div>
  );
}
