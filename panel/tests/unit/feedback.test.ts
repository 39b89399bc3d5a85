import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AFTER_SEARCH_MS, AFTER_USE_MS, Asker, QUESTIONS, opensForm, type Question } from "../../src/screens/frame/questions";
import { tourLayout, tourSteps } from "../../src/screens/frame/Tour";
import { platformOf, revealTitle, type Platform } from "../../src/lib/platform";
import { nothingScanned, placeholderFor, savedLine } from "../../src/screens/settings/TestSearches";
import { AgentError } from "../../src/api/errors";

/** An agent that allows the listed questions and records what it was asked. */
function agent(allowed: string[] | "fail") {
  const asked: string[] = [];
  return {
    asked,
    mayAsk: (q: string) => {
      asked.push(q);
      return allowed === "fail" ? Promise.reject(new Error("down")) : Promise.resolve(allowed.includes(q));
    },
  };
}

describe("feedback question moments", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks pmf then found_it a minute after a search, and shows the first allowed", async () => {
    const a = agent(["found_it"]);
    const shown: (Question["id"] | null)[] = [];
    const asker = new Asker(a, (q) => shown.push(q));
    asker.searched("s1");
    await vi.advanceTimersByTimeAsync(AFTER_SEARCH_MS - 1);
    expect(a.asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(a.asked).toEqual(["pmf", "found_it"]);
    expect(shown).toEqual(["found_it"]);
  });

  it("a use shortens the wait to 8 s, and the same search never asks twice", async () => {
    const a = agent([]);
    const asker = new Asker(a, () => undefined);
    asker.searched("s1");
    await vi.advanceTimersByTimeAsync(5000);
    asker.used("s1");
    await vi.advanceTimersByTimeAsync(AFTER_USE_MS);
    expect(a.asked).toEqual(["pmf", "found_it"]);
    asker.used("s1");
    await vi.advanceTimersByTimeAsync(AFTER_SEARCH_MS);
    expect(a.asked).toEqual(["pmf", "found_it"]);
    // A newer search replaces a pending timer.
    asker.searched("s2");
    await vi.advanceTimersByTimeAsync(1000);
    asker.searched("s3");
    await vi.advanceTimersByTimeAsync(AFTER_SEARCH_MS);
    expect(a.asked.length).toBe(4);
  });

  it("one question at a time; a failed check stops the pass silently", async () => {
    const a = agent(["first_scan", "pmf"]);
    const shown: (Question["id"] | null)[] = [];
    const asker = new Asker(a, (q) => shown.push(q));
    asker.scanned();
    await vi.advanceTimersByTimeAsync(0);
    asker.searched("s1");
    await vi.advanceTimersByTimeAsync(AFTER_SEARCH_MS);
    expect(shown).toEqual(["first_scan"]);
    asker.done();
    expect(shown.at(-1)).toBeNull();
    const down = agent("fail");
    const quiet = new Asker(down, (q) => shown.push(q));
    quiet.used("s9");
    await vi.advanceTimersByTimeAsync(AFTER_USE_MS);
    expect(down.asked).toEqual(["pmf"]);
    expect(shown.length).toBe(2);
  });

  it.each([
    ["found_it", "yes", false],
    ["found_it", "not_quite", true],
    ["found_it", "no", true],
    ["pmf", "very", true],
    ["pmf", "not", true],
    ["first_scan", "slow", false],
  ] as const)("%s answered %s opens the form: %s", (q, answer, form) => expect(opensForm(QUESTIONS[q], answer)).toBe(form));
});

describe("tour", () => {
  it("tells a host that drags to drag, and others to insert", () => {
    expect(tourSteps(true)[4].text).toMatch(/^Double-click a result to preview it and set where it starts and ends\. Then drag it by the handle/);
    expect(tourSteps(false)[4].text).toBe("Double-click a result to preview it, then insert it into your timeline.");
    expect(tourSteps(false).map((s) => s.title)).toEqual(["Welcome to Tavelin", "1. Add your footage", "2. Describe what you need", "3. Dialogue or shots", "4. Use the result"]);
  });
  // Only what is true on the computer the panel runs on: the editors that run there, and the
  // name of its file manager.
  it.each([
    ["Linux x86_64", "linux", "into Resolve or any editor", "Show the source file in the file manager"],
    ["Win32", "windows", "into CapCut, Vegas, Resolve or any editor", "Show the source file in Explorer"],
    ["MacIntel", "mac", "into CapCut, Resolve or any editor", "Show the source file in Finder"],
    ["", "linux", "into Resolve or any editor", "Show the source file in the file manager"],
  ] as const)("on %j (%s) the tour says %j and the result's button %j", (nav, platform, drag, reveal) => {
    expect(platformOf(nav)).toBe(platform);
    expect(tourSteps(true, platform as Platform)[4].text).toContain(`by the handle at its top right ${drag}, or tick several and Export.`);
    expect(revealTitle(platform as Platform)).toBe(reveal);
  });
  it.each([
    [null, 700, { spot: null, cardTop: 80 }],
    [{ top: 10, left: 20, width: 100, height: 30 }, 700, { spot: { top: 6, left: 16, width: 108, height: 38 }, cardTop: 48 }],
    [{ top: 600, left: 0, width: 50, height: 40 }, 700, { spot: { top: 596, left: -4, width: 58, height: 48 }, cardTop: 510 }],
  ])("layout %#", (rect, h, want) => expect(tourLayout(rect, h)).toEqual(want));
});

describe("test searches", () => {
  it("words the form by kind and counts what is saved", () => {
    expect(placeholderFor("visual")).toBe("How would you search for this shot?");
    expect(placeholderFor("dialogue")).toBe("How would you search for this line?");
    expect(savedLine(null)).toMatch(/^0 saved\. Write it the way you would when editing/);
    expect(savedLine(3)).toMatch(/^3 saved\./);
  });
  it.each([
    [new AgentError("nothing scanned yet", { status: 404 }), true],
    [new AgentError("Nothing scanned yet", { status: 404 }), true],
    [new AgentError("kind is visual or dialogue", { status: 400 }), false],
    ["nothing scanned", false],
  ])("nothing scanned %#", (e, want) => expect(nothingScanned(e)).toBe(want));
});
