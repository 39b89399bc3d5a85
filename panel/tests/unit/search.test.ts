import { describe, expect, it } from "vitest";
import { searchQuery } from "../../src/api/client";
import { cardText } from "../../src/screens/search/ResultCard";
import { countLine, hasMinusWord } from "../../src/screens/search/SearchScreen";
import { agentFilters, filterActive, hasMore, leftOutLine, readLeftOut, searchOnSwitch, sessionText, type Filters } from "../../src/screens/search/useSearch";
import type { ResultRecord } from "../../src/lib/ranges";

const none: Filters = { show: "", file: "", action: false, character: null, kind: "visual" };

describe("search filters", () => {
  it.each([
    [none, "q=rain&limit=50&kinds=visual", false],
    [{ ...none, kind: "dialogue" as const }, "q=rain&limit=50&kinds=dialogue", false],
    [{ ...none, show: "Harbour", action: true, character: { id: "c1", name: "Mia" }, file: "a9" }, "q=rain&limit=50&show=Harbour&kinds=visual&action=true&character=c1&file=a9", true],
  ])("%j is sent as %s", (f, want, active) => {
    expect(searchQuery("rain", agentFilters(f), null, true, 50)).toBe(want);
    expect(filterActive(f)).toBe(active);
  });

  it.each([
    ["fight -indoors", true],
    ["-rain", true],
    ["well-known", false],
    ["a - b", false],
  ])("minus words in %s: %s", (q, want) => expect(hasMinusWord(q)).toBe(want));
});

describe("saved session", () => {
  it("drops the thumbnails only when the text would pass the cap", () => {
    const hit = (thumb: string): ResultRecord => ({ asset_id: "a", path: "/a.mov", start_sec: 1, thumb });
    const small = { query: "q", filters: none, results: [hit("data:x")], searched: null, similarTo: null, picked: [] };
    expect(JSON.parse(sessionText(small)).results[0].thumb).toBe("data:x");
    const big = { ...small, results: [hit("x".repeat(1_100_000)), hit("y".repeat(1_000_000))], similarTo: hit("z"), picked: [{ key: "a@1", hit: hit("p"), label: "q" }] };
    const stored = JSON.parse(sessionText(big));
    expect(stored.results.map((r: ResultRecord) => r.thumb)).toEqual([null, null]);
    expect(stored.similarTo.thumb).toBeNull();
    expect(stored.picked[0].hit.thumb).toBeNull();
    expect(stored.query).toBe("q");
  });
});

describe("card text", () => {
  const r = (kind: string, snippet: string, characters: string[]): ResultRecord => ({ asset_id: "a", path: "/a", start_sec: 0, kind, snippet, characters });
  it.each([
    [r("visual", "Visual match", []), ""],
    [r("visual", "Visual match", ["Mia", "Jo"]), "Mia, Jo"],
    [r("dialogue", "Thank [you]", ["Mia"]), "Thank [you] · Mia"],
    [r("character", "Mia", ["Mia"]), "Mia"],
  ])("%j", (hit, want) => expect(cardText(hit)).toBe(want));
});

import { matchCharacters, mentionToken, withoutMention } from "../../src/screens/search/mention";

describe("character mentions", () => {
  it.each([
    ["fight @na", "na"],
    ["@", ""],
    ["fight @", ""],
    ["mail@home", null],
    ["fight @na more", null],
    ["fight", null],
  ])("%j has the token %j", (q, want) => expect(mentionToken(q)).toBe(want));

  const list = ["Anna Bell", "Nadia", "Jonas", "Dr. Nash-Ro", "Bob", "C1", "C2", "C3", "C4", "C5"].map((name, i) => ({ id: `c${i}`, name }));
  it.each([
    ["na", ["Nadia", "Dr. Nash-Ro", "Anna Bell", "Jonas"]],
    ["", list.slice(0, 8).map((c) => c.name)],
    ["nashro", ["Dr. Nash-Ro"]],
    ["zz", []],
  ])("@%s offers %j", (token, want) => expect(matchCharacters(list, token).map((c) => c.name)).toEqual(want));

  it("choosing leaves the words before the mention", () => {
    expect(withoutMention("fight @na")).toBe("fight");
    expect(withoutMention("@")).toBe("");
  });
});

describe("paging", () => {
  const list = (n: number) => Array.from({ length: n }, (_, i) => i);
  it.each([
    [null, 50, false],
    [list(49), 50, false],
    [list(50), 50, true],
    [list(150), 150, true],
    [list(200), 200, false],
    // A screenshot or similar-shots answer (30 at most) under the last text search's page.
    [list(30), 100, false],
  ])("%# more: %s", (results, limit, want) => expect(hasMore(results, limit)).toBe(want));
});

describe("the kind switch", () => {
  it.each([
    ["a line typed under Shots is searched under Dialogue at once", "bring the umbrella", none, "dialogue", { ...none, kind: "dialogue" }],
    ["the same kind again sends nothing", "bring the umbrella", none, "visual", null],
    ["a blank query without filters sends nothing", "  ", none, "dialogue", null],
    ["a character mention still being typed sends nothing", "fight @na", none, "dialogue", null],
    ["a blank query with a show browses the new kind", "", { ...none, show: "Harbour" }, "dialogue", { ...none, show: "Harbour", kind: "dialogue" }],
    ["other filters go along", "rain", { ...none, kind: "dialogue" as const, action: true }, "visual", { ...none, action: true, kind: "visual" }],
  ] as const)("%s", (_name, query, filters, kind, want) => expect(searchOnSwitch(query, filters, kind)).toEqual(want));

  it.each([
    ["a searched kind with nothing found", 0, { label: "umbrella", ms: 1200, kind: "dialogue" as const }, "dialogue", "No results for “umbrella” · 1.2 s"],
    ["the other kind's empty answer is not called No results", 0, { label: "umbrella", ms: 1200, kind: "visual" as const }, "dialogue", "Dialogue hasn't been searched for “umbrella” yet"],
    ["the other kind's results are named by their kind", 3, { label: "umbrella", ms: 800, kind: "visual" as const }, "dialogue", "3 Shots results for “umbrella” · 0.8 s"],
    ["one result of this kind", 1, { label: "umbrella", ms: 800, kind: "dialogue" as const }, "dialogue", "1 result for “umbrella” · 0.8 s"],
    ["a screenshot search has no kind", 0, { label: "Screenshot", ms: 500 }, "dialogue", "No results for “Screenshot” · 0.5 s"],
  ] as const)("count line: %s", (_name, hits, searched, kind, want) => expect(countLine(hits, searched, kind)).toBe(want));
});

describe("parts a search left out", () => {
  it.each([
    ["nothing left out", [], [], null],
    ["an agent without the lists", undefined, undefined, null],
    ["names only, in readable words", ["pictures", "meaning", "speech"], undefined, "Left out: picture search; meaning search; speech."],
    [
      "the agent's own phrases",
      ["meaning", "pictures"],
      [
        { part: "meaning", reason: "missing", text: "meaning search: no model yet" },
        { part: "pictures", reason: "failed", text: "picture search: the model failed" },
      ],
      "Left out: meaning search: no model yet; picture search: the model failed.",
    ],
    ["a name without a phrase keeps its words", ["reranker", "pictures"], [{ part: "pictures", reason: "missing", text: "picture search: no model yet" }], "Left out: re-ranking; picture search: no model yet."],
    ["entries that name nothing are dropped", [7, null, "", "picture re-rank"], [{ text: "x" }, null], "Left out: picture re-ranking."],
  ])("%s", (_name, names, why, want) => expect(leftOutLine(readLeftOut(names, why))).toBe(want));
});
