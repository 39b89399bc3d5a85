import { describe, expect, it } from "vitest";
import { AgentClient } from "../../src/api/client";
import { connectToAgent, startingText, tryConnect, type Attempt, type ConnectionState } from "../../src/api/connect";
import { AgentError } from "../../src/api/errors";
import { handleFailure } from "../../src/api/failures";
import type { HostAdapter } from "../../src/hosts/types";

const client = new AgentClient({ baseUrl: "http://127.0.0.1:1", token: "t" });
const good = (over: Partial<Attempt> = {}): Attempt => ({
  client,
  version: "0.5.0",
  apiVersion: 25,
  storageMissing: null,
  indexDamaged: null,
  notices: [],
  ...over,
});
const gone = () => new AgentError("Tavelin stopped. Starting it again…", { unreachable: true });

/**
 * Runs the routine with attempts that fail until attempt number `upAt` (1-based; 0 = never),
 * recording the states, the sleeps and whether the host was asked to start the agent.
 */
async function run(opts: {
  restarting?: boolean;
  upAt: number;
  start?: boolean | "throw" | "absent";
  failure?: () => unknown;
  result?: Attempt;
}) {
  const states: ConnectionState["kind"][] = [];
  const messages: string[] = [];
  const notices: string[] = [];
  let sleeps = 0;
  let attempts = 0;
  let startCalls = 0;
  let cleared = 0;
  const host: HostAdapter = {
    id: "desktop",
    label: "Desktop",
    capabilities: {},
    getAgentConnection: async () => ({ baseUrl: "", token: null }),
  };
  if (opts.start !== "absent") {
    host.startAgent = async () => {
      startCalls += 1;
      if (opts.start === "throw") throw "environment variable not found";
      return opts.start === true;
    };
  }
  await connectToAgent(
    {
      host,
      setState: (s) => {
        states.push(s.kind);
        if (s.kind === "error") messages.push(s.message);
      },
      setNotice: (t) => notices.push(t),
      clearReconnecting: () => {
        cleared += 1;
      },
      sleep: async (ms) => {
        expect(ms).toBe(750);
        sleeps += 1;
      },
      attempt: async () => {
        attempts += 1;
        if (opts.upAt > 0 && attempts >= opts.upAt) return opts.result ?? good();
        throw (opts.failure ?? gone)();
      },
    },
    opts.restarting ?? false,
  );
  return { states, messages, notices, sleeps, attempts, startCalls, cleared };
}

describe("connection retry schedule", () => {
  it.each([
    // name, options, attempts, sleeps, start calls, states, error message
    ["first attempt answers", { upAt: 1 }, 1, 0, 0, ["connecting", "ready"], []],
    ["nothing answers, nothing to start", { upAt: 0, start: false }, 1, 0, 1, ["connecting", "error"],
      ["Can't reach the Tavelin agent. Is it running?"]],
    ["browser host cannot start an agent", { upAt: 0, start: "absent" }, 1, 0, 0, ["connecting", "error"],
      ["Can't reach the Tavelin agent. Is it running?"]],
    ["started agent up after 20 s (27 waits)", { upAt: 28, start: true }, 28, 27, 1, ["connecting", "starting", "ready"], []],
    ["started agent never answers: 40 waiting attempts", { upAt: 0, start: true }, 41, 40, 1, ["connecting", "starting", "error"],
      ["Can't reach the Tavelin agent. Is it running?"]],
    ["restart back within 45 s is found without starting", { restarting: true, upAt: 50, start: true }, 50, 49, 0, ["starting", "ready"], []],
    ["restart not back: 60 tries, then the host starts one", { restarting: true, upAt: 70, start: true }, 70, 69, 1,
      ["starting", "starting", "ready"], []],
    ["restart never back and nothing to start", { restarting: true, upAt: 0, start: false }, 61, 60, 1, ["starting", "error"],
      ["Can't reach the Tavelin agent. Is it running?"]],
    ["startAgent fails: its text is the error, no waiting", { upAt: 0, start: "throw" as const }, 1, 0, 1, ["connecting", "error"],
      ["environment variable not found"]],
    ["a thrown text from the host is shown as it is", { upAt: 0, start: false, failure: () => "No such file or directory (os error 2)" }, 1, 0, 1,
      ["connecting", "error"], ["No such file or directory (os error 2)"]],
    ["an error status keeps its message", { upAt: 0, start: false, failure: () => new AgentError("Tavelin couldn't do that (error 403).", { status: 403 }) },
      1, 0, 1, ["connecting", "error"], ["Tavelin couldn't do that (error 403)."]],
  ])("%s", async (_name, opts, attempts, sleeps, startCalls, states, messages) => {
    const r = await run(opts as Parameters<typeof run>[0]);
    expect({ attempts: r.attempts, sleeps: r.sleeps, startCalls: r.startCalls, states: r.states, messages: r.messages }).toEqual({
      attempts,
      sleeps,
      startCalls,
      states,
      messages,
    });
    expect(r.cleared).toBe(1);
  });

  it.each([
    [24, "error"],
    [25, "ready"],
    [26, "ready"],
  ])("api_version %s → %s", async (apiVersion, kind) => {
    const r = await run({ upAt: 1, result: good({ apiVersion, version: "0.4.1" }) });
    expect(r.states.at(-1)).toBe(kind);
    if (kind === "error") expect(r.messages).toEqual(["The Tavelin agent (0.4.1) is out of date for this panel. Please update it."]);
  });

  it.each([
    [{ storageMissing: "/media/usb/Tavelin" },
      "Your library is on /media/usb/Tavelin, which isn't connected. Connect the drive and Tavelin picks it up again by itself."],
    [{ indexDamaged: "database disk image is malformed" }, "Your index looks damaged. Settings → Storage → Backups has copies you can restore."],
    [{ storageMissing: "/m", indexDamaged: "x" }, "Your library is on /m, which isn't connected. Connect the drive and Tavelin picks it up again by itself."],
    // The agent's own sentences about what it set aside, or an index it could not open, say more
    // than the panel's general one.
    [{ notices: ["/d/agent.lock was a FIFO, not a file the agent can use; it is set aside as agent.lock.refused."] },
      "/d/agent.lock was a FIFO, not a file the agent can use; it is set aside as agent.lock.refused."],
    [{ indexDamaged: "The index /s/index.db is a FIFO.", notices: ["The index /s/index.db is a FIFO.", "Second."] },
      "The index /s/index.db is a FIFO. Second."],
    [{ storageMissing: "/m", notices: ["Set aside."] }, "Your library is on /m, which isn't connected. Connect the drive and Tavelin picks it up again by itself."],
  ])("ready with a notice %#", async (over, notice) => {
    const r = await run({ upAt: 1, result: good(over) });
    expect(r.states.at(-1)).toBe("ready");
    expect(r.notices).toEqual([notice]);
  });
});

