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

/** A failure that means the agent is gone or restarted with a new token: the panel reconnects. */
export function reconnects(error: unknown): error is AgentError {
  return error instanceof AgentError && (error.status === 401 || error.unreachable);
}

export function handleFailure(error: unknown, sinks: FailureSinks): void {
  if (reconnects(error)) {
    if (error.unreachable) sinks.setLostNotice(error.message);
    if (!sinks.reconnecting.current) {
      sinks.reconnecting.current = true;
      sinks.reconnect();
    }
    return;
  }
  sinks.setError(messageOf(error));
}
