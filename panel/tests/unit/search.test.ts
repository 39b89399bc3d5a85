import { describe, expect, it } from "vitest";
import { searchQuery } from "../../src/api/client";
import { AgentError, errorFromAnswer } from "../../src/api/errors";
import { sendResolved } from "../../src/screens/search/ExportBar";
import { cardText } from "../../src/screens/search/ResultCard";
import { countLine, emptyNote, hasMinusWord, type EmptyNote } from "../../src/screens/search/SearchScreen";
import { agentFilters, filterActive, hasMore, leftOutLine, readLeftOut, searchKind, searchOnSwitch, sessionText, unsearchable, type Answer, type Filters, type Searched } from "../../src/screens/search/useSearch";
import type { ResultRecord } from "../../src/lib/ranges";
import type { Pick } from "../../src/screens/search/useSearch";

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

describe("an empty answer", () => {
  const pictures = { part: "pictures", text: "picture search: no model yet" };
  const meaning = { part: "meaning", text: "meaning search: no model yet" };
  const loading = { part: "pictures", text: "picture search: still loading, ready in a moment" };
  const reranker = { part: "reranker", text: "re-ranking: no model yet" };
  const reword = `Try fewer words, a character's name, or describe what's on screen ("rain at night").`;
  const cannot = "Shots can't be searched yet (picture search: no model yet; meaning search: no model yet).";
  const shots = (leftOut: Searched["leftOut"], elsewhere?: Searched["elsewhere"], label = "Москва") => ({ label, kind: "visual" as const, leftOut, elsewhere });
  const notes: [string, Parameters<typeof emptyNote>[0], string, EmptyNote][] = [
    ["every part of Shots left out, two lines in Dialogue", shots([reranker, pictures, meaning], { kind: "dialogue", count: 2, full: false }), "Москва", { lines: [cannot], way: { kind: "dialogue", label: "See 2 Dialogue results" }, tellsLeftOut: true }],
    ["one line in Dialogue", shots([pictures, meaning], { kind: "dialogue", count: 1, full: false }), "Москва", { lines: [cannot], way: { kind: "dialogue", label: "See 1 Dialogue result" }, tellsLeftOut: true }],
    ["a full page in Dialogue may hold more", shots([pictures, meaning], { kind: "dialogue", count: 50, full: true }), "Москва", { lines: [cannot], way: { kind: "dialogue", label: "See 50+ Dialogue results" }, tellsLeftOut: true }],
    ["nothing in Dialogue either", shots([pictures, meaning], { kind: "dialogue", count: 0, full: false }), "Москва", { lines: [cannot, "No Dialogue results for “Москва” either."], tellsLeftOut: true }],
    ["browsing by filters, nothing in Dialogue either", shots([pictures, meaning], { kind: "dialogue", count: 0, full: false }, ""), "", { lines: [cannot, "No Dialogue results either."], tellsLeftOut: true }],
    ["the Dialogue count could not be had", shots([pictures, meaning]), "Москва", { lines: [cannot], way: { kind: "dialogue", label: "Search Dialogue instead" }, tellsLeftOut: true }],
    ["a part still loading is said as such", shots([loading, meaning], { kind: "dialogue", count: 2, full: false }), "Москва", { lines: ["Shots can't be searched yet (picture search: still loading, ready in a moment; meaning search: no model yet)."], way: { kind: "dialogue", label: "See 2 Dialogue results" }, tellsLeftOut: true }],
    ["some parts left out: the search ran", shots([pictures]), "Москва", { lines: [reword], tellsLeftOut: false }],
    ["none left out", shots([]), "Москва", { lines: [reword], tellsLeftOut: false }],
    ["none left out, with a minus word", shots([]), "fight -indoors", { lines: [`${reword} Words after a minus leave out every result that mentions them.`], tellsLeftOut: false }],
    ["Dialogue always looks its words up", { label: "Москва", kind: "dialogue", leftOut: [pictures, meaning, { part: "speech", text: "speech: no model yet" }] }, "Москва", { lines: [reword], tellsLeftOut: false }],
    ["a screenshot search has no kind", { label: "Screenshot", leftOut: [pictures, meaning] }, "", { lines: [reword], tellsLeftOut: false }],
    ["no search yet", null, "", { lines: [reword], tellsLeftOut: false }],
  ];
  it.each(notes)("%s", (_name, searched, query, want) => expect(emptyNote(searched, query)).toEqual(want));

  it.each([
    ["every part", "visual", [meaning, pictures], [pictures, meaning]],
    ["some parts", "visual", [pictures, reranker], null],
    ["none", "visual", [], null],
    ["an answer without the list", "visual", undefined, null],
    ["Dialogue never", "dialogue", [pictures, meaning], null],
  ] as const)("Shots or Dialogue unsearchable, %s left out", (_name, kind, leftOut, want) => expect(unsearchable(kind, leftOut)).toEqual(want));
});

