// The desktop shell's host. The shell puts one object in the page, `window.__RK_SHELL__`, whose
// `invoke(command, args)` runs a shell command ("agent_file", "start_agent", "tray_status",
// "reveal") or a plug-in command ("plugin:dialog|open", "plugin:drag|start_drag") and answers a
// promise of its JSON result; a failing command rejects with its error text.
import type { HostAdapter } from "./types";
import { MEDIA_EXTENSIONS, parseAgentFile } from "./types";

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __RK_SHELL__?: ShellBridge;
  }
}

export const NOT_DESKTOP = "Not running in the desktop app";

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__RK_SHELL__;
}

/** A 160 × 90 PNG on the page background with the thumbnail stretched over it, if it decodes. */
export async function dragIcon(thumb?: string | null): Promise<string> {
  const canvas = document.createElement("canvas");
  canvas.width = 160;
  canvas.height = 90;
  const ctx = canvas.getContext("2d");
  if (ctx) {
    ctx.fillStyle = "#232323";
    ctx.fillRect(0, 0, 160, 90);
    if (thumb) {
      try {
        const img = new Image();
        img.src = thumb;
        await img.decode();
        ctx.drawImage(img, 0, 0, 160, 90);
      } catch {
        // an undecodable thumbnail leaves the plain picture
      }
    }
  }
  return canvas.toDataURL("image/png");
}

export function desktopHost(bridge: () => ShellBridge | undefined = shellBridge): HostAdapter {
  const invoke = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    const b = bridge();
    if (!b) throw new Error(NOT_DESKTOP);
    return b.invoke(command, args);
  };
  return {
    id: "desktop",
    label: "Desktop",
    capabilities: { pickFolder: true, pickFiles: true, dragOut: true, trim: true, sendToResolve: true, reveal: true, openInSource: false, addToTimeline: false, importSequence: false },
    async getAgentConnection() {
      return parseAgentFile(String(await invoke("agent_file")));
    },
    async startAgent() {
      return (await invoke("start_agent")) === true;
    },
    async pickFolder(title?: string) {
      const chosen = await invoke("plugin:dialog|open", {
        options: { title: title ?? "Choose a footage folder", directory: true, multiple: false },
      });
      return typeof chosen === "string" ? chosen : null;
    },
    async pickFiles() {
      const chosen = await invoke("plugin:dialog|open", {
        options: {
          title: "Choose videos or audio",
          directory: false,
          multiple: true,
          filters: [{ name: "Video and audio", extensions: MEDIA_EXTENSIONS }],
        },
      });
      if (Array.isArray(chosen)) return chosen as string[];
      if (typeof chosen === "string") return [chosen];
      return [];
    },
    openInSource() {
      return Promise.reject(new Error("The desktop app has no Source Monitor: drag the clip out instead"));
    },
    addToTimeline() {
      return Promise.reject(new Error("The desktop app has no timeline: drag the clip out instead"));
    },
    async dragOut(path: string, thumb?: string | null) {
      if (!bridge()) throw new Error(NOT_DESKTOP);
      await invoke("plugin:drag|start_drag", { item: [path], image: await dragIcon(thumb) });
    },
    async status(text: string, finished: string | null) {
      await invoke("tray_status", { text, finished });
    },
    async reveal(path: string) {
      await invoke("reveal", { path });
    },
  };
}
