import type { AddMediaAnswer } from "../api/types";
import { baseName, plural } from "./format";

/** The notice after an add: "Added 2 folders and 3 files. Skipped: notes.txt (not a video or audio file)." */
export function addedNotice(answer: AddMediaAnswer): string {
  const folders = answer.libraries.filter((l) => l.kind === "folder").length;
  const parts: string[] = [];
  if (folders > 0) parts.push(plural(folders, "folder"));
  if (answer.files_added > 0) parts.push(plural(answer.files_added, "file"));
  let text = `Added ${parts.join(" and ")}.`;
  if (answer.skipped.length > 0)
    text += ` Skipped: ${answer.skipped.map((s) => `${baseName(s.path)} (${s.reason})`).join(", ")}.`;
  return text;
}
