import { describe, expect, it, vi } from "vitest";
import { cepHost, dataFolderPath, agentFilePath, parseSelectedAudio, type CepPage } from "../../src/hosts/cep";
import { browserHost } from "../../src/hosts/browser";
import { desktopHost, NOT_DESKTOP, type ShellBridge } from "../../src/hosts/desktop";
import { MEDIA_EXTENSIONS, parseAgentFile } from "../../src/hosts/types";
import { findOrImportItem, uxpHost, type PremiereProject, type ProjectItem, type UxpModules } from "../../src/hosts/uxp";
import { visibleTabs, startTab } from "../../src/screens/frame/tabs";
import { previewText, sentText } from "../../src/screens/account/preview";
import { readFold, readKey, writeKey } from "../../src/lib/storage";

// Shaped like the shell's page object: the plug-ins' interfaces end in the same command gate.
function recordingBridge(answers: Record<string, unknown>, plugins = true): { bridge: ShellBridge; calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  const invoke = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    calls.push([command, args]);
    const a = answers[command];
    if (a instanceof Error) throw a.message;
    return a;
  };
  const bridge: ShellBridge = { core: { invoke } };
  if (plugins) {
    bridge.dialog = { open: (options) => invoke("plugin:dialog|open", { options }) };
    bridge.drag = { startDrag: (options) => invoke("plugin:drag|start_drag", options) };
  }
  return { calls, bridge };
}

describe("desktop host", () => {
  it.each([
    [["/a.mov", "/b.wav"], ["/a.mov", "/b.wav"]],
    ["/only.mov", ["/only.mov"]],
    [null, []],
  ])("pickFiles answer %j", async (answer, want) => {
    const { bridge, calls } = recordingBridge({ "plugin:dialog|open": answer });
    expect(await desktopHost(() => bridge).pickFiles!()).toEqual(want);
    expect(calls[0][1]).toEqual({
      options: { title: "Choose videos or audio", directory: false, multiple: true, filters: [{ name: "Video and audio", extensions: MEDIA_EXTENSIONS }] },
    });
  });

  it("reads agent.json through the shell on every call and passes its failures on", async () => {
    const r = recordingBridge({ agent_file: '{"host": "127.0.0.1", "port": 47321, "token": "abc", "pid": 9}' });
    const host = desktopHost(() => r.bridge);
    expect(await host.getAgentConnection()).toEqual({ baseUrl: "http://127.0.0.1:47321", token: "abc" });
    await host.getAgentConnection();
    expect(r.calls.map((c) => c[0])).toEqual(["agent_file", "agent_file"]);
    const failing = recordingBridge({ agent_file: new Error("No such file or directory (os error 2)") });
    await expect(desktopHost(() => failing.bridge).getAgentConnection()).rejects.toBe("No such file or directory (os error 2)");
  });

  it("sends tray, reveal and folder calls with the shell's argument names", async () => {
    const { bridge, calls } = recordingBridge({ "plugin:dialog|open": "/footage", start_agent: true });
    const host = desktopHost(() => bridge);
    await host.status!("Up to date", null);
    await host.reveal!("/footage/a.mov");
    expect(await host.pickFolder!()).toBe("/footage");
    expect(await host.startAgent!()).toBe(true);
    expect(calls).toEqual([
      ["tray_status", { text: "Up to date", finished: null }],
      ["reveal", { path: "/footage/a.mov" }],
      ["plugin:dialog|open", { options: { title: "Choose a footage folder", directory: true, multiple: false } }],
      ["start_agent", undefined],
    ]);
  });

  it.each([true, false])("dialogs and drags reach the shell with or without the plug-ins' interfaces (%s)", async (plugins) => {
    const { bridge, calls } = recordingBridge({ "plugin:dialog|open": "/f", "plugin:drag|start_drag": null }, plugins);
    // No page here: a drawing surface that only hands back its picture.
    vi.stubGlobal("document", { createElement: () => ({ getContext: () => null, toDataURL: () => "data:image/png;base64,AA" }) });
    const host = desktopHost(() => bridge);
    expect(await host.pickFolder!("Choose where to save exports")).toBe("/f");
    await host.dragOut!("/clips/a.mov", null);
    expect(calls[0]).toEqual(["plugin:dialog|open", { options: { title: "Choose where to save exports", directory: true, multiple: false } }]);
    expect(calls[1][0]).toBe("plugin:drag|start_drag");
    const drag = calls[1][1] as { item: string[]; icon: string };
    expect(drag.item).toEqual(["/clips/a.mov"]);
    expect(drag.icon).toBe("data:image/png;base64,AA");
    vi.unstubAllGlobals();
  });

  it("without the shell's object every method fails, and the editor methods always do", async () => {
    const host = desktopHost(() => undefined);
    await expect(host.getAgentConnection()).rejects.toThrow(NOT_DESKTOP);
    await expect(host.startAgent!()).rejects.toThrow(NOT_DESKTOP);
    await expect(host.openInSource!("/a", 0, 1)).rejects.toThrow("The desktop app has no Source Monitor: drag the clip out instead");
    await expect(host.addToTimeline!("/a", 0, 1)).rejects.toThrow("The desktop app has no timeline: drag the clip out instead");
  });
});

