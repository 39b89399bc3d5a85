// Builds the panel into dist/ (index.html and assets/, loaded by relative paths so the desktop
// shell can serve them from its own origin). The development and preview servers also answer
// AGENT_FILE with the agent's discovery file, read afresh on every request, so the browser page
// finds the running agent and its current token.
import { readFile } from "node:fs/promises";
import { homedir } from "node:os";
import { join } from "node:path";
import type { IncomingMessage, ServerResponse } from "node:http";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const AGENT_FILE = "/__reelkit/agent.json";

/** The agent's rule: RK_AGENT_FILE_PATH, else agent.json in RK_DATA_DIR, else the default folder. */
export function agentFileLocation(env: NodeJS.ProcessEnv = process.env): string {
  if (env.RK_AGENT_FILE_PATH) return env.RK_AGENT_FILE_PATH;
  const data = env.RK_DATA_DIR || join(env.XDG_DATA_HOME || join(homedir(), ".local", "share"), "Reelkit");
  return join(data, "agent.json");
}

async function answerAgentFile(req: IncomingMessage, res: ServerResponse, next: () => void) {
  if ((req.url ?? "").split("?")[0] !== AGENT_FILE) return next();
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  const file = agentFileLocation();
  try {
    res.end(await readFile(file, "utf8"));
  } catch {
    res.statusCode = 404;
    res.end(`No agent.json at ${file}. Start the agent with reelkit-agent serve.`);
  }
}

function agentFilePlugin(): Plugin {
  return {
    name: "reelkit-agent-file",
    configureServer(server) {
      server.middlewares.use((req, res, next) => void answerAgentFile(req, res, next));
    },
    configurePreviewServer(server) {
      server.middlewares.use((req, res, next) => void answerAgentFile(req, res, next));
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), agentFilePlugin()],
  // No cross-origin answers: only the panel's own page may read the agent's token here.
  server: { host: "127.0.0.1", port: 5173, strictPort: true, cors: false },
  preview: { host: "127.0.0.1", port: 5173, strictPort: true, cors: false },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
  },
});
