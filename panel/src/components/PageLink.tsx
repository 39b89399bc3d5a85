// A page of the maker's site, opened in the user's browser through the agent; plain text when
// the agent has no address for it. A failed opening does nothing visible.
import type { AgentClient } from "../api/client";

export function PageLink({ client, url, children }: { client: AgentClient | null; url: string | null; children: string }) {
  if (!url) return <>{children}</>;
  return (
    <button
      type="button"
      className="link"
      onClick={() => {
        client?.openPage(url).catch(() => undefined);
      }}
    >
      {children}
    </button>
  );
}