describe("browser host", () => {
  it("offers no timeline to insert into, so no editor copy is made for one", () => {
    const host = browserHost();
    expect([host.id, !!host.capabilities.addToTimeline, !!host.addToTimeline]).toEqual(["browser", false, false]);
    // What a browser page can stand in for stays offered.
    expect([!!host.capabilities.openInSource, !!host.capabilities.pickFolder, !!host.capabilities.trim]).toEqual([true, true, true]);
  });
});

describe("CEP host", () => {
  const page = (results: Record<string, string>, extra: Partial<CepPage> = {}): { page: CepPage; scripts: string[]; keys: string[] } => {
    const scripts: string[] = [];
    const keys: string[] = [];
    return {
      scripts,
      keys,
      page: {
        platform: "Win32",
        bridge: {
          evalScript: (script, cb) => {
            scripts.push(script);
            cb(results[script.slice(0, script.indexOf("("))] ?? "");
          },
          getHostEnvironment: () => JSON.stringify({ appName: "PPRO" }),
          registerKeyEventsInterest: (j) => keys.push(j),
        },
        ...extra,
      },
    };
  };

  it.each([
    ["ERROR:  Open a sequence first \n", "reject", "Open a sequence first"],
    ["EvalScript error.", "reject", "ExtendScript failed: rkOpenInSource"],
    ["", "resolve", undefined],
    ["ok", "resolve", undefined],
  ])("host script answer %j", async (answer, how, message) => {
    const p = page({ rkOpenInSource: answer });
    const call = cepHost(p.page).openInSource!("C:\\a \"b\".mov", 1.5, null);
    if (how === "reject") await expect(call).rejects.toThrow(message);
    else await expect(call).resolves.toBeUndefined();
    expect(p.scripts).toEqual(['rkOpenInSource("C:\\\\a \\"b\\".mov",1.5,null)']);
  });

  it("names itself from the program and asks for the keys of its platform", () => {
    const ppro = page({});
    const host = cepHost(ppro.page);
    expect([host.id, host.label, !!host.importSequence, !!host.capabilities.isolateVocals]).toEqual(["premiere", "Premiere Pro", true, true]);
    expect(JSON.parse(ppro.keys[0])).toEqual([27, 37, 38, 39, 40].map((keyCode) => ({ keyCode })));
    const ae = page({}, { platform: "MacIntel" });
    ae.page.bridge!.getHostEnvironment = () => "not json";
    const aeHost = cepHost(ae.page);
    expect([aeHost.id, aeHost.label, !!aeHost.importSequence]).toEqual(["aftereffects", "After Effects", false]);
    expect(JSON.parse(ae.keys[0])).toEqual([53, 123, 124, 125, 126].map((keyCode) => ({ keyCode })));
  });

  it("without the bridge a host script call fails", async () => {
    await expect(cepHost({ platform: "Win32" }).pickFiles!()).rejects.toThrow("Not running inside CEP");
  });

  it("pickFiles reads one path a line", async () => {
    const p = page({ rkPickFiles: "/a.mov\n\n/b.wav\n" });
    expect(await cepHost(p.page).pickFiles!()).toEqual(["/a.mov", "/b.wav"]);
    expect(p.scripts[0]).toBe(`rkPickFiles(${JSON.stringify(MEDIA_EXTENSIONS)})`);
  });

  it.each([
    ["missing launch.json", null, false],
    ["not JSON", "{", false],
    ["command names no file", JSON.stringify({ command: "/nope/agent", args: ["serve"] }), false],
    ["command is not a text", JSON.stringify({ command: 3 }), false],
    ["good file", JSON.stringify({ command: "/opt/agent", args: ["serve"] }), true],
  ])("startAgent with %s", async (_n, launch, want) => {
    const spawned: unknown[] = [];
    const modules: Record<string, unknown> = {
      os: { homedir: () => "/home/u" },
      process: { platform: "linux", env: {} },
      fs: {
        readFileSync: (path: string) => {
          expect(path).toBe("/home/u/.local/share/Reelkit/launch.json");
          if (launch === null) throw new Error("ENOENT");
          return launch;
        },
        existsSync: (path: string) => path === "/opt/agent",
      },
      child_process: {
        spawn: (cmd: string, args: string[], options: unknown) => {
          spawned.push([cmd, args, options]);
          return { unref: () => undefined };
        },
      },
    };
    const host = cepHost({ ...page({}).page, require: (n) => modules[n] });
    expect(await host.startAgent!()).toBe(want);
    expect(spawned).toEqual(want ? [["/opt/agent", ["serve"], { detached: true, stdio: "ignore", windowsHide: true }]] : []);
  });

  it("a page without a module loader says how to enable it", async () => {
    await expect(cepHost(page({}).page).getAgentConnection()).rejects.toThrow("Node.js is not enabled for this CEP panel (--enable-nodejs)");
  });

  it.each([
    ["win32", "C:\\Users\\u", "D:\\Local", "D:\\Local\\Reelkit", "D:\\Local\\Reelkit\\agent.json"],
    ["win32", "C:\\Users\\u", undefined, "C:\\Users\\u\\AppData\\Local\\Reelkit", "C:\\Users\\u\\AppData\\Local\\Reelkit\\agent.json"],
    ["darwin", "/Users/u", undefined, "/Users/u/Library/Application Support/Reelkit", "/Users/u/Library/Application Support/Reelkit/agent.json"],
    ["linux", "/home/u", "ignored", "/home/u/.local/share/Reelkit", "/home/u/.local/share/Reelkit/agent.json"],
  ])("data folder on %s", (platform, home, local, folder, agent) => {
    expect(dataFolderPath(platform, home, local)).toBe(folder);
    expect(agentFilePath(platform, home, local)).toBe(agent);
  });

  it.each([
    ["/proj\n", { projectFolder: "/proj", clips: [] }],
    ["  /proj  \n/a.wav\t1\t2\t3\t0\t\tVoice\n\n/b.wav\t0\t1\t5\t2\t2\n", {
      projectFolder: "/proj",
      clips: [
        { path: "/a.wav", inSec: 1, outSec: 2, startSec: 3, track: 0, speed: 1, name: "Voice" },
        { path: "/b.wav", inSec: 0, outSec: 1, startSec: 5, track: 2, speed: 2, name: "" },
      ],
    }],
    ["/p\n/c.wav\t0\t1\t0\t1\t0\tx", { projectFolder: "/p", clips: [{ path: "/c.wav", inSec: 0, outSec: 1, startSec: 0, track: 1, speed: 1, name: "x" }] }],
  ])("parseSelectedAudio %#", (text, want) => expect(parseSelectedAudio(text)).toEqual(want));
});

