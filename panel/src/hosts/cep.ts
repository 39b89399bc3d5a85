// The extension panel inside Premiere Pro or After Effects on Adobe CEP. The page holds the
// CEP bridge (`window.__adobe_cep__`), the CEP file-system helpers (`window.cep.fs`) and, with
// Node.js enabled, a module loader (`window.require`). The extension's ExtendScript side offers
// the rk* functions called below; each answers text and reports a failure as "ERROR:" + message.
import type { AgentConnection } from "../api/client";
import { APP_FOLDER } from "../lib/brand";
import type { HostAdapter, SelectedAudio, SelectedAudioClip } from "./types";
import { MEDIA_EXTENSIONS, parseAgentFile } from "./types";

export interface CepBridge {
  evalScript(script: string, callback: (result: string) => void): void;
  getHostEnvironment(): string;
  registerKeyEventsInterest?(json: string): void;
}

export interface CepFs {
  showOpenDialogEx(multiple: boolean, folders: boolean, title: string, initialPath?: string, types?: string[]): {
    err: number;
    data: string[];
  };
}

export interface CepPage {
  bridge?: CepBridge;
  fs?: CepFs;
  require?: (name: string) => unknown;
  platform: string;
  openURLInDefaultBrowser?: (url: string) => void;
}

interface NodeFs {
  readFileSync(path: string, encoding: string): string;
  existsSync(path: string): boolean;
}
interface NodeOs {
  homedir(): string;
}
interface NodeProcess {
  platform: string;
  env: Record<string, string | undefined>;
}
interface NodeChild {
  spawn(command: string, args: string[], options: Record<string, unknown>): { unref(): void };
}

/** The default data folder of the agent on each platform (RK_DATA_DIR is not looked for). */
export function dataFolderPath(platform: string, home: string, localAppData?: string | null): string {
  if (platform === "win32") return `${localAppData || `${home}\\AppData\\Local`}\\${APP_FOLDER}`;
  if (platform === "darwin") return `${home}/Library/Application Support/${APP_FOLDER}`;
  return `${home}/.local/share/${APP_FOLDER}`;
}

export function agentFilePath(platform: string, home: string, localAppData?: string | null): string {
  return `${dataFolderPath(platform, home, localAppData)}${platform === "win32" ? "\\" : "/"}agent.json`;
}

export function launchFilePath(platform: string, home: string, localAppData?: string | null): string {
  return `${dataFolderPath(platform, home, localAppData)}${platform === "win32" ? "\\" : "/"}launch.json`;
}

/** rkSelectedAudio's answer: the project folder, then one tab-separated line per clip. */
export function parseSelectedAudio(text: string): SelectedAudio {
  const lines = text.split(/\r?\n/);
  const projectFolder = (lines[0] ?? "").trim();
  const clips: SelectedAudioClip[] = [];
  for (const line of lines.slice(1)) {
    if (line.trim() === "") continue;
    const [path = "", inS, outS, startS, trackS, speedS, name = ""] = line.split("\t");
    const speed = Number(speedS);
    clips.push({
      path,
      inSec: Number(inS),
      outSec: Number(outS),
      startSec: Number(startS),
      track: Number(trackS),
      speed: speedS === undefined || speedS.trim() === "" || !Number.isFinite(speed) || speed === 0 ? 1 : speed,
      name,
    });
  }
  return { projectFolder, clips };
}

export function defaultCepPage(): CepPage {
  const w = window as unknown as {
    __adobe_cep__?: CepBridge;
    cep?: { fs?: CepFs; util?: { openURLInDefaultBrowser?: (u: string) => void } };
    require?: (n: string) => unknown;
    cep_node?: { require?: (n: string) => unknown };
  };
  return {
    bridge: w.__adobe_cep__,
    fs: w.cep?.fs,
    require: w.require ?? w.cep_node?.require,
    platform: navigator.platform,
    openURLInDefaultBrowser: w.cep?.util?.openURLInDefaultBrowser,
  };
}

