// The browser tests' world: a real agent on a scratch data folder, ffmpeg-made clips with
// subtitles, a stand-in for the maker's server, the panel served by `vite preview`, and
// Debian's chromium driven by playwright-core. Every process started here is stopped in stop().
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

const PATTERNS = ["testsrc", "smptebars", "rgbtestsrc", "testsrc2"];
/**
 * Short clips with a tone and a matching .srt each, every one a different picture (clips with
 * the same picture are taken for copies of one file, and a search shows one of them). `lines`
 * gives some clips one more subtitle, by clip name.
 */
export function makeFootage(folder, names, lines = {}) {
  mkdirSync(folder, { recursive: true });
  for (const [i, name] of names.entries()) {
    const clip = join(folder, `${name}.mp4`);
    const duration = 3;
    execFileSync("ffmpeg", [
      "-v", "error", "-y",
      "-f", "lavfi", "-i", `${PATTERNS[i % PATTERNS.length]}=size=320x180:rate=24:duration=${duration}`,
      "-f", "lavfi", "-i", `sine=frequency=${440 + i * 110}:duration=${duration}`,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip,
    ], { stdio: ["ignore", "ignore", "inherit"] });
    let srt = `1\n00:00:00,200 --> 00:00:01,500\nThe lighthouse keeper waved from ${name}.\n\n2\n00:00:01,600 --> 00:00:02,800\nBring the red umbrella.\n`;
    if (lines[name]) srt += `\n3\n00:00:02,850 --> 00:00:02,990\n${lines[name]}\n`;
    writeFileSync(join(folder, `${name}.srt`), srt);
  }
}

/**
 * A constant `NAME = "value"` of the agent's source, so the seeded places follow its pins; a
 * constant naming one of the served pins (`NAME = served::OTHER`) is followed there.
 */
function pinned(source, name) {
  const text = readFileSync(join(ROOT, source), "utf8");
  const m = text.match(new RegExp(`\\b${name}\\s*=\\s*(?:"([^"]+)"|served::(\\w+))`));
  if (!m) throw new Error(`${name} not found in ${source}`);
  return m[1] ?? pinned("reelkit/models/served_pins.h", m[2]);
}

/**
 * The stand-in models a real scan and search run with, at the model hub cache's pinned places
 * under `modelsDir` (as the C++ scan tests seed them): picture search, text embedder, captions,
 * speakers, vocals, and whisper.cpp's tiny model and voice detector (the agent runs with
 * RK_WHISPER_MODEL=tiny).
 */
