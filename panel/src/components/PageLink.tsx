// A page to read: the maker's site, opened in the user's browser through the agent, or, when no
// site is set, the agent's own copy of it, shown here over the panel. Plain text when there is
// no address. A failed opening does nothing visible.
import { useState } from "react";
import { createPortal } from "react-dom";
import { isAgentPage, type AgentClient } from "../api/client";

export function PageLink({ client, url, children }: { client: AgentClient | null; url: string | null; children: string }) {
  const [text, setText] = useState<string | null>(null);
  if (!url) return <>{children}</>;
  const open = () => {
    if (!client) return;
    if (isAgentPage(url)) {
      client.readPage(url).then(setText, () => undefined);
    } else {
      client.openPage(url).catch(() => undefined);
    }
  };
  return (
    <>
      <button type="button" className="link" onClick={open}>
        {children}
      </button>
      {/* Over everything, outside the link's own box (the terms' check-box label holds it). */}
      {text !== null && createPortal(<PageReader title={children} text={text} onClose={() => setText(null)} />, document.body)}
    </>
  );
}

function PageReader({ title, text, onClose }: { title: string; text: string; onClose(): void }) {
  return (
    <div
      className="page-reader"
      role="dialog"
      aria-modal="true"
      aria-label={title}
      onKeyDown={(e) => {
        if (e.key === "Escape") onClose();
      }}
    >
      <div className="page-reader-box">
        <pre className="page-reader-text">{text}</pre>
        <div className="row">
          <span className="grow" />
          <button type="button" className="primary" autoFocus onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