describe("an agent updating its index", () => {
  it.each([
    [{ state: "updating_index", percent: 0 }, "Updating your index (0 %)…"],
    [{ state: "updating_index", percent: 42 }, "Updating your index (42 %)…"],
    [{ state: "updating_index", percent: 99.6 }, "Updating your index (100 %)…"],
    [{ state: "updating_index", percent: 140 }, "Updating your index (100 %)…"],
    [{ state: "starting", percent: 0 }, "Starting the Tavelin agent…"],
  ])("%j reads %s", (s, want) => {
    expect(startingText(s)).toEqual(want);
  });

  it.each([
    // name, restarting, answers before it is ready, host can start agents
    ["found updating at the first attempt", false, 70, true],
    ["found updating after a restart", true, 3, true],
  ])("%s: waits as long as it says so, shows and tells the tray the progress, never starts another", async (_n, restarting, updating, canStart) => {
    const states: string[] = [];
    const tray: string[] = [];
    let attempts = 0;
    let startCalls = 0;
    const host: HostAdapter = {
      id: "desktop",
      label: "Desktop",
      capabilities: {},
      getAgentConnection: async () => ({ baseUrl: "", token: null }),
      status: async (text) => {
        tray.push(text);
      },
    };
    if (canStart)
      host.startAgent = async () => {
        startCalls += 1;
        return true;
      };
    await connectToAgent(
      {
        host,
        setState: (s) => states.push(s.kind === "updating" ? s.message : s.kind),
        setNotice: () => undefined,
        clearReconnecting: () => undefined,
        sleep: async () => undefined,
        attempt: async () => {
          attempts += 1;
          if (attempts <= updating) return good({ startingUp: { state: "updating_index", percent: attempts } });
          return good();
        },
      },
      restarting,
    );
    expect(attempts).toBe(updating + 1);
    expect(startCalls).toBe(0);
    const shown = Array.from({ length: updating }, (_, i) => `Updating your index (${i + 1} %)…`);
    expect(states).toEqual([restarting ? "starting" : "connecting", ...shown, "ready"]);
    expect(tray).toEqual(shown);
  });

  it("an agent that stops answering mid-update is started again by the usual schedule", async () => {
    const states: string[] = [];
    let attempts = 0;
    let startCalls = 0;
    const host: HostAdapter = {
      id: "desktop",
      label: "Desktop",
      capabilities: {},
      getAgentConnection: async () => ({ baseUrl: "", token: null }),
      startAgent: async () => {
        startCalls += 1;
        return true;
      },
    };
    await connectToAgent(
      {
        host,
        setState: (s) => states.push(s.kind),
        setNotice: () => undefined,
        clearReconnecting: () => undefined,
        sleep: async () => undefined,
        attempt: async () => {
          attempts += 1;
          if (attempts <= 2) return good({ startingUp: { state: "updating_index", percent: 10 } });
          if (attempts <= 4) throw gone();
          return good();
        },
      },
      false,
    );
    expect(startCalls).toBe(1);
    expect(states).toEqual(["connecting", "updating", "updating", "starting", "ready"]);
  });

  it("tryConnect reads the start-up from /health", async () => {
    const h: HostAdapter = { id: "desktop", label: "Desktop", capabilities: {}, getAgentConnection: async () => ({ baseUrl: "http://127.0.0.1:5", token: "tok" }) };
    const f = async () =>
      new Response(JSON.stringify({ status: "starting", version: "0.5.0", api_version: 30, state: "updating_index", percent: 37 }), { status: 200 });
    const r = await tryConnect(h, f);
    expect(r.startingUp).toEqual({ state: "updating_index", percent: 37 });
    const ok = async () => new Response(JSON.stringify({ status: "ok", version: "0.5.0", api_version: 30 }), { status: 200 });
    expect((await tryConnect(h, ok)).startingUp).toBeNull();
  });
});

