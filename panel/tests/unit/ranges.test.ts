import { describe, expect, it } from "vitest";
import { clipTime, defaultRange, playerWindow, setIn, setOut, splitResults, type ResultRecord } from "../../src/lib/ranges";

const hit = (kind: string, start: number, end: number | null): ResultRecord => ({ asset_id: "a", path: "/a.mov", kind, start_sec: start, end_sec: end });

describe("clip ranges", () => {
  it.each([
    ["subtitle", 12, 14, 11.5, 14.5],
    ["dialogue", 0.2, 1, 0, 1.5],
    ["visual", 12, 40, 12, 40],
    ["visual", 12, null, 11.5, 16.5],
    ["visual", 12, 12, 11.5, 12.5],
  ])("%s %d-%s has the default range", (kind, s, e, a, b) => {
    const r = defaultRange(hit(kind as string, s as number, e as number | null));
    expect(r.in).toBeCloseTo(a as number);
    expect(r.out).toBeCloseTo(b as number);
  });

  it.each([
    [100, 104, 95, 109],
    [100, 160, 100, 160],
    [2, 3, 0, 8],
    [100, 125, 97.5, 127.5],
  ])("a clip %d-%d plays in the window %d-%d", (a, b, s, e) => {
    const w = playerWindow({ in: a, out: b });
    expect(w.start).toBeCloseTo(s);
    expect(w.end).toBeCloseTo(e);
  });

  it("keeps the start 0.2 s before the end and the end inside the window", () => {
    const w = { start: 95, end: 109 };
    expect(setIn({ in: 100, out: 104 }, 200, w)).toEqual({ in: 103.8, out: 104 });
    expect(setIn({ in: 100, out: 104 }, 10, w)).toEqual({ in: 95, out: 104 });
    expect(setOut({ in: 100, out: 104 }, 200, w)).toEqual({ in: 100, out: 109 });
    expect(setOut({ in: 100, out: 104 }, 0, w).out).toBeCloseTo(100.2);
  });

  it.each([
    [0, "0:00.0"],
    [11.99, "0:11.9"],
    [61.25, "1:01.2"],
    [600, "10:00.0"],
  ])("writes %d as %s", (t, want) => expect(clipTime(t)).toBe(want));

  it.each([
    [["direct", "direct", "loose", "loose"], 2, 2],
    [[null, null], 2, 0],
    [["loose", "direct"], 0, 2],
    [["direct", "direct"], 2, 0],
  ])("splits %j", (matches, first, second) => {
    const [a, b] = splitResults(matches.map((m) => ({ match: m as "direct" | "loose" | null })));
    expect([a.length, b.length]).toEqual([first, second]);
  });
});
