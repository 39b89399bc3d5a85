// The development page in an ordinary browser. The development and preview servers (see
// vite.config.ts) answer "/__reelkit/agent.json" with the agent's discovery file read afresh,
// so the page finds the agent's address and current token like the desktop shell does; the
// token check stays on. There is no way to start an agent from here.
import type { HostAdapter } from "./types";
import { parseAgentFile } from "./types";

export const AGENT_FILE_PATH = "/__reelkit/agent.json";

export function browserHost(fetcher: typeof fetch = (i, init) => fetch(i, init)): HostAdapter {
  const mock = (method: string, args: unknown) => {
    console.info(`[mock host] ${method}`, args);
    return Promise.resolve();
  };
  return {
    id: "browser",
    label: "Browser (dev)",
    // A browser page has no timeline: offering "Insert into timeline" would make an editor copy
    // beside the footage and put it nowhere, so the action is not offered here.
    capabilities: {
      openInSource: true,
      addToTimeline: false,
      pickFolder: true,
      pickFiles: true,
      importSequence: true,
      dragOut: false,
      trim: true,
      sendToResolve: true,
      reveal: false,
    },
    async getAgentConnection() {
      const answer = await fetcher(AGENT_FILE_PATH, { cache: "no-store" });
      const text = await answer.text();
      if (!answer.ok) throw new Error(text || `No agent.json (error ${answer.status})`);
      return parseAgentFile(text);
    },
    pickFolder(title?: string) {
      return Promise.resolve(window.prompt(title ?? "Folder path to index:"));
    },
    pickFiles() {
      const text = window.prompt("Video/audio file paths to index (separate with ;):");
      if (text == null) return Promise.resolve([]);
      return Promise.resolve(text.split(";").map((p) => p.trim()).filter((p) => p !== ""));
    },
    openInSource(path, inSec, outSec) {
      return mock("openInSource", { path, inSec, outSec });
    },
    importSequence(path) {
      return mock("importSequence", { path });
    },
  };
}
