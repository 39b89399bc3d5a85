import { describe, expect, it } from "vitest";
import type { Job, Library } from "../../src/api/types";
import { finishedText, jobPercent, jobProgressText, jobStatusText, scanUnderway, trayStatus } from "../../src/lib/jobs";

const job = (over: Partial<Job>): Job => ({ id: "j", library_id: "L", kind: "index", status: "running", done: 0, total: 0, ...over });

describe("job texts", () => {
  it.each([
    [{ progress: 0.4567 }, 46],
    [{ total: 0 }, 0],
    [{ done: 1, total: 3 }, 33],
    [{ progress: 1.2 }, 100],
    [{ progress: null, done: 5, total: 10 }, 50],
  ])("jobPercent %j", (over, want) => expect(jobPercent(job(over))).toBe(want));

  it.each([
    [{ progress: 0.4, eta_sec: null }, "40% · working out the time left…"],
    [{ progress: 0.4, eta_sec: 5400, searchable_eta_sec: 30 }, "40% · searchable in under a minute · done in about 1 h 30 min"],
    [{ progress: 0.4, eta_sec: 600, searchable_eta_sec: 0 }, "40% · done in about 10 min"],
    [{ status: "paused", progress: 0.4, eta_sec: null }, "40%"],
    [{ status: "queued" }, "0%"],
  ])("jobProgressText %j", (over, want) => expect(jobProgressText(job(over))).toBe(want));

  it.each([
    [{ pending: "pausing" as const }, "Pausing… (finishing the current step)"],
    [{ pending: "stopping" as const, status: "paused" }, "Stopping… (finishing the current step)"],
    [{ status: "queued" }, "Waiting to start"],
    [{ status: "running", detail: "Reading subtitles of ep01.mkv" }, "Reading subtitles of ep01.mkv"],
    [{ status: "running", detail: null }, "Indexing"],
    [{ status: "paused" }, "Paused. Press Resume to continue."],
    [{ status: "cancelled" }, "Stopped. Rescan continues where it stopped."],
    [{ status: "failed", error: "agent restarted" }, "Interrupted. Rescan continues where it stopped."],
    [{ status: "failed", error: "Folder not found: /x" }, "Failed: Folder not found: /x"],
    [{ status: "failed", error: null }, "Failed: unknown error"],
    [{ status: "completed" }, "Up to date"],
    [{ status: "completed", detail: null }, "Up to date"],
    [
      { status: "completed", detail: "couldn't download the speech model (ggml-base-q8_0.bin): no network connection" },
      "Scanned, but some steps couldn't run: couldn't download the speech model (ggml-base-q8_0.bin): no network connection",
    ],
    [
      { status: "completed", detail: "2 files still downloading: they're scanned once complete (a.mkv, b.mkv)" },
      "Scanned. 2 files still downloading: they're scanned once complete (a.mkv, b.mkv)",
    ],
  ])("jobStatusText %j", (over, want) => expect(jobStatusText(job(over))).toBe(want));

  it("a paused scan is not under way", () => {
    expect(scanUnderway([job({ status: "paused" }), job({ status: "completed" })])).toBe(false);
    expect(scanUnderway([job({ status: "queued" })])).toBe(true);
  });
});

