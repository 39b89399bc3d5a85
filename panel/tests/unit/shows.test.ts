import { describe, expect, it } from "vitest";
import { castLine, initialChoices, pathsByShow, pickedLine, showMeta, toUnknownShows, unknownLine } from "../../src/screens/library/shows";

describe("library shows", () => {
  it.each([
    [1, "1 clip doesn't say which show it's from"],
    [3, "3 clips don't say which show they're from"],
  ])("%i unknown clips", (n, want) => expect(unknownLine(n)).toBe(want));

  it("starts every folder and file with its guess", () => {
    const groups = [
      { folder: "", guess: "A", mixed: false, files: [{ path: "/l/x.mp4", guess: null }] },
      { folder: "s2", guess: null, mixed: true, files: [{ path: "/l/s2/y.mp4", guess: "B" }, { path: "/l/s2/z.mp4", guess: null }] },
    ];
    expect(initialChoices(groups)).toEqual({ "folder:": "A", "/l/s2/y.mp4": "B" });
  });

  it("groups chosen files by show for one call per show, leaving unchosen ones out", () => {
    const files = ["a", "b", "c", "d"].map((p) => ({ path: p, guess: null }));
    expect(pathsByShow(files, { a: "Show A", b: "Show B", c: "Show A", "folder:": "Show C" })).toEqual([
      ["Show A", ["a", "c"]],
      ["Show B", ["b"]],
    ]);
  });

  it("describes casts and AniList results", () => {
    expect(castLine({ id: "anilist:1", title: "Harbour", confirmed: 1, cast_size: 0 })).toBe("Cast: Harbour · fetching…");
    expect(castLine({ id: "anilist:1", title: "Harbour", confirmed: 1, cast_size: 12 })).toBe("Cast: Harbour · 12 characters, 0 portraits");
    expect(castLine({ id: "anilist:1", title: "Harbour", confirmed: 1, cast_size: 12, portraits: 9 })).toBe("Cast: Harbour · 12 characters, 9 portraits");
    expect(showMeta({ id: 5, title: "T", format: "TV", year: 2019, episodes: 12 })).toBe("TV · 2019 · 12 eps");
    expect(showMeta({ id: 5, title: "T", format: null, year: null, episodes: null })).toBe("");
    expect(pickedLine({ id: 5, title: "T" })).toEqual({ id: "anilist:5", title: "T", confirmed: 1, cast_size: 0, portraits: 0 });
    expect(toUnknownShows(null)).toEqual({ shows: [], groups: [] });
  });
});