describe("a search of a kind that could not be searched", () => {
  const lost = readLeftOut(["pictures", "meaning"]);
  const line: ResultRecord = { asset_id: "a", path: "/ep01.mp4", start_sec: 1, kind: "subtitle" };
  const aborted = () => new DOMException("The operation was aborted.", "AbortError");
  type Reply = Answer | Error;
  const rows: [string, Filters, Reply, Reply | null, Partial<Answer> & { asked: string[] }][] = [
    ["Shots lost every part: Dialogue is counted", none, { hits: [], leftOut: lost }, { hits: [line, line], leftOut: [] }, { asked: ["visual", "dialogue"], elsewhere: { kind: "dialogue", count: 2, full: false } }],
    ["a full page of Dialogue", none, { hits: [], leftOut: lost }, { hits: [line, line, line] }, { asked: ["visual", "dialogue"], elsewhere: { kind: "dialogue", count: 3, full: true } }],
    ["no Dialogue line either", none, { hits: [], leftOut: lost }, { hits: [] }, { asked: ["visual", "dialogue"], elsewhere: { kind: "dialogue", count: 0, full: false } }],
    ["some Shots parts ran: nothing more is asked", none, { hits: [], leftOut: readLeftOut(["pictures"]) }, null, { asked: ["visual"], elsewhere: undefined }],
    ["nothing left out", none, { hits: [], leftOut: [] }, null, { asked: ["visual"], elsewhere: undefined }],
    ["Shots found something without its parts", none, { hits: [line], leftOut: lost }, null, { asked: ["visual"], elsewhere: undefined }],
    ["Dialogue found nothing: it ran", { ...none, kind: "dialogue" }, { hits: [], leftOut: lost }, null, { asked: ["dialogue"], elsewhere: undefined }],
    ["counting failed: the Shots answer stands", none, { hits: [], leftOut: lost }, new Error("Tavelin couldn't do that (error 500)"), { asked: ["visual", "dialogue"], elsewhere: undefined }],
  ];
  it.each(rows)("%s", async (_name, f, first, second, want) => {
    const asked: string[] = [];
    const filters: Filters[] = [];
    const ask = async (wanted: Filters): Promise<Answer> => {
      asked.push(wanted.kind);
      filters.push(wanted);
      const reply = asked.length === 1 ? first : second;
      if (reply === null) throw new Error("asked once too often");
      if (reply instanceof Error) throw reply;
      return reply;
    };
    const answer = await searchKind(ask, "Москва", { ...f, show: "Harbour" }, 3, new AbortController().signal);
    expect(asked).toEqual(want.asked);
    expect(answer.hits).toEqual((first as Answer).hits);
    expect(answer.elsewhere).toEqual(want.elsewhere);
    // The other kind's answer is kept for the switch, with the same words and filters.
    if (want.elsewhere && second && !(second instanceof Error)) {
      expect(answer.kept?.answer).toBe(second);
      expect(answer.kept?.label).toBe("Москва");
      expect(answer.kept?.limit).toBe(3);
      expect(filters[1]).toEqual({ ...f, show: "Harbour", kind: "dialogue" });
      expect(answer.kept?.filters).toEqual(filters[1]);
    } else expect(answer.kept).toBeUndefined();
  });

  it("a stop while counting ends the whole search", async () => {
    let n = 0;
    const ask = async (): Promise<Answer> => {
      if (n++ === 0) return { hits: [], leftOut: lost };
      throw aborted();
    };
    await expect(searchKind(ask, "Москва", none, 50, new AbortController().signal)).rejects.toThrow(/aborted/);
  });
});

