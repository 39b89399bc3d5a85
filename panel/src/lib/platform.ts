// Words that depend on the computer the panel runs on: the name of its file manager and the
// video editors a clip can be dragged into there. Read from the page's own navigator, which the
// desktop shell's web view and the editors' panels fill in alike.
export type Platform = "windows" | "mac" | "linux";

/** The platform a navigator.platform (or user agent) text names; anything else reads as Linux. */
export function platformOf(text: string): Platform {
  if (/^win|windows/i.test(text)) return "windows";
  if (/^mac|macintosh|mac os x/i.test(text)) return "mac";
  return "linux";
}

export function currentPlatform(): Platform {
  if (typeof navigator === "undefined") return "linux";
  return platformOf(navigator.platform || navigator.userAgent || "");
}

const FILE_MANAGER: Record<Platform, string> = { windows: "Explorer", mac: "Finder", linux: "the file manager" };

/** The tooltip of the button that shows a result's source file where it lies. */
export function revealTitle(platform: Platform): string {
  return `Show the source file in ${FILE_MANAGER[platform]}`;
}

// CapCut has no Linux build and Vegas runs on Windows alone; Resolve runs on all three.
const EDITORS: Record<Platform, string[]> = {
  windows: ["CapCut", "Vegas", "Resolve"],
  mac: ["CapCut", "Resolve"],
  linux: ["Resolve"],
};

/** The editors the tour names as drop targets, as one phrase ("CapCut, Vegas, Resolve"). */
export function dragEditors(platform: Platform): string {
  return EDITORS[platform].join(", ");
}
