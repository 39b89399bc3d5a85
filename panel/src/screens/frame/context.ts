// What the frame hands every screen: the client, the host and the error handling.
import { createContext, useContext } from "react";
import type { AgentClient } from "../../api/client";
import type { HostAdapter } from "../../hosts/types";

export interface PanelContextValue {
  client: AgentClient;
  host: HostAdapter;
  /** Shows a failure in the error bar, or reconnects when the agent is gone or the token stale. */
  onError(error: unknown): void;
  /** Runs a user action: clears the error bar, hands any failure to onError. */
  run(action: () => Promise<unknown> | void): Promise<void>;
  /** Reloads libraries, jobs and the files-ready counts together. */
  refresh(): Promise<void>;
}

export const PanelContext = createContext<PanelContextValue | null>(null);

export function usePanel(): PanelContextValue {
  const value = useContext(PanelContext);
  if (!value) throw new Error("usePanel outside the panel frame");
  return value;
}
