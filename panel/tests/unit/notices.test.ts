import { describe, expect, it } from "vitest";
import { afterAgentAnswered, afterLibraries, afterTabChange, lasting, lost, passing } from "../../src/lib/notices";

describe("notices on a tab change", () => {
  it.each([
    ["a missing drive stays", lasting("Your library is on /media/usb, which isn't connected. Connect the drive and Tavelin picks it up again by itself."), true],
    ["a damaged index stays", lasting("Your index looks damaged. Settings → Storage → Backups has copies you can restore."), true],
    ["a lost agent's notice stays", lost("Tavelin stopped. Starting it again…"), true],
    ["what was just added goes", passing("Added 1 folder."), false],
  ])("%s", (_name, notice, stays) => expect(afterTabChange(notice)).toBe(stays ? notice : null));

  it("no notice stays none", () => expect(afterTabChange(null)).toBeNull());
});

describe("notices when the libraries change", () => {
  const added = passing("Added 2 folders.", ["lib-a", "lib-b"]);
  it.each([
    ["an add's notice stays while its libraries are there", added, ["lib-b", "lib-x", "lib-a"], true],
    ["it goes once one of them is removed", added, ["lib-a", "lib-x"], false],
    ["it goes once all are removed", added, [], false],
    ["a notice about no library stays", lost("Tavelin stopped. Starting it again…"), [], true],
    ["a passing notice without libraries stays", passing("Added 1 folder."), [], true],
  ])("%s", (_name, notice, ids, stays) => expect(afterLibraries(notice, ids)).toBe(stays ? notice : null));

  it("no notice stays none", () => expect(afterLibraries(null, ["lib-a"])).toBeNull());
});

describe("notices when the agent answers again", () => {
  it.each([
    ["the agent stopped: goes", lost("Tavelin stopped. Starting it again…"), false],
    ["the agent wasn't answering: goes", lost("Tavelin isn't answering right now. Starting it again…"), false],
    ["a missing drive stays", lasting("Your library is on /media/usb, which isn't connected. Connect the drive and Tavelin picks it up again by itself."), true],
    ["what was just added stays", passing("Added 1 folder.", ["lib-a"]), true],
  ])("%s", (_name, notice, stays) => expect(afterAgentAnswered(notice)).toBe(stays ? notice : null));

  it("no notice stays none", () => expect(afterAgentAnswered(null)).toBeNull());
});