describe("UXP host", () => {
  function project(deep: string) {
    const imports: string[][] = [];
    const clip = (p: string): ProjectItem => ({ getMediaFilePath: async () => p });
    const bin = (items: ProjectItem[]): ProjectItem => ({ getItems: async () => items });
    let rootItems: ProjectItem[] = [clip("/other.mov"), bin([bin([bin([clip(deep)])])])];
    const proj: PremiereProject = {
      getRootItem: async () => bin(rootItems),
      importFiles: async (paths) => {
        imports.push(paths);
        if (paths[0].includes("broken")) return false;
        if (!paths[0].includes("ghost")) rootItems = [...rootItems, clip(paths[0])];
        return true;
      },
      lockedAccess: (body) => body(),
      executeTransaction: (body) => body({ addAction: () => undefined }),
    };
    return { proj, imports };
  }

  it.each([
    ["three bins deep, other case and slashes", "D:\\Media\\Ep01.MOV", "d:/media/ep01.mov", 0, null],
    ["not in the project: imported", "/x/new.mov", "/x/old.mov", 1, null],
    ["import refused", "/x/broken.mov", "/x/old.mov", 1, "Premiere could not import /x/broken.mov"],
    ["imported but not found", "/x/ghost.mov", "/x/old.mov", 1, "Imported /x/ghost.mov but could not locate it in the project"],
  ])("findOrImportItem: %s", async (_n, wanted, inProject, importCount, error) => {
    const { proj, imports } = project(inProject);
    const call = findOrImportItem(proj, wanted);
    if (error) await expect(call).rejects.toThrow(error);
    else expect(await (await call).getMediaFilePath!()).toBe(importCount === 0 ? inProject : wanted);
    expect(imports.length).toBe(importCount);
  });

  it("openInSource needs an open project and moves the monitor to the in point", async () => {
    const opened: unknown[] = [];
    const { proj } = project("/a.mov");
    let active: PremiereProject | null = null;
    const modules = {
      premierepro: {
        Project: { getActiveProject: async () => active },
        SourceMonitor: {
          openProjectItem: async (i: ProjectItem) => opened.push(i),
          setPosition: async (s: number) => opened.push(s),
        },
      },
    } as unknown as UxpModules;
    const host = uxpHost(() => modules);
    await expect(host.openInSource!("/a.mov", 1, 2)).rejects.toThrow("Open a Premiere project first");
    active = proj;
    await host.openInSource!("/a.mov", 4, 6);
    expect(opened.length).toBe(2);
    expect(opened[1]).toBe(4);
    await expect(host.addToTimeline!("/a.mov", 0, 1)).rejects.toThrow("Add to timeline is not implemented for Premiere yet");
  });
});

