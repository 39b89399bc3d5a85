import { describe, expect, it } from "vitest";
import type { Job, Library } from "../../src/api/types";
import { jobPercent, jobProgressText, jobStatusText, scanUnderway, trayStatus } from "../../src/lib/jobs";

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
  ])("idle lines %#", (jobs, want) => expect(trayStatus(jobs, libs, new Map()).text).toBe(want));

  it("a failed scan is reported, and an unknown library reads as your footage", () => {
    const seen = new Map([["9", "running"]]);
    expect(trayStatus([job({ id: "9", library_id: "gone", status: "failed" })], libs, seen).finished).toBe(
      "your footage: the scan stopped with an error",
    );
  });
});