describe("tryConnect", () => {
  const host = (fetchAnswer: unknown): [HostAdapter, (i: string, init?: RequestInit) => Promise<Response>] => [
    { id: "desktop", label: "Desktop", capabilities: {}, getAgentConnection: async () => ({ baseUrl: "http://127.0.0.1:5", token: "tok" }) },
    async () => new Response(JSON.stringify(fetchAnswer), { status: 200 }),
  ];
  it.each([
    [{ version: "0.5.0" }, 1, null, null],
    [{ version: "0.5.0", api_version: 25, storage_missing: "/x", index_damaged: null }, 25, "/x", null],
    [{ version: "0.5.0", api_version: 30, storage_missing: null, index_damaged: "bad" }, 30, null, "bad"],
    [{ version: "0.5.0", api_version: 30, notices: ["One.", "", 3, "Two."] }, 30, null, null, ["One.", "Two."]],
    [{ version: "0.5.0", api_version: 30, notices: true }, 30, null, null, []],
  ])("%j", async (health, apiVersion, storageMissing, indexDamaged, notices: unknown = []) => {
    const [h, f] = host(health);
    const r = await tryConnect(h, f);
    expect([r.apiVersion, r.storageMissing, r.indexDamaged, r.client.conn.token]).toEqual([apiVersion, storageMissing, indexDamaged, "tok"]);
    expect(r.notices).toEqual(notices);
  });
  it("a discovery file that is not JSON fails the attempt with the parser's message", async () => {
    const { parseAgentFile } = await import("../../src/hosts/types");
    const h: HostAdapter = { id: "desktop", label: "Desktop", capabilities: {}, getAgentConnection: async () => parseAgentFile("{nope") };
    await expect(tryConnect(h)).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe("failures: reconnect or error bar", () => {
  function sinks() {
    const log: string[] = [];
    const s = {
      setLostNotice: (t: string) => log.push(`notice: ${t}`),
      setError: (t: string) => log.push(`error: ${t}`),
      reconnect: () => log.push("reconnect"),
      reconnecting: { current: false },
    };
    return { s, log };
  }
  it.each([
    ["401", [new AgentError("invalid token", { status: 401 })], ["reconnect"]],
    ["two 401s at once start one routine", [new AgentError("a", { status: 401 }), new AgentError("b", { status: 401 })], ["reconnect"]],
    ["unreachable: notice, then reconnect", [new AgentError("Tavelin stopped. Starting it again…", { unreachable: true })],
      ["notice: Tavelin stopped. Starting it again…", "reconnect"]],
    ["a poll and a search failing together", [new AgentError("x", { unreachable: true }), new AgentError("y", { status: 401 })],
      ["notice: x", "reconnect"]],
    ["other statuses go to the error bar", [new AgentError("Tavelin couldn't do that (error 403).", { status: 403 })],
      ["error: Tavelin couldn't do that (error 403)."]],
    ["a thrown text is shown as it is", ["Command plugin:updater|check not allowed by ACL"], ["error: Command plugin:updater|check not allowed by ACL"]],
    ["a plain error", [new Error("The desktop app has no timeline: drag the clip out instead")],
      ["error: The desktop app has no timeline: drag the clip out instead"]],
  ])("%s", (_n, errors, want) => {
    const { s, log } = sinks();
    for (const e of errors) handleFailure(e, s);
    expect(log).toEqual(want);
  });
  it("after the routine clears the flag, the next failure reconnects again", () => {
    const { s, log } = sinks();
    handleFailure(new AgentError("a", { status: 401 }), s);
    s.reconnecting.current = false;
    handleFailure(new AgentError("b", { status: 401 }), s);
    expect(log).toEqual(["reconnect", "reconnect"]);
  });
});
