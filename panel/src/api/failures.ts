// Where a failure goes: a lost agent or a stale token starts one automatic reconnect (a lost
// agent also says so, on the status screen while the panel reconnects, until it answers again);
// anything else goes to the error bar.
import { AgentError, messageOf } from "./errors";

export interface FailureSinks {
  /** Says that the agent stopped answering, until it answers again. */
  setLostNotice(text: string): void;
  setError(text: string): void;
  /** Starts the connection routine; called only while no reconnect is under way. */
  reconnect(): void;
  /** The reconnecting flag; the routine clears it when it ends ready or with no agent. */
  reconnecting: { current: boolean };
}

export function handleFailure(error: unknown, sinks: FailureSinks): void {
  if (error instanceof AgentError && (error.status === 401 || error.unreachable)) {
    if (error.unreachable) sinks.setLostNotice(error.message);
    if (!sinks.reconnecting.current) {
      sinks.reconnecting.current = true;
      sinks.reconnect();
    }
    return;
  }
  sinks.setError(messageOf(error));
}