describe("trayStatus", () => {
  const libs: Library[] = [
    { id: "A", name: "Anime", kind: "folder", root_path: "/a", asset_count: 12 },
    { id: "B", name: "Birds", kind: "folder", root_path: "/b", asset_count: 1 },
  ];
  it("follows jobs across refreshes and reports each finish once", () => {
    const seen = new Map<string, string>();
    const steps: [Job[], string, string | null][] = [
      [
        [job({ id: "1", library_id: "A", status: "running", progress: 0.12, eta_sec: null }), job({ id: "2", library_id: "B", status: "queued" })],
        "Scanning Anime: 12% · working out the time left…, 1 more waiting",
        null,
      ],
      [
        [job({ id: "1", library_id: "A", status: "completed" }), job({ id: "2", library_id: "B", status: "running", progress: 0.5, eta_sec: 30 })],
        "Scanning Birds: 50% · done in under a minute",
        "Anime: 12 files ready to search",
      ],
      [
        [job({ id: "1", library_id: "A", status: "completed" }), job({ id: "2", library_id: "B", status: "completed" })],
        "Up to date",
        "Birds: 1 file ready to search",
      ],
      [[job({ id: "1", library_id: "A", status: "completed" }), job({ id: "2", library_id: "B", status: "completed" })], "Up to date", null],
      [[job({ id: "3", library_id: "Z", status: "failed" })], "Up to date", null],
    ];
    for (const [jobs, text, finished] of steps) expect(trayStatus(jobs, libs, seen)).toEqual({ text, finished });
  });

  it.each([
    [[job({ id: "5", status: "queued" }), job({ id: "6", status: "queued" })], "2 scans waiting"],
    [[job({ id: "5", status: "queued" })], "1 scan waiting"],
    [[job({ id: "5", status: "paused" })], "Scan paused"],
    [[], "Up to date"],
    // The newest scan of a library left steps undone: the tray says so, as the card does.
    [[job({ id: "7", library_id: "A", status: "completed", detail: "couldn't download the speech model" })], "Scanned, but some steps couldn't run"],
    // An older scan's undone steps no longer count once a newer one of that library finished.
    [[job({ id: "8", library_id: "A", status: "completed" }), job({ id: "7", library_id: "A", status: "completed", detail: "x" })], "Up to date"],
  ])("idle lines %#", (jobs, want) => expect(trayStatus(jobs, libs, new Map()).text).toBe(want));

  it("a finished scan's notice counts the files that can be searched and says what its card says", () => {
    const footage: Library[] = [{ id: "F", name: "Footage", kind: "folder", root_path: "/f", asset_count: 12, unreadable_count: 3 }];
    const seen = new Map([["10", "running"]]);
    const done = job({ id: "10", library_id: "F", status: "completed", detail: "couldn't download the speech model (ggml-small-q8_0.bin): no network connection" });
    expect(trayStatus([done], footage, seen)).toEqual({
      text: "Scanned, but some steps couldn't run",
      finished: "Footage: 9 files ready to search · 3 couldn't be read · some steps couldn't run",
    });
  });

  const lib = (asset_count: number, unreadable_count?: number): Library => ({ id: "F", name: "Footage", kind: "folder", root_path: "/f", asset_count, unreadable_count });
  const MODELS = "couldn't download the speech model (ggml-small-q8_0.bin): no network connection";
  it.each([
    ["all read, all steps ran", lib(12, 0), null, "Footage: 12 files ready to search"],
    ["one file", lib(1, 0), null, "Footage: 1 file ready to search"],
    ["an agent without the count", lib(4), null, "Footage: 4 files ready to search"],
    ["three unreadable", lib(12, 3), null, "Footage: 9 files ready to search · 3 couldn't be read"],
    ["one readable", lib(4, 3), null, "Footage: 1 file ready to search · 3 couldn't be read"],
    ["none readable", lib(2, 2), null, "Footage: no files ready to search · 2 couldn't be read"],
    ["an empty folder", lib(0, 0), null, "Footage: no files ready to search"],
    ["steps undone", lib(12, 0), MODELS, "Footage: 12 files ready to search · some steps couldn't run"],
    ["unreadable and steps undone", lib(12, 3), MODELS, "Footage: 9 files ready to search · 3 couldn't be read · some steps couldn't run"],
    ["one still downloading", lib(2, 0), "1 file still downloading: it's scanned once complete (a.mkv)", "Footage: 2 files ready to search · 1 still downloading"],
    [
      "steps undone and files downloading",
      lib(5, 1),
      `${MODELS}. 2 files still downloading: they're scanned once complete (a.mkv, b.mkv)`,
      "Footage: 4 files ready to search · 1 couldn't be read · 2 still downloading · some steps couldn't run",
    ],
    ["an unknown library", undefined, null, "Footage: no files ready to search"],
  ])("finishedText: %s", (_case, library, detail, want) =>
    expect(finishedText("Footage", job({ status: "completed", library_id: "F", detail }), library)).toBe(want),
  );

  it("a failed scan is reported, and an unknown library reads as your footage", () => {
    const seen = new Map([["9", "running"]]);
    expect(trayStatus([job({ id: "9", library_id: "gone", status: "failed" })], libs, seen).finished).toBe(
      "your footage: the scan stopped with an error",
    );
  });
});

import type { QueueFile } from "../../src/api/types";
import { failedLine, failedLines, groupQueue, shortReason, stepReasons, unreadableReason } from "../../src/lib/queue";

