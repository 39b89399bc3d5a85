import { describe, expect, it } from "vitest";
import { autoProcessorText, freeLine, processorText, speechModelNote, usageLine, type SettingsRecord } from "../../src/screens/settings/SettingsSection";

const GB = 1024 ** 3;

describe("settings texts", () => {
  const options = [
    { id: "cpu", name: "CPU", ms: 80 },
    { id: "gpu0", name: "RTX 3060", ms: 12.4 },
  ];
  it.each([
    [{ selected: "auto", options, auto_choice: null }, "Automatic (measures your processors when indexing starts)"],
    [{ selected: "auto", options, auto_choice: "gpu0" }, "Automatic (RTX 3060 · 6.5× faster than CPU)"],
    [{ selected: "auto", options, auto_choice: "cpu" }, "Automatic (CPU)"],
    [{ selected: "auto", options: [], auto_choice: "gpu9" }, "Automatic (gpu9)"],
  ])("automatic processor %#", (p, want) => expect(autoProcessorText(p)).toBe(want));

  it.each([
    [{ id: "cpu", name: "CPU", ms: 79.6 }, "CPU only · 80 ms/image"],
    [{ id: "cpu", name: "CPU", ms: null }, "CPU only"],
    [{ id: "gpu0", name: "RTX 3060", ms: null }, "RTX 3060"],
  ])("processor entry %#", (o, want) => expect(processorText(o)).toBe(want));

  const storage = {
    storage_dir: "/d", is_default: true, default_dir: "/d", total_bytes: 3 * GB, index_bytes: GB, models_bytes: GB, thumbnails_bytes: GB,
    backups_bytes: 0, free_bytes: 1.5 * GB, drive: "/", min_free_bytes: GB,
  };
  it("warns when the free space is under twice the reserve, and leaves out empty backups", () => {
    expect(freeLine(storage)).toEqual({ text: "1.5 GB free on /. Running low: indexing pauses when less than 1.0 GB is free.", low: true });
    expect(freeLine({ ...storage, free_bytes: 2 * GB })).toEqual({ text: "2.0 GB free on /", low: false });
    expect(usageLine(storage)).toBe("Using 3.0 GB (index 1.0 GB, models 1.0 GB, thumbnails 1.0 GB).");
    expect(usageLine({ ...storage, backups_bytes: 1024 })).toMatch(/, backups 1 KB\)\.$/);
  });
});

import { backupSummary } from "../../src/screens/settings/Backups";

describe("backup summary", () => {
  it.each([
    [null, "Backups…"],
    [[], "No backups of the index yet (one is made each day)."],
    [[{ name: "a", time: "2026-12-18 03:00", bytes: 1 }], "1 backup of the index, newest 2026-12-18 03:00."],
    [[{ name: "b", time: "2026-12-18 04:00", bytes: 1 }, { name: "a", time: "2026-12-17 03:00", bytes: 1 }], "2 backups of the index, newest 2026-12-18 04:00."],
  ])("%j", (list, want) => expect(backupSummary(list)).toBe(want));
});

import { moveDestination, moveOutcome } from "../../src/screens/settings/StorageMove";

describe("data move destination", () => {
  it.each([
    ["D:\\Media", "D:\\Media\\Reelkit"],
    ["D:\\Media\\", "D:\\Media\\Reelkit"],
    ["D:\\Reelkit", "D:\\Reelkit"],
    ["/mnt/big", "/mnt/big/Reelkit"],
    ["/mnt/REELKIT", "/mnt/REELKIT"],
  ])("%s → %s", (picked, want) => expect(moveDestination(picked)).toBe(want));
});

describe("the speech model line", () => {
  const turbo = { id: "large-v3-turbo", label: "Large v3 Turbo", download_mb: 1620, notes: "Near-best accuracy; recommended with a GPU or Apple Silicon." };
  const rec = (downloaded: boolean | null | undefined, failed: string | null = null): SettingsRecord => ({
    selected: "auto", effective: "large-v3-turbo", device: "cpu", threads: 8, options: [turbo], effective_downloaded: downloaded,
    effective_download_error: failed,
  });
  it.each([
    ["on this computer", true, "Using Large v3 Turbo on CPU with 8 threads. Near-best accuracy; recommended with a GPU or Apple Silicon."],
    [
      "not downloaded yet",
      false,
      "Large v3 Turbo isn't on this computer yet: it downloads at the next scan (1.6 GB), then runs on CPU with 8 threads. Near-best accuracy; recommended with a GPU or Apple Silicon.",
    ],
    ["an agent that cannot tell", undefined, "Using Large v3 Turbo on CPU with 8 threads. Near-best accuracy; recommended with a GPU or Apple Silicon."],
  ])("%s", (_name, downloaded, want) => expect(speechModelNote(rec(downloaded), turbo).join("")).toBe(want));
  it("a model whose download failed says why instead of promising it", () =>
    expect(speechModelNote(rec(false, "couldn't download the speech model (ggml-large-v3-turbo-q8_0.bin): no network connection"), turbo).join("")).toBe(
      "Large v3 Turbo isn't on this computer: couldn't download the speech model (ggml-large-v3-turbo-q8_0.bin): no network connection. The next scan tries again; it then runs on CPU with 8 threads. Near-best accuracy; recommended with a GPU or Apple Silicon.",
    ));
});

describe("the end of a data move", () => {
  const base = { target: "/mnt/big/Reelkit", done: 0, total: 0, error: null, left: [] };
  it.each([
    ["a move this page followed restarts", { ...base, status: "done" }, true, "Moved to /mnt/big/Reelkit. Restarting…"],
    ["a move the agent finished at its start is only said", { ...base, status: "done" }, false, "Moved to /mnt/big/Reelkit."],
    [
      "old files left behind are named",
      { ...base, status: "done", left: ["/d/thumbs"] },
      false,
      "Moved to /mnt/big/Reelkit. Some old files couldn’t be removed; delete them yourself: /d/thumbs",
    ],
    [
      "a failure says where the data is once, in the agent's words",
      { ...base, status: "error", error: "The move to /mnt/big/Reelkit was stopped before it finished. Nothing was moved: the data stays in /d." },
      false,
      "Couldn’t move the data: The move to /mnt/big/Reelkit was stopped before it finished. Nothing was moved: the data stays in /d.",
    ],
  ])("%s", (_name, state, followed, want) => expect(moveOutcome(state, followed)).toBe(want));
});
