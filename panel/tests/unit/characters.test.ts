import { describe, expect, it } from "vitest";
import { faceTitle } from "../../src/screens/characters/FaceReview";
import {
  answerText,
  checkCount,
  countLine,
  joinTargets,
  moreText,
  namedText,
  normalizeName,
  rangeText,
  removedText,
  showCounts,
  splitCards,
  splitText,
  toCards,
  type CharacterCardRecord,
} from "../../src/screens/characters/model";

const card = (id: string, over: Partial<CharacterCardRecord> = {}): CharacterCardRecord => ({
  id,
  name: id,
  hidden: false,
  needs_name: false,
  faces: 10,
  episodes: 2,
  shows: [],
  samples: [],
  suggestions: [],
  offers: 0,
  ...over,
});

describe("name matching", () => {
  it.each([
    ["Yuuko", "yuko"],
    ["Youko", "yoko"],
    ["Shiina Mashiro", "shinamashiro"],
    ["Kōta", "kta"],
    ["Ryoo-2!", "ryo2"],
  ])("%s normalises to %s", (name, want) => expect(normalizeName(name)).toBe(want));

  it("finds a name spelled with one u or with uu, and drops letters outside a to z", () => {
    const cards = [card("a", { name: "Yuuko" }), card("b", { name: "Kōta" })];
    expect(splitCards(cards, "Yuko", "").named.map((c) => c.id)).toEqual(["a"]);
    expect(splitCards([card("c", { name: "Yuko" })], "yuuko", "").named.map((c) => c.id)).toEqual(["c"]);
    expect(splitCards(cards, "Kota", "").named).toEqual([]);
    expect(splitCards(cards, "Koota", "").named).toEqual([]);
  });
});

describe("the People lists", () => {
  const cards = [
    card("named", { shows: ["Harbour"] }),
    card("minor", { needs_name: true, faces: 1, episodes: 1 }),
    card("four", { needs_name: true, faces: 4, episodes: 1, shows: ["Harbour"] }),
    card("five", { needs_name: true, faces: 5, episodes: 1 }),
    card("twofiles", { needs_name: true, faces: 2, episodes: 2 }),
  ];

  it("sorts cards into named, who-is-this and minor", () => {
    const l = splitCards(cards, "", "");
    expect(l.named.map((c) => c.id)).toEqual(["named"]);
    expect(l.who.map((c) => c.id)).toEqual(["five", "twofiles"]);
    expect(l.minor.map((c) => c.id)).toEqual(["minor", "four"]);
  });

  it("filters by show", () => {
    const l = splitCards(cards, "", "Harbour");
    expect([...l.named, ...l.who, ...l.minor].map((c) => c.id)).toEqual(["named", "four"]);
  });

  it("counts shows most cards first", () => {
    expect(showCounts([card("a", { shows: ["B", "A"] }), card("b", { shows: ["A"] }), card("c", { shows: ["C"] })])).toEqual([
      { show: "A", count: 2 },
      { show: "B", count: 1 },
      { show: "C", count: 1 },
    ]);
  });

  it("offers named targets, then the first 50 shown unnamed groups, never the card itself or hidden ones", () => {
    const unnamed = Array.from({ length: 60 }, (_, i) => card(`u${i}`, { needs_name: true }));
    const list = [card("n1"), card("hid", { hidden: true }), ...unnamed, card("n2")];
    const t = joinTargets(list, "n1").map((c) => c.id);
    expect(t.slice(0, 2)).toEqual(["n2", "u0"]);
    expect(t).toHaveLength(51);
    expect(t).not.toContain("hid");
    expect(t).not.toContain("u50");
    const own = joinTargets(list, "u3").map((c) => c.id);
    expect(own).toHaveLength(51);
    expect(own).not.toContain("u3");
  });

  it("counts the offers of named cards only", () => {
    expect(checkCount([card("a", { offers: 2 }), card("b", { offers: 3 }), card("c", { needs_name: true, offers: 7 })])).toBe(5);
  });

  it.each([
    [250, 100, "Show 100 more of 150"],
    [130, 100, "Show 30 more of 30"],
    [100, 100, null],
  ])("%i cards with %i shown: %s", (total, shown, want) => expect(moreText(total, shown)).toBe(want));

  it("reads records with missing fields", () => {
    const [c] = toCards([{ id: "x", name: "Mia", hidden: 1 }]);
    expect(c).toMatchObject({ hidden: true, faces: 0, shows: [], samples: [], suggestions: [], offers: 0 });
    expect(toCards(null)).toEqual([]);
  });
});

describe("sentences", () => {
  it.each([
    [{ faces: 3, episodes: 1 }, "3 appearances · 1 file"],
    [{ faces: 30, episodes: 0 }, "30 appearances · 0 files"],
  ])("count line of %j", (c, want) => expect(countLine(c)).toBe(want));

  it("names or joins by the agent's answer", () => {
    expect(namedText({ name: "Mia", merged: true }, "mia")).toBe("Joined with Mia: they're the same character.");
    expect(namedText({ name: "Mia", merged: false }, "mia")).toBe("Named Mia.");
    expect(namedText(null, "Rin")).toBe("Named Rin.");
  });

  it("says how many faces moved", () => {
    expect(removedText(1, "Mia")).toBe("Removed 1 face from Mia.");
    expect(removedText(3, "Mia")).toBe("Removed 3 faces from Mia.");
    expect(splitText("")).toBe("Made a new unnamed group.");
    expect(splitText("Rin")).toBe("Made a new character: Rin.");
  });

  it.each([
    [{ joined: 3, declined: 0, named: 0 }, "3 joined."],
    [{ joined: 1, declined: 2, named: 1 }, "1 joined, 2 marked not them, 1 named."],
    [{ joined: 0, declined: 0, named: 0 }, ""],
  ])("answer counts %j", (c, want) => expect(answerText(c)).toBe(want));

  it.each([
    [0, 20, 45, "1–20 of 45"],
    [20, 20, 45, "21–40 of 45"],
    [40, 5, 45, "41–45 of 45"],
    [0, 1, 1, null],
  ])("offset %i with %i rows of %i", (offset, rows, total, want) => expect(rangeText(offset, rows, total)).toBe(want));

  it("titles a face with its file and time", () => {
    expect(faceTitle({ id: "f", thumb: null, start_sec: 3725.4, path: "C:\\clips\\ep01.mkv", assigned_by: "user" })).toBe(
      "ep01.mkv @ 1:02:05 · placed by you",
    );
    expect(faceTitle({ id: "f", thumb: null, start_sec: 65, path: "/m/ep02.mp4", assigned_by: null })).toBe("ep02.mp4 @ 1:05");
  });
});
