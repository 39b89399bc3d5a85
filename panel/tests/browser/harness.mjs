// The browser tests' world: a real agent on a scratch data folder, ffmpeg-made clips with
// subtitles, a stand-in for the maker's server, the panel served by `vite preview`, and
// Debian's chromium driven by playwright-core. Every process started here is stopped in stop().
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import net from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const PANEL = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const ROOT = resolve(PANEL, "..");
export const BUILD = process.env.RK_BUILD_DIR ? resolve(process.env.RK_BUILD_DIR) : join(ROOT, "build");
export const WORK = join(BUILD, "panel-tests");
export const SHOTS = join(WORK, "screenshots");
export const AGENT = process.env.RK_AGENT ? resolve(process.env.RK_AGENT) : join(BUILD, "bin", "reelkit-agent");

export function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it returns a truthy value; generous, for a loaded machine. */
export async function until(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

/** Short clips with a tone and a matching .srt each, plus a text file that is not media. */
export function makeFootage(folder, names) {
  mkdirSync(folder, { recursive: true });
  for (const [i, name] of names.entries()) {
    const clip = join(folder, `${name}.mp4`);
    execFileSync("ffmpeg", [
      "-v", "error", "-y",
      "-f", "lavfi", "-i", `testsrc=size=320x180:rate=24:duration=3`,
      "-f", "lavfi", "-i", `sine=frequency=${440 + i * 110}:duration=3`,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip,
    ], { stdio: ["ignore", "ignore", "inherit"] });
    writeFileSync(
      join(folder, `${name}.srt`),
      `1\n00:00:00,200 --> 00:00:01,500\nThe lighthouse keeper waved from ${name}.\n\n2\n00:00:01,600 --> 00:00:02,800\nBring the red umbrella.\n`,
    );
  }
}

export class World {
  constructor() {
    this.procs = [];
    this.agent = null;
    this.makerRequests = [];
    this.shellCalls = [];
  }

  async start() {
    if (!existsSync(AGENT)) throw new Error(`no agent program at ${AGENT}: build first (scripts/build)`);
    rmSync(WORK, { recursive: true, force: true });
    mkdirSync(SHOTS, { recursive: true });
    this.dataDir = join(WORK, "data");
    mkdirSync(this.dataDir, { recursive: true });
    this.footage = join(WORK, "footage", "Harbour Show");
    makeFootage(this.footage, ["ep01", "ep02", "ep03"]);
    // A probe that takes its time, so the scan stays visible long enough to be looked at.
    this.slowProbe = join(WORK, "slow-ffprobe");
    this.probeDelay = join(WORK, "probe-delay");
    writeFileSync(this.probeDelay, "1");
    writeFileSync(this.slowProbe, `#!/bin/sh\nsleep "$(cat '${this.probeDelay}')"\nexec ffprobe "$@"\n`);
    chmodSync(this.slowProbe, 0o755);

    this.maker = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        this.makerRequests.push({ path: req.url, body: body ? JSON.parse(body) : null });
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify(req.url === "/report" ? { issue: 42 } : {}));
      });
    });
    this.makerPort = await freePort();
    await new Promise((ok) => this.maker.listen(this.makerPort, "127.0.0.1", ok));

    this.agentPort = await freePort();
    this.previewPort = await freePort();
    this.origin = `http://127.0.0.1:${this.previewPort}`;
    this.agentEnv = {
      ...process.env,
      RK_DATA_DIR: this.dataDir,
      RK_PORT: String(this.agentPort),
      RK_CORS_ORIGINS: this.origin,
      RK_SERVER_URL: `http://127.0.0.1:${this.makerPort}`,
      RK_FFPROBE_PATH: this.slowProbe,
      RK_WATCHDOG: "0",
      RK_WARM_SEARCH: "0",
      RK_LOOKS_WHEN_IDLE: "0",
      RK_DAILY_BACKUP: "0",
      RK_KEEP_AWAKE_WHILE_SCANNING: "0",
    };

    const preview = spawn(
      process.execPath,
      [join(PANEL, "node_modules", "vite", "bin", "vite.js"), "preview", "--host", "127.0.0.1", "--port", String(this.previewPort), "--strictPort"],
      { cwd: PANEL, env: { ...process.env, RK_DATA_DIR: this.dataDir }, stdio: ["ignore", "ignore", "inherit"], detached: true },
    );
    this.procs.push(preview);
    await until(async () => (await fetch(this.origin + "/")).ok, "vite preview");
  }

  /** Starts `reelkit-agent serve` on the scratch data folder, as the shell would. */
  startAgent() {
    const log = join(WORK, `agent-${Date.now()}.log`);
    const out = openSync(log, "a");
    const p = spawn(AGENT, ["serve"], { env: this.agentEnv, stdio: ["ignore", out, out], detached: true });
    this.procs.push(p);
    this.agent = p;
    return p;
  }

  async agentUp() {
    return until(async () => (await fetch(`http://127.0.0.1:${this.agentPort}/health`)).ok, "the agent's /health");
  }

  agentFile() {
    return readFileSync(join(this.dataDir, "agent.json"), "utf8");
  }

  /** Kills the agent the way a crash would: no clean stop, running.json left behind. */
  async killAgent() {
    const p = this.agent;
    if (!p) return;
    p.kill("SIGKILL");
    await until(async () => p.exitCode !== null || p.signalCode !== null, "the agent to die");
    this.agent = null;
  }

  async stop() {
    for (const p of this.procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        try {
          process.kill(-p.pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
    }
    const end = Date.now() + 15000;
    for (const p of this.procs) {
      while (p.exitCode === null && p.signalCode === null && Date.now() < end) await sleep(100);
      if (p.exitCode === null && p.signalCode === null) {
        try {
          process.kill(-p.pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
    }
    await new Promise((ok) => (this.maker ? this.maker.close(ok) : ok()));
  }
}
