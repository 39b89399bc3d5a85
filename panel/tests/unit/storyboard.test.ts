import { describe, expect, it } from "vitest";
import { AgentError } from "../../src/api/errors";
import type { ResultRecord } from "../../src/lib/ranges";
import { choosePick, scriptLines, searchLines, type BoardLine } from "../../src/screens/storyboard/storyboard";
import { NO_ROUTES, failureText, isolate, outputFolder, skippedHint, statusText, type VocalsRow } from "../../src/screens/vocals/vocals";

const hit = (id: string): ResultRecord => ({ asset_id: id, path: `/f/${id}.mp4`, start_sec: 1, end_sec: 2 }) as ResultRecord;
const line = (text: string, pick: ResultRecord | null = null): BoardLine => ({ text, query: text, results: null, pick });

describe("storyboard", () => {
  it("skips section markers and blank lines, but not words that only begin like one", () => {
    const text = "[Chorus]\r\n(x2)\nVerse 2:\nHook\n\n  Intro to the night  \nHooked on a feeling\nchorus line one\nWe run";
    expect(scriptLines(text)).toEqual(["Hooked on a feeling", "We run"]);
  });

  it("picks a result no other line holds, else the first", () => {
    const [a, b, c] = [hit("a"), hit("b"), hit("c")];
    const board = [line("one", a), line("two", b), line("three")];
    expect(choosePick([a, b, c], board, 2)).toBe(c);
    expect(choosePick([a, b], board, 2)).toBe(a);
    // A line's own pick does not count against it.
    expect(choosePick([a, c], board, 0)).toBe(a);
    expect(choosePick([], board, 2)).toBeNull();
  });

  it("searches in order, later lines see earlier picks, a failure stays on its line, and a stop ends the run", async () => {
    const same = [hit("a"), hit("b")];
    const board = ["l1", "l2", "l3", "l4"].map((t) => line(t));
    const stored: BoardLine[][] = [];
    const progress: ({ at: number; total: number } | null)[] = [];
    let calls = 0;
    const out = await searchLines(
      board,
      [0, 1, 2, 3],
      async (q) => {
        calls++;
        if (q === "l3") throw new AgentError("search failed");
        return same;
      },
      (b) => stored.push(b),
      (p) => progress.push(p),
      () => calls >= 3,
    );
    expect(out.map((l) => l.pick?.asset_id ?? null)).toEqual(["a", "b", null, null]);
    expect(out[2].error).toBe("search failed");
    expect(out[3].results).toBeNull();
    expect(stored.length).toBe(3);
    expect(progress).toEqual([{ at: 1, total: 4 }, { at: 2, total: 4 }, { at: 3, total: 4 }, null]);
  });
});

describe("vocals", () => {
  it.each([
    ["C:\\Projects\\Film\\", "C:\\Projects\\Film\\Tavelin vocals"],
    ["/Users/me/Film", "/Users/me/Film/Tavelin vocals"],
    ["", null],
  ])("output folder of %s", (folder, want) => expect(outputFolder(folder)).toBe(want));

  it("words the skipped clips and the row states", () => {
    expect(skippedHint(1)).toBe("Skipped a clip with a speed change: set the speed to 100%, isolate, then change it again.");
    expect(skippedHint(2)).toMatch(/^Skipped 2 clips with a speed change:/);
    const row = (status: VocalsRow["status"], progress = 0, track: number | null = null) => statusText({ status, progress, track });
    expect(row("running", 0.426)).toBe("Isolating vocals… 43%");
    expect(row("placed", 1, 2)).toBe("Done: on track A3");
    expect(row("placed", 1, null)).toBe("Done: on track A1");
    expect(row("placing")).toBe("Putting the vocals on the timeline…");
  });

  it.each([
    [new AgentError("Not Found", { status: 404 }), NO_ROUTES],
    [new AgentError("file not found: /a.wav", { status: 404 }), "file not found: /a.wav"],
    [new AgentError("clips up to 15 minutes; trim it first", { status: 400 }), "clips up to 15 minutes; trim it first"],
  ])("failure %#", (e, want) => expect(failureText(e)).toBe(want));

  it("follows a task to its end and reports what the agent says", async () => {
    const clip = { path: "/a.wav", name: "a", inSec: 1, outSec: 4, startSec: 10, track: 0, speed: 1 };
    const tasks = [
      { id: "t", status: "loading" },
      { id: "t", status: "running", progress: 0.5 },
      { id: "t", status: "done", output: "/out/a.wav" },
    ];
    const patches: Partial<VocalsRow>[] = [];
    const sent: unknown[] = [];
    const client = {
      isolateVocals: async (...args: unknown[]) => {
        sent.push(args);
        return tasks[0];
      },
      vocalsTask: async () => tasks.splice(0, 1) && tasks[0],
    };
    const out = await isolate(client, clip, "/p/Tavelin vocals", (p) => patches.push(p), async () => undefined);
    expect(out).toBe("/out/a.wav");
    expect(sent).toEqual([["/a.wav", 1, 4, "/p/Tavelin vocals"]]);
    expect(patches.map((p) => p.status)).toEqual(["loading", "running", "done"]);
    const failed: Partial<VocalsRow>[] = [];
    const bad = { isolateVocals: async () => ({ id: "t", status: "failed" }), vocalsTask: async () => ({}) };
    expect(await isolate(bad, clip, null, (p) => failed.push(p), async () => undefined)).toBeNull();
    expect(failed).toEqual([{ status: "failed", error: "The agent couldn't isolate the vocals." }]);
  });
});