export function cepHost(page: CepPage = defaultCepPage()): HostAdapter {
  let appName: string;
  try {
    appName = String((JSON.parse(page.bridge?.getHostEnvironment() ?? "{}") as { appName?: unknown }).appName ?? "");
  } catch {
    appName = "";
  }
  const premiere = appName === "PPRO";
  try {
    const codes = page.platform.startsWith("Mac") ? [53, 123, 124, 125, 126] : [27, 37, 38, 39, 40];
    page.bridge?.registerKeyEventsInterest?.(JSON.stringify(codes.map((keyCode) => ({ keyCode }))));
  } catch {
    // the program keeps handling those keys
  }

  const callHostScript = (name: string, args: unknown[] = []): Promise<string> => {
    const bridge = page.bridge;
    if (!bridge) return Promise.reject(new Error("Not running inside CEP"));
    const call = `${name}(${args.map((a) => JSON.stringify(a)).join(",")})`;
    return new Promise((resolve, reject) => {
      bridge.evalScript(call, (result) => {
        if (result === "EvalScript error.") reject(new Error(`ExtendScript failed: ${name}`));
        else if (result.startsWith("ERROR:")) reject(new Error(result.slice(6).trim()));
        else resolve(result);
      });
    });
  };
  const requireModule = <T>(name: string): T => {
    if (!page.require) throw new Error("Node.js is not enabled for this CEP panel (--enable-nodejs)");
    return page.require(name) as T;
  };
  const paths = () => {
    const os = requireModule<NodeOs>("os");
    const proc = requireModule<NodeProcess>("process");
    return { platform: proc.platform, home: os.homedir(), local: proc.env.LOCALAPPDATA };
  };

  const host: HostAdapter = {
    id: premiere ? "premiere" : "aftereffects",
    label: premiere ? "Premiere Pro" : "After Effects",
    capabilities: premiere
      ? { openInSource: true, addToTimeline: true, pickFolder: true, pickFiles: true, importSequence: true, isolateVocals: true }
      : { openInSource: true, addToTimeline: true, pickFolder: true, pickFiles: true, importSequence: false, isolateVocals: false },
    getAgentConnection(): Promise<AgentConnection> {
      return (async () => {
        const fs = requireModule<NodeFs>("fs");
        const p = paths();
        return parseAgentFile(fs.readFileSync(agentFilePath(p.platform, p.home, p.local), "utf8"));
      })();
    },
    async startAgent() {
      const fs = requireModule<NodeFs>("fs");
      const p = paths();
      let launch: { command?: unknown; args?: unknown };
      try {
        launch = JSON.parse(fs.readFileSync(launchFilePath(p.platform, p.home, p.local), "utf8")) as typeof launch;
      } catch {
        return false;
      }
      if (typeof launch.command !== "string" || !fs.existsSync(launch.command)) return false;
      const args = Array.isArray(launch.args) ? launch.args.map(String) : [];
      const child = requireModule<NodeChild>("child_process").spawn(launch.command, args, {
        detached: true,
        stdio: "ignore",
        windowsHide: true,
      });
      child.unref();
      return true;
    },
    async pickFolder(title?: string) {
      const answer = page.fs?.showOpenDialogEx(false, true, title ?? "Choose a footage folder");
      return answer && answer.err === 0 && answer.data.length > 0 ? answer.data[0] : null;
    },
    async pickFiles() {
      const text = await callHostScript("rkPickFiles", [MEDIA_EXTENSIONS]);
      return text.split(/\r?\n/).filter((l) => l !== "");
    },
    async openInSource(path, inSec, outSec) {
      await callHostScript("rkOpenInSource", [path, inSec, outSec]);
    },
    async addToTimeline(path, inSec, outSec) {
      await callHostScript("rkAddToTimeline", [path, inSec, outSec]);
    },
    openExternal: page.openURLInDefaultBrowser,
  };
  if (premiere) {
    host.importSequence = async (path) => {
      await callHostScript("rkImportSequence", [path]);
    };
    host.selectedAudio = async () => parseSelectedAudio(await callHostScript("rkSelectedAudio"));
    host.placeAudio = async (path, startSec, track, name) => Number(await callHostScript("rkPlaceAudio", [path, startSec, track, name]));
  }
  return host;
}
