import type { ConnectionState } from "../../api/connect";

/**
 * What the error screen asks of the user before Retry. In Tavelin's own window the user has
 * Tavelin open already, and Retry starts the agent itself; in an editing program's panel (or a
 * browser page) Tavelin may not be running at all, and opening it starts the agent.
 */
export const retryHint = (ownWindow: boolean): string =>
  ownWindow ? "Click Retry to try again." : "Open Tavelin from the applications menu (its icon sits in the tray), then click Retry.";

/**
 * The one centred screen shown until the panel has an agent. `lost` is why the panel is
 * reconnecting ("Tavelin stopped. Starting it again…"), shown while it does.
 */
export function StatusScreen({
  state,
  lost,
  ownWindow,
  onRetry,
  onHelp,
  guidesAt,
}: {
  state: ConnectionState;
  lost: string | null;
  ownWindow: boolean;
  onRetry(): void;
  onHelp(): void;
  guidesAt: string | null;
}) {
  if (state.kind === "error") {
    return (
      <div className="panel center">
        <div className="error">{state.message}</div>
        <div className="muted small">
          {retryHint(ownWindow)}{" "}
          <button type="button" className="link" onClick={onHelp}>
            Help
          </button>
        </div>
        {guidesAt && <div className="muted small">The guides are at {guidesAt}</div>}
        <button type="button" className="primary" onClick={onRetry}>
          Retry
        </button>
      </div>
    );
  }
  return (
    <div className="panel center">
      {lost && <div>{lost}</div>}
      <div className="muted">
        {state.kind === "updating"
          ? state.message
          : state.kind === "starting"
            ? "Starting the Tavelin agent…"
            : "Connecting to agent…"}
      </div>
    </div>
  );
}
