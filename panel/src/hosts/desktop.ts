// The desktop shell's host. The shell puts the web-view framework's object in the page,
// `window.__TAURI__`: `core.invoke(command, args)` runs a shell command ("agent_file",
// "start_agent", "tray_status", "reveal") and answers a promise of its JSON result; a failing
// command rejects with its error text. Its dialog plug-in opens the file and folder dialogs and its
// drag plug-in starts a drag of files out of the window.
import type { HostAdapter } from "./types";
import { MEDIA_EXTENSIONS, parseAgentFile } from "./types";

export interface DialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

export interface ShellBridge {
  core: { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  dialog?: { open(options: DialogOptions): Promise<unknown> };
  drag?: { startDrag(options: { item: string[]; icon: string }): Promise<unknown> };
}

declare global {
  interface Window {
    __TAURI__?: Partial<ShellBridge>;
  }
}

export const NOT_DESKTOP = "Not running in the desktop app";

export function shellBridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const g = window.__TAURI__;
  return g && g.core && typeof g.core.invoke === "function" ? (g as ShellBridge) : undefined;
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
    return b.core.invoke(command, args);
  };
  // The plug-ins' own script interfaces when the shell registered them, else their commands.
  const openDialog = async (options: DialogOptions): Promise<unknown> => {
    const b = bridge();
    if (!b) throw new Error(NOT_DESKTOP);
    return b.dialog ? b.dialog.open(options) : b.core.invoke("plugin:dialog|open", { options });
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
      const chosen = await openDialog({ title: title ?? "Choose a footage folder", directory: true, multiple: false });
      return typeof chosen === "string" ? chosen : null;
    },
    async pickFiles() {
      const chosen = await openDialog({
        title: "Choose videos or audio",
        directory: false,
        multiple: true,
        filters: [{ name: "Video and audio", extensions: MEDIA_EXTENSIONS }],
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
      const b = bridge();
      if (!b) throw new Error(NOT_DESKTOP);
      const options = { item: [path], icon: await dragIcon(thumb) };
      await (b.drag ? b.drag.startDrag(options) : b.core.invoke("plugin:drag|start_drag", options));
    },
    async status(text: string, finished: string | null) {
      await invoke("tray_status", { text, finished });
    },
    async reveal(path: string) {
      await invoke("reveal", { path });
    },
  };
}