describe("frame rules", () => {
  const desktop = desktopHost(() => undefined);
  const ppro = cepHost({ platform: "Win32", bridge: { evalScript: () => undefined, getHostEnvironment: () => '{"appName":"PPRO"}' } });
  it("tabs per host", () => {
    expect(visibleTabs(desktop).map((t) => t.id)).toEqual(["search", "characters", "library", "settings"]);
    expect(visibleTabs(ppro).map((t) => t.id)).toEqual(["search", "vocals", "characters", "library", "settings"]);
    expect(visibleTabs(desktop, true).map((t) => t.id)).toEqual(["search", "storyboard", "characters", "library", "settings"]);
  });
  it.each([
    ["vocals", desktop, "search"],
    ["vocals", ppro, "vocals"],
    ["library", desktop, "library"],
    [42, desktop, "search"],
    [undefined, desktop, "search"],
  ])("saved tab %j", (saved, host, want) => expect(startTab(saved, host)).toBe(want));

  it.each([
    [{ ram_gb: null, gpu: null }, "what\nTavelin 0.5.0 on Linux\nIntel, ? GB RAM\nlog"],
    [{ ram_gb: 16, gpu: "GeForce" }, "what\nTavelin 0.5.0 on Linux\nIntel, 16 GB RAM, GeForce\nlog"],
  ])("report preview %j", (over, want) => {
    expect(previewText({ text: "what", app_version: "0.5.0", os: "Linux", cpu: "Intel", log_tail: "log", ...over })).toBe(want);
  });
  it.each([
    [42, false, "Sent (report #42). Thank you!"],
    [undefined, false, "Sent. Thank you!"],
    [42, true, "Report sent (#42). Thank you!"],
    [null, true, "Report sent. Thank you!"],
  ])("sent text %j %j", (issue, stop, want) => expect(sentText(issue, stop)).toBe(want));
});

describe("guarded storage", () => {
  it("a storage that throws on every call gives the defaults and remembers nothing", () => {
    const throwing = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => { throw new Error("denied"); },
      removeItem: () => { throw new Error("denied"); },
    };
    const g = globalThis as { localStorage?: unknown };
    const before = g.localStorage;
    g.localStorage = throwing;
    try {
      writeKey("rk.view", "list");
      expect(readKey("rk.view")).toBeNull();
      expect(readFold("lib.x", true)).toBe(true);
    } finally {
      g.localStorage = before;
    }
  });
});

it("parseAgentFile ignores the pid and keeps the token", () => {
  expect(parseAgentFile('{"host": "127.0.0.1", "port": 5, "token": "k", "pid": 1}')).toEqual({ baseUrl: "http://127.0.0.1:5", token: "k" });
});
