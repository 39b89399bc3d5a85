import { describe, expect, it } from "vitest";
import { afterTabChange, lasting, passing } from "../../src/lib/notices";

describe("notices on a tab change", () => {
  it.each([
    ["a missing drive stays", lasting("Your library is on /media/usb, which isn't connected. Connect the drive and Tavelin picks it up again by itself."), true],
    ["a damaged index stays", lasting("Your index looks damaged. Settings → Storage → Backups has copies you can restore."), true],
    ["a lost agent's notice stays", lasting("Tavelin stopped. Starting it again…"), true],
    ["what was just added goes", passing("Added 1 folder."), false],
  ])("%s", (_name, notice, stays) => expect(afterTabChange(notice)).toBe(stays ? notice : null));

  it("no notice stays none", () => expect(afterTabChange(null)).toBeNull());
});
