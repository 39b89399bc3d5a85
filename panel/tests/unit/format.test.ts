import { describe, expect, it } from "vitest";
import { baseName, formatBytes, formatDuration, formatTime, padRange } from "../../src/lib/format";
import { helpPage } from "../../src/lib/brand";
import { addedNotice } from "../../src/lib/added";
import { reorder, stageChips } from "../../src/lib/queue";

describe("formatTime", () => {
  it.each([
    [59.9, "0:59"],
    [0, "0:00"],
    [-4, "0:00"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725.5, "1:02:05"],
    [Number.NaN, "0:00"],
  ])("%s → %s", (s, want) => expect(formatTime(s)).toBe(want));
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5.5 * 1024 ** 3, "5.5 GB"],
    [1024 ** 5, "1024.0 TB"],
  ])("%s → %s", (n, want) => expect(formatBytes(n)).toBe(want));
});

describe("formatDuration", () => {
  it.each([
    [0, "under a minute"],
    [59, "under a minute"],
    [60, "about 1 min"],
    [5340, "about 89 min"],
    [5370, "about 1 h 30 min"],
    [7200, "about 2 h"],
    [7229, "about 2 h"],
    [7230, "about 2 h 1 min"],
  ])("%s → %s", (s, want) => expect(formatDuration(s)).toBe(want));
});

describe("names and ranges", () => {
  it.each([
    ["/footage/a/clip.mov", "clip.mov"],
    ["D:\\Media\\ep01.mkv", "ep01.mkv"],
    ["mixed/dir\\file.wav", "file.wav"],
    ["bare.mp4", "bare.mp4"],
    ["/trailing/", ""],
  ])("baseName(%s) → %s", (p, want) => expect(baseName(p)).toBe(want));

  it("padRange keeps half a second of air, never before 0", () => {
    expect(padRange(0.2, undefined)).toEqual([0, null]);
    expect(padRange(10, 12)).toEqual([9.5, 12.5]);
  });

  it.each([
    ["desktop", "https://x.test/help-desktop-app"],
    ["premiere", "https://x.test/help-premiere-pro"],
    ["aftereffects", "https://x.test/help-after-effects"],
    ["browser", "https://x.test/help-getting-started"],
  ])("help page of %s", (id, want) => expect(helpPage(id, "https://x.test/")).toBe(want));
});

describe("addedNotice", () => {
  const folder = { id: "a", name: "A", kind: "folder", root_path: "/a", asset_count: 1 };
  const files = { id: "f", name: "Files", kind: "files", root_path: "", asset_count: 3 };
  it.each([
    [[folder, { ...folder, id: "b" }], 3, [{ path: "/x/notes.txt", reason: "not a video or audio file" }],
      "Added 2 folders and 3 files. Skipped: notes.txt (not a video or audio file)."],
    [[folder], 0, [], "Added 1 folder."],
    [[files], 1, [], "Added 1 file."],
    [[files], 2, [{ path: "C:\\a.doc", reason: "x" }, { path: "/b.txt", reason: "y" }], "Added 2 files. Skipped: a.doc (x), b.txt (y)."],
  ])("%#", (libraries, added, skipped, want) => {
    expect(addedNotice({ libraries, jobs: [], files_added: added, skipped })).toBe(want);
  });
});

describe("scan queue", () => {
  const ids = ["a", "b", "c", "d", "e"];
  it.each([
    ["e", 0, ["e", "a", "b", "c", "d"]],
    ["c", 1, ["a", "c", "b", "d", "e"]],
    ["a", 1, ["b", "a", "c", "d", "e"]],
    ["e", 9, ["a", "b", "c", "d", "e"]],
    ["b", -3, ["b", "a", "c", "d", "e"]],
    ["zz", 0, ["a", "b", "c", "d", "e"]],
  ])("move %s to %s", (id, target, want) => expect(reorder(ids, id, target)).toEqual(want));

  it("chips leave out semantic and label the rest", () => {
    expect(stageChips(["visual", "semantic", "transcribe", "looks", "unknown"])).toEqual([
      "Shots",
      "Dialogue",
      "Watching shots",
      "unknown",
    ]);
  });
});