describe("exporting picks the index no longer holds", () => {
  const pick = (asset: string, at: number): Pick => ({ key: `${asset}@${at}`, hit: { asset_id: asset, path: `/${asset}.mov`, start_sec: at }, label: "" });
  const here = pick("here", 1);
  const alsoHere = pick("also-here", 2);
  const goneA = pick("gone-a", 3);
  const goneA2 = pick("gone-a", 9);
  const goneB = pick("gone-b", 4);
  // The agent's answer, read as the client reads it.
  const notFound = (id: string) => errorFromAnswer(404, { detail: `file not found: ${id}`, code: "file_not_found", asset_id: id });
  // An agent that knows `known` and, like the real one, refuses a request for its first unknown file.
  const agent = (known: string[], other?: unknown) => {
    const sent: string[][] = [];
    const send = async (picks: Pick[]) => {
      sent.push(picks.map((p) => p.key));
      if (other) throw other;
      const unknown = picks.find((p) => !known.includes(p.hit.asset_id));
      if (unknown) throw notFound(unknown.hit.asset_id);
      return { clips: picks.length };
    };
    return { send, sent };
  };

  it.each([
    ["all in the index: sent once", [here, alsoHere], { clips: 2 }, [], [["here@1", "also-here@2"]]],
    ["one from another index is left out, the rest sent", [here, goneA, alsoHere], { clips: 2 }, ["gone-a@3"],
      [["here@1", "gone-a@3", "also-here@2"], ["here@1", "also-here@2"]]],
    ["two moments of one missing file go together", [goneA, here, goneA2], { clips: 1 }, ["gone-a@3", "gone-a@9"],
      [["gone-a@3", "here@1", "gone-a@9"], ["here@1"]]],
    ["two missing files, one refusal each", [goneB, here, goneA], { clips: 1 }, ["gone-b@4", "gone-a@3"],
      [["gone-b@4", "here@1", "gone-a@3"], ["here@1", "gone-a@3"], ["here@1"]]],
    ["none in the index: nothing to send", [goneA, goneB], null, ["gone-a@3", "gone-b@4"], [["gone-a@3", "gone-b@4"], ["gone-b@4"]]],
  ])("%s", async (_name, picks, answer, left, sent) => {
    const a = agent(["here", "also-here"]);
    const heard: string[] = [];
    const got = await sendResolved(picks, a.send, (gone) => heard.push(...gone.map((p) => p.key)));
    expect({ answer: got.answer, left: got.left.map((p) => p.key), sent: a.sent }).toEqual({ answer, left, sent });
    expect(heard).toEqual(left);
  });

  it("picks left out before another failure are still heard of", async () => {
    const full = new AgentError("couldn't save the export: No space left on device", { status: 400 });
    let calls = 0;
    const send = async (picks: Pick[]) => {
      calls += 1;
      if (calls === 1) throw notFound(picks.find((p) => p.hit.asset_id === "gone-a")!.hit.asset_id);
      throw full;
    };
    const heard: string[] = [];
    await expect(sendResolved([here, goneA], send, (gone) => heard.push(...gone.map((p) => p.key)))).rejects.toBe(full);
    expect(heard).toEqual(["gone-a@3"]);
  });

  it.each([
    ["a file not found that was not sent", notFound("someone-else")],
    ["another failure", new AgentError("couldn't save the export: No space left on device", { status: 400 })],
    ["a 404 of another kind", new AgentError("Not Found", { status: 404 })],
    ["the sentence alone, without its code", errorFromAnswer(404, { detail: "file not found: here" })],
    ["another code", errorFromAnswer(404, { detail: "file not found: here", code: "other", asset_id: "here" })],
  ])("%s fails the export as it is", async (_name, error) => {
    const a = agent(["here"], error);
    await expect(sendResolved([here], a.send)).rejects.toBe(error);
    expect(a.sent).toEqual([["here@1"]]);
  });
});