describe("the scan queue after a scan whose steps failed", () => {
  const file = (id: string, status: string, pending: string[], errors: string[]): QueueFile => ({ id, path: `/f/${id}.mp4`, status, pending, errors });
  const files = [
    file("a", "waiting", ["transcribe", "visual"], ["transcribe", "visual"]),
    file("b", "waiting", ["transcribe"], []),
    file("c", "done", [], []),
    file("d", "error", [], ["probe"]),
    file("e", "indexing", ["visual"], []),
  ];
  // A file that could not be read at all (its probe failed) is never among the indexed ones.
  it.each([
    ["while the scan runs, a failed step is due again", true, ["e"], ["a", "b"], ["c"], 0, ["d"]],
    ["once it has ended, nothing waits for the failed file", false, ["e"], ["b"], ["a", "c"], 1, ["d"]],
  ])("%s", (_name, active, now, waiting, done, problems, unreadable) => {
    const g = groupQueue(files, active);
    expect(g.now.map((f) => f.id)).toEqual(now);
    expect(g.waiting.map((f) => f.id)).toEqual(waiting);
    expect(g.done.map((f) => f.id)).toEqual(done);
    expect(g.problems).toBe(problems);
    expect(g.unreadable.map((f) => f.id)).toEqual(unreadable);
  });

  it.each([
    ["/f/notes.mp4", "notes.mp4: it isn't a video or sound file Tavelin can read", "it isn't a video or sound file Tavelin can read"],
    ["/f/cut.mp4", "the file is damaged or incomplete", "the file is damaged or incomplete"],
    ["/f/cut.mp4", null, "couldn't be read"],
  ] as const)("unreadable reason of %s", (path, error, want) => expect(unreadableReason(path, error)).toBe(want));

  const offline = "couldn't download the speech model (ggml-base-q8_0.bin): no network connection";
  it.each([
    ["two steps", `transcribe: ${offline}; visual: couldn't download pictures (a; b): no network connection`, ["transcribe", "visual"], [
      ["transcribe", offline],
      ["visual", "couldn't download pictures (a; b): no network connection"],
    ]],
    ["a failed probe's error is its reason", "ffprobe couldn't read the file: Invalid data found", ["probe"], [["probe", "ffprobe couldn't read the file: Invalid data found"]]],
    ["no error text", null, ["transcribe"], []],
    ["a stage the text does not name gets nothing", "visual: broken", ["transcribe", "visual"], [["visual", "broken"]]],
  ] as const)("reasons: %s", (_name, error, failed, want) => expect([...stepReasons(error, failed)]).toEqual(want));

  it.each([
    [["transcribe", "visual"], new Map([["transcribe", offline], ["visual", offline]]), `failed: transcribe, visual (${offline})`],
    [["probe"], new Map(), "failed: probe"],
  ])("line %j", (failed, reasons, want) => expect(failedLine(failed, reasons)).toBe(want));

  it.each([
    [offline, "couldn't download the speech model"],
    ["ffprobe couldn't read the file: Invalid data found", "ffprobe couldn't read the file"],
    ["couldn't download pictures (a; b): no network connection", "couldn't download pictures"],
    ["the step crashed", "the step crashed"],
  ])("short reason of %j", (reason, want) => expect(shortReason(reason)).toBe(want));

  // Three files of an offline scan: the card already shows the job's sentence, which names the
  // two models; a file's own reason (the broken file's) is not in it.
  const picture = "couldn't download the picture search model (vision_model_fp16.onnx): no network connection";
  const broken = "ffmpeg couldn't read frames: moov atom not found";
  const offlineFile = { failed: ["transcribe", "visual"], reasons: new Map([["transcribe", offline], ["visual", picture]]) };
  const brokenFile = { failed: ["frames"], reasons: new Map([["frames", broken]]) };
  const explained = `${offline}; ${picture}`;
  const models = "couldn't download the speech model and the picture search model";
  it.each([
    [
      "reasons the card shows read short on every file",
      [offlineFile, offlineFile, offlineFile],
      explained,
      Array(3).fill(`failed: transcribe, visual (${models})`),
    ],
    [
      "with nothing shown above, whole on the first file and short after",
      [offlineFile, offlineFile],
      null,
      [`failed: transcribe, visual (${offline}; ${picture})`, `failed: transcribe, visual (${models})`],
    ],
    [
      "a file's own reason stays whole beside the short ones",
      [{ failed: ["frames", "transcribe"], reasons: new Map([["frames", broken], ["transcribe", offline]]) }, brokenFile],
      explained,
      [`failed: frames, transcribe (${broken}; couldn't download the speech model)`, "failed: frames (ffmpeg couldn't read frames)"],
    ],
    ["a step without a reason names only the step", [{ failed: ["probe"], reasons: new Map() }], explained, ["failed: probe"]],
  ] as const)("lines: %s", (_name, files, shown, want) => expect(failedLines(files, shown)).toEqual(want));
});
