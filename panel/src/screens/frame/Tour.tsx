// The short guided tour over the panel: five steps, each pointing at a part of the screen.
import { useEffect, useLayoutEffect, useState } from "react";
import { currentPlatform, dragEditors, type Platform } from "../../lib/platform";

export interface TourStep {
  target: string;
  title: string;
  text: string;
}

const USE_INSERT = "Double-click a result to preview it, then insert it into your timeline.";
// Only editors that run on this computer are named.
const dragText = (platform: Platform) =>
  `Double-click a result to preview it and set where it starts and ends. Then drag it by the handle at its top right into ${dragEditors(platform)} or any editor, or tick several and Export.`;

export function tourSteps(canDrag: boolean, platform: Platform = currentPlatform()): TourStep[] {
  return [
    {
      target: "nav.tabs",
      title: "Welcome to Tavelin",
      text: "Find any moment or line in your own footage by describing it. A quick look around (about 30 seconds).",
    },
    {
      target: 'nav.tabs .tab[data-tab="library"]',
      title: "1. Add your footage",
      text: "In Library, add a folder of videos or drag them in. Scanning runs on this PC, in the background; each file is searchable as soon as it's done.",
    },
    {
      target: ".search-box",
      title: "2. Describe what you need",
      text: 'A moment ("crying in the rain"), a line ("the one where she promises to protect everyone"), or @ and a character. Paste a screenshot to find that exact shot.',
    },
    {
      target: ".chips .segmented",
      title: "3. Dialogue or shots",
      text: "Dialogue finds what's said, Shots what's seen. Filters narrow it to a show, a file or high-action shots.",
    },
    { target: "nav.tabs .tab:first-child", title: "4. Use the result", text: canDrag ? dragText(platform) : USE_INSERT },
  ];
}

/** Where the spotlight and the card go for a target's rectangle (or none). */
export function tourLayout(rect: { top: number; left: number; width: number; height: number } | null, windowHeight: number) {
  if (!rect) return { spot: null, cardTop: 80 };
  return {
    spot: { top: rect.top - 4, left: rect.left - 4, width: rect.width + 8, height: rect.height + 8 },
    cardTop: Math.min(rect.top + rect.height + 8, windowHeight - 190),
  };
}

export function Tour({ canDrag, onDone }: { canDrag: boolean; onDone(): void }) {
  const steps = tourSteps(canDrag);
  const [at, setAt] = useState(0);
  const [rect, setRect] = useState<DOMRect | null>(null);
  const step = steps[at];

  useLayoutEffect(() => {
    setRect(document.querySelector(step.target)?.getBoundingClientRect() ?? null);
  }, [step.target]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onDone();
      else if (e.key === "ArrowRight") setAt((n) => Math.min(n + 1, steps.length - 1));
      else if (e.key === "ArrowLeft") setAt((n) => Math.max(n - 1, 0));
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onDone, steps.length]);

  const { spot, cardTop } = tourLayout(rect, window.innerHeight);
  const last = at === steps.length - 1;
  return (
    <div className="tour" role="dialog" aria-modal="true" aria-labelledby="tour-title">
      {spot && <div className="tour-spot" style={spot} />}
      <div className="tour-card" style={{ top: cardTop }}>
        <div className="row">
          <b id="tour-title" className="grow">
            {step.title}
          </b>
          <span className="small muted">
            {at + 1}/{steps.length}
          </span>
        </div>
        <p>{step.text}</p>
        <div className="row">
          <button type="button" className="link grow" onClick={onDone}>
            Skip
          </button>
          {at > 0 && (
            <button type="button" onClick={() => setAt(at - 1)}>
              Back
            </button>
          )}
          <button type="button" className="primary" onClick={() => (last ? onDone() : setAt(at + 1))}>
            {last ? "Done" : "Next"}
          </button>
        </div>
      </div>
    </div>
  );
}
