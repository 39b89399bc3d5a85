import type { ConnectionState } from "../../api/connect";

/** The one centred screen shown until the panel has an agent. */
export function StatusScreen({
  state,
  onRetry,
  onHelp,
  guidesAt,
}: {
  state: ConnectionState;
  onRetry(): void;
  onHelp(): void;
  guidesAt: string | null;
}) {
  if (state.kind === "error") {
    return (
      <div className="panel center">
        <div className="error">{state.message}</div>
        <div className="muted small">
          Open Tavelin from the applications menu (its icon sits in the tray), then click Retry.{" "}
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
