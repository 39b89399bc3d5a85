// The panel's one connection routine: find the agent through the host, check that it speaks a
// recent enough API, and hand back a client bound to its current token. It runs when the panel
// opens, on "Retry", after a restart the panel asked for, and when a call shows the agent gone
// or the token stale. Attempts run one after another, never in parallel.
import type { HostAdapter } from "../hosts/types";
import { AgentClient, type FetchLike } from "./client";
import { AgentError, CANT_REACH, messageOf } from "./errors";

export const MIN_API_VERSION = 25;
export const ATTEMPT_GAP_MS = 750;
export const RESTART_ATTEMPTS = 60;
export const STARTED_ATTEMPTS = 40;

/** What an agent still in its start-up says about it on /health (its `status` is "starting"). */
export interface StartingUp {
  /** "updating_index" while it backs up and updates an index of an earlier version. */
  state: string;
  percent: number;
}

export interface Attempt {
  client: AgentClient;
  version: string;
  apiVersion: number;
  storageMissing: string | null;
  indexDamaged: string | null;
  /** What the agent set aside or could not use of its files, in its own sentences. */
  notices: string[];
  /** Set while the agent answers but is not ready yet. */
  startingUp?: StartingUp | null;
}

export type ConnectionState =
  | { kind: "connecting" }
  | { kind: "starting" }
  | { kind: "updating"; message: string }
  | { kind: "error"; message: string }
  | { kind: "ready"; client: AgentClient; version: string };

/** The line the status screen and the tray show while the agent gets ready. */
export function startingText(s: StartingUp): string {
  if (s.state === "updating_index") return `Updating your index (${Math.max(0, Math.min(100, Math.round(s.percent)))} %)…`;
  return "Starting the Tavelin agent…";
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((t): t is string => typeof t === "string" && t !== "") : []);

/** One attempt: the host's connection, a new client, GET /health. */
export async function tryConnect(host: HostAdapter, fetcher?: FetchLike): Promise<Attempt> {
  const conn = await host.getAgentConnection();
  const client = new AgentClient(conn, fetcher);
  const health = await client.health();
  return {
    client,
    version: String(health.version),
    apiVersion: typeof health.api_version === "number" ? health.api_version : 1,
    storageMissing: text(health.storage_missing),
    indexDamaged: text(health.index_damaged),
    notices: texts(health.notices),
    startingUp:
      health.status === "starting"
        ? { state: String(health.state ?? "starting"), percent: typeof health.percent === "number" ? health.percent : 0 }
        : null,
  };
}

export interface ConnectDeps {
  host: HostAdapter;
  setState(state: ConnectionState): void;
  setNotice(text: string): void;
  /** Called whenever the routine ends with the panel ready or with no agent found. */
  clearReconnecting(): void;
  sleep?(ms: number): Promise<void>;
  attempt?(host: HostAdapter): Promise<Attempt>;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function connectToAgent(deps: ConnectDeps, restarting: boolean): Promise<void> {
  const sleep = deps.sleep ?? defaultSleep;
  const attempt = deps.attempt ?? ((h: HostAdapter) => tryConnect(h));
  deps.setState(restarting ? { kind: "starting" } : { kind: "connecting" });

  let result: Attempt | null = null;
  let lastError: unknown = null;
  // The last attempt found the agent answering but still in its start-up (an index update can
  // take a minute): it is waited for, however long, as long as it keeps answering so.
  let startingUp = false;
  const once = async () => {
    try {
      const got = await attempt(deps.host);
      if (got.startingUp) {
        startingUp = true;
        const message = startingText(got.startingUp);
        if (got.startingUp.state === "updating_index") deps.setState({ kind: "updating", message });
        else deps.setState({ kind: "starting" });
        deps.host.status?.(message, null).catch(() => undefined);
        return;
      }
      startingUp = false;
      result = got;
    } catch (e) {
      startingUp = false;
      lastError = e;
    }
  };
  const whileStartingUp = async () => {
    while (!result && startingUp) {
      await sleep(ATTEMPT_GAP_MS);
      await once();
    }
  };

  await once();
  await whileStartingUp();
  if (restarting) {
    for (let i = 0; i < RESTART_ATTEMPTS && !result; i++) {
      await sleep(ATTEMPT_GAP_MS);
      await once();
    }
    await whileStartingUp();
  }
  if (!result && deps.host.startAgent) {
    let started = false;
    try {
      started = await deps.host.startAgent();
    } catch (e) {
      lastError = e;
    }
    if (started) {
      deps.setState({ kind: "starting" });
      for (let i = 0; i < STARTED_ATTEMPTS && !result; i++) {
        await sleep(ATTEMPT_GAP_MS);
        await once();
      }
      await whileStartingUp();
    }
  }
  const got = result as Attempt | null;
  if (!got) {
    deps.clearReconnecting();
    const message = lastError instanceof AgentError && lastError.unreachable ? CANT_REACH : messageOf(lastError);
    deps.setState({ kind: "error", message });
    return;
  }
  if (got.apiVersion < MIN_API_VERSION) {
    deps.setState({
      kind: "error",
      message: `The Tavelin agent (${got.version}) is out of date for this panel. Please update it.`,
    });
    return;
  }
  deps.setState({ kind: "ready", client: got.client, version: got.version });
  deps.clearReconnecting();
  if (got.storageMissing) {
    deps.setNotice(
      `Your library is on ${got.storageMissing}, which isn't connected. Connect the drive and Tavelin picks it up again by itself.`,
    );
  } else if (got.notices.length > 0) {
    // The agent's own sentences say what it set aside or left unused and what to do.
    deps.setNotice(got.notices.join(" "));
  } else if (got.indexDamaged) {
    deps.setNotice("Your index looks damaged. Settings → Storage → Backups has copies you can restore.");
  }
}