export function seedModels(modelsDir, work) {
  const fixtures = join(ROOT, "tests", "fixtures");
  const seed = (repo, revision, file, src) => {
    const [owner, name] = repo.split("/");
    const dst = join(modelsDir, `models--${owner}--${name}`, "snapshots", revision, ...file.split("/"));
    mkdirSync(dirname(dst), { recursive: true });
    copyFileSync(src, dst);
  };
  const bpe = join(fixtures, "tokenizers", "bart_bpe.json");
  const siglip = ["reelkit/models/siglip.h", "REPO", "REVISION"];
  for (const file of ["onnx/vision_model_fp16.onnx", "onnx/text_model_fp16.onnx"])
    seed(pinned(siglip[0], siglip[1]), pinned(siglip[0], siglip[2]), file, join(fixtures, "models", "siglip", file.split("/").pop()));
  seed(pinned(siglip[0], "REPO"), pinned(siglip[0], "REVISION"), "tokenizer.json", bpe);
  const te = "reelkit/models/text_embed.h";
  seed(pinned(te, "REPO"), pinned(te, "REVISION"), "onnx/model_quantized.onnx", join(fixtures, "models", "text_embed", "model_quantized.onnx"));
  seed(pinned(te, "REPO"), pinned(te, "REVISION"), "tokenizer.json", join(fixtures, "tokenizers", "unigram_spm.json"));
  const fl = "reelkit/models/florence.h";
  for (const f of ["vision_encoder_quantized", "embed_tokens_quantized", "encoder_model_quantized", "decoder_model_merged_quantized"])
    seed(pinned(fl, "REPO"), pinned(fl, "REVISION"), `onnx/${f}.onnx`, join(fixtures, "models", "florence", `${f}.onnx`));
  seed(pinned(fl, "REPO"), pinned(fl, "REVISION"), "tokenizer.json", bpe);
  const vo = "reelkit/models/voices.h";
  seed(pinned(vo, "REPO"), pinned(vo, "REVISION"), pinned(vo, "FILE"), join(fixtures, "models", "voices", pinned(vo, "FILE")));
  const vc = "reelkit/models/vocals.h";
  seed(pinned(vc, "REPO"), pinned(vc, "REVISION"), pinned(vc, "FILE"), join(fixtures, "models", "vocals", pinned(vc, "FILE")));
  const whisper = join(work, "whisper");
  mkdirSync(whisper, { recursive: true });
  execFileSync("python3", [join(ROOT, "scripts", "make_test_whisper_model.py"), whisper], { stdio: ["ignore", "ignore", "inherit"] });
  const wp = "reelkit/speech/whisper_plan.cpp";
  const tiny = readFileSync(join(ROOT, wp), "utf8").match(/\{"tiny", \{"([^"]+)"/)[1];
  const vad = readFileSync(join(ROOT, wp), "utf8").match(/VAD_FILE = \{"([^"]+)"/)[1];
  seed(pinned(wp, "WHISPER_CPP_REPO"), pinned(wp, "WHISPER_CPP_REVISION"), tiny, join(whisper, "ggml-tiny-test.bin"));
  seed(pinned(wp, "VAD_REPO"), pinned(wp, "VAD_REVISION"), vad, join(whisper, "ggml-vad-test.bin"));
}

export class World {
  /**
   * `models` false leaves the model cache empty and points the model hub at a loopback port
   * where nothing listens, as a computer without a network meets it; `name` gives the world its
   * own folder under WORK, so that another world's files are left alone; `lines` adds a subtitle
   * to some clips (see makeFootage).
   */
  constructor({ models = true, name = "", lines = {} } = {}) {
    this.models = models;
    this.lines = lines;
    this.work = name ? join(WORK, name) : WORK;
    this.procs = [];
    this.agent = null;
    this.makerRequests = [];
    this.shellCalls = [];
  }

  async start() {
    if (!existsSync(AGENT)) throw new Error(`no agent program at ${AGENT}: build first (scripts/build)`);
    rmSync(this.work, { recursive: true, force: true });
    mkdirSync(SHOTS, { recursive: true });
    this.dataDir = join(this.work, "data");
    mkdirSync(this.dataDir, { recursive: true });
    if (this.models) seedModels(join(this.dataDir, "models"), this.work);
    this.footage = join(this.work, "footage", "Harbour Show");
    makeFootage(this.footage, ["ep01", "ep02", "ep03"], this.lines);
    // A probe that takes its time, so the scan stays visible long enough to be looked at.
    this.slowProbe = join(this.work, "slow-ffprobe");
    this.probeDelay = join(this.work, "probe-delay");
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
    // A second build with the storyboard switched on, served on its own port when a test asks.
    // (Both preview servers pass --bypass-lock: Vite's one-preview lock lives in the shared
    // node_modules, and other worktrees' test runs use it too.)
    this.storyboardPort = await freePort();
    this.storyboardOrigin = `http://127.0.0.1:${this.storyboardPort}`;
    this.agentEnv = {
      ...process.env,
      RK_DATA_DIR: this.dataDir,
      RK_PORT: String(this.agentPort),
      RK_CORS_ORIGINS: `${this.origin},${this.storyboardOrigin}`,
      RK_SERVER_URL: `http://127.0.0.1:${this.makerPort}`,
      RK_FFPROBE_PATH: this.slowProbe,
      // Models that are not seeded are asked of a loopback port where nothing listens: the
      // tests never reach past this computer, and a download fails as it does offline.
      RK_HUB_ENDPOINT: `http://127.0.0.1:${await freePort()}`,
      // Cast lookups likewise: a test that wants AniList names its own stand-in.
      RK_ANILIST_URL: `http://127.0.0.1:${await freePort()}`,
      ...(this.models ? { RK_WHISPER_MODEL: "tiny" } : {}),
      RK_WATCHDOG: "0",
      RK_WARM_SEARCH: "0",
      RK_LOOKS_WHEN_IDLE: "0",
      RK_DAILY_BACKUP: "0",
      RK_KEEP_AWAKE_WHILE_SCANNING: "0",
    };

    const preview = spawn(
      process.execPath,
      [join(PANEL, "node_modules", "vite", "bin", "vite.js"), "preview", "--host", "127.0.0.1", "--port", String(this.previewPort), "--strictPort", "--bypass-lock"],
      { cwd: PANEL, env: { ...process.env, RK_DATA_DIR: this.dataDir }, stdio: ["ignore", "ignore", "inherit"], detached: true },
    );
    this.procs.push(preview);
    await until(async () => (await fetch(this.origin + "/")).ok, "vite preview");
  }

  /** Builds the panel with the storyboard switch on and serves it at storyboardOrigin. */
  async serveStoryboardBuild() {
    const out = join(this.work, "dist-storyboard");
    const vite = join(PANEL, "node_modules", "vite", "bin", "vite.js");
    execFileSync(process.execPath, [vite, "build", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"], {
      cwd: PANEL,
      env: { ...process.env, VITE_STORYBOARD: "1" },
      stdio: ["ignore", "ignore", "inherit"],
    });
    const preview = spawn(
      process.execPath,
      [vite, "preview", "--outDir", out, "--host", "127.0.0.1", "--port", String(this.storyboardPort), "--strictPort", "--bypass-lock"],
      { cwd: PANEL, env: { ...process.env, RK_DATA_DIR: this.dataDir }, stdio: ["ignore", "ignore", "inherit"], detached: true },
    );
    this.procs.push(preview);
    await until(async () => (await fetch(this.storyboardOrigin + "/")).ok, "the storyboard build's preview");
  }

  /** Starts `reelkit-agent serve` on the scratch data folder, as the shell would. */
  startAgent() {
    const log = join(this.work, `agent-${Date.now()}.log`);
    const out = openSync(log, "a");
    const p = spawn(AGENT, ["serve"], { env: this.agentEnv, stdio: ["ignore", out, out], detached: true });
    this.procs.push(p);
    this.agent = p;
    return p;
  }

  /** Until the agent has started: /health answers "starting" before, and agent.json, with the token, comes last. */
  async agentUp() {
    return until(async () => {
      const health = await (await fetch(`http://127.0.0.1:${this.agentPort}/health`)).json();
      return health.status === "ok" && existsSync(join(this.dataDir, "agent.json"));
    }, "the agent to start");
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
