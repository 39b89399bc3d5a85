// The Premiere Pro panel on Adobe UXP. It works through the page's modules "os", "fs", "uxp" and
// "premierepro"; the small interfaces below name only the calls made, so a stand-in of the
// program serves in tests.
import type { AgentConnection } from "../api/client";
import type { HostAdapter } from "./types";
import { MEDIA_EXTENSIONS, parseAgentFile } from "./types";
import { agentFilePath } from "./cep";

export interface UxpEntry {
  nativePath: string;
}

export interface UxpStorage {
  localFileSystem: {
    getFolder(): Promise<UxpEntry | null>;
    getFileForOpening(options: { allowMultiple: boolean; types: string[] }): Promise<UxpEntry[] | UxpEntry | null>;
  };
}

export interface ProjectItem {
  /** Present on bins: their children. */
  getItems?(): Promise<ProjectItem[]>;
  /** Present on clips: the media file's path. */
  getMediaFilePath?(): Promise<string>;
  setInOutPoints?(inSec: number, outSec: number): unknown;
}

export interface PremiereProject {
  getRootItem(): Promise<ProjectItem>;
  importFiles(paths: string[], suppressUI: boolean, target: ProjectItem, asNumberedStills: boolean): Promise<boolean>;
  lockedAccess(body: () => void): void;
  executeTransaction(body: (compound: { addAction(action: unknown): void }) => void, name: string): void;
}

export interface PremiereModule {
  Project: { getActiveProject(): Promise<PremiereProject | null> };
  SourceMonitor: {
    openProjectItem(item: ProjectItem): Promise<unknown>;
    setPosition?(seconds: number): Promise<unknown>;
  };
}

export interface UxpModules {
  os: { homedir(): string; platform(): string };
  fs: { readFileSync(path: string, options: { encoding: string }): string };
  uxp: { storage: UxpStorage };
  premierepro: PremiereModule;
}

const samePath = (p: string) => p.replace(/\\/g, "/").toLowerCase();

async function findItem(project: PremiereProject, path: string): Promise<ProjectItem | null> {
  const want = samePath(path);
  const stack: ProjectItem[] = [await project.getRootItem()];
  while (stack.length > 0) {
    const item = stack.pop() as ProjectItem;
    if (item.getItems) {
      stack.push(...(await item.getItems()));
    } else if (item.getMediaFilePath && samePath(await item.getMediaFilePath()) === want) {
      return item;
    }
  }
  return null;
}

/** The project item of a file, importing it into the root bin when the project lacks it. */
export async function findOrImportItem(project: PremiereProject, path: string): Promise<ProjectItem> {
  const found = await findItem(project, path);
  if (found) return found;
  if (!(await project.importFiles([path], true, await project.getRootItem(), false)))
    throw new Error(`Premiere could not import ${path}`);
  const imported = await findItem(project, path);
  if (!imported) throw new Error(`Imported ${path} but could not locate it in the project`);
  return imported;
}

export function uxpHost(load: () => UxpModules): HostAdapter {
  const activeProject = async (m: UxpModules) => {
    const project = await m.premierepro.Project.getActiveProject();
    if (!project) throw new Error("Open a Premiere project first");
    return project;
  };
  return {
    id: "premiere",
    label: "Premiere Pro",
    capabilities: { openInSource: true, addToTimeline: false, pickFolder: true, pickFiles: true, importSequence: true },
    async getAgentConnection(): Promise<AgentConnection> {
      const m = load();
      const platform = m.os.platform();
      const file = agentFilePath(platform, m.os.homedir(), null);
      return parseAgentFile(m.fs.readFileSync(file, { encoding: "utf-8" }));
    },
    async pickFolder() {
      const folder = await load().uxp.storage.localFileSystem.getFolder();
      return folder ? folder.nativePath : null;
    },
    async pickFiles() {
      const chosen = await load().uxp.storage.localFileSystem.getFileForOpening({ allowMultiple: true, types: MEDIA_EXTENSIONS });
      const list = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      return list.map((e) => e.nativePath).filter((p) => p !== "");
    },
    async openInSource(path, inSec, outSec) {
      const m = load();
      const project = await activeProject(m);
      const item = await findOrImportItem(project, path);
      if (outSec != null) {
        project.lockedAccess(() => {
          project.executeTransaction((compound) => {
            compound.addAction(item.setInOutPoints?.(inSec ?? 0, outSec));
          }, "Tavelin: set in/out");
        });
      }
      await m.premierepro.SourceMonitor.openProjectItem(item);
      if (m.premierepro.SourceMonitor.setPosition) {
        try {
          await m.premierepro.SourceMonitor.setPosition(inSec ?? 0);
        } catch {
          // older Premiere Pro versions cannot move the Source Monitor
        }
      }
    },
    async importSequence(path) {
      const m = load();
      const project = await activeProject(m);
      if (!(await project.importFiles([path], true, await project.getRootItem(), false)))
        throw new Error(`Premiere could not import ${path}`);
    },
    addToTimeline() {
      return Promise.reject(new Error("Add to timeline is not implemented for Premiere yet"));
    },
  };
}
