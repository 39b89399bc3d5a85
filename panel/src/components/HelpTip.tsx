// A small "What's this?" note behind a "?" button. A topic with a how-to video adds a
// "Watch how" link when the caller can open it.
import { useState } from "react";
import { VIDEO_PAGES, type VideoTopic } from "../lib/brand";

export function HelpTip({ text, topic, onOpen }: { text: string; topic?: VideoTopic; onOpen?: (url: string) => void }) {
  const [open, setOpen] = useState(false);
  const video = topic ? VIDEO_PAGES[topic] : "";
  return (
    <span className="help-tip">
      <button type="button" className="help-q" aria-label="What's this?" aria-expanded={open} onClick={() => setOpen(!open)}>
        ?
      </button>
      {open && (
        <span className="help-pop" role="note">
          {text}
          {video && onOpen && (
            <button type="button" className="link" onClick={() => onOpen(video)}>
              {" Watch how"}
            </button>
          )}
        </span>
      )}
    </span>
  );
}
