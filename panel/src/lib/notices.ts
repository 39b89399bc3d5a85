// The frame's notice bar. A notice stays until the user dismisses it or another replaces it:
// the ones that point somewhere ("Your library is on X, which isn't connected…", "Settings →
// Storage → Backups…") must still be there when the user clicks the tab they point to. Only a
// notice that reports what the user just did ("Added 1 folder.") is let go on a tab change, and
// once a library it speaks of has been removed. A notice that the agent stopped answering says
// what the panel is doing about it ("Starting it again…"): it is true only until the agent answers
// again, so it goes then, whether the panel reconnected by itself or the user pressed Retry.

export interface Notice {
  text: string;
  /** Reports the user's own last action; it goes when the user moves to another tab. */
  passing: boolean;
  /** The libraries it speaks of (an add's): it goes when one of them is no longer there. */
  about?: string[];
  /** Says the agent did not answer: it goes as soon as the agent answers again. */
  lost?: boolean;
}

export const lasting = (text: string): Notice => ({ text, passing: false });
export const lost = (text: string): Notice => ({ text, passing: false, lost: true });
export const passing = (text: string, about?: string[]): Notice => ({ text, passing: true, ...(about ? { about } : {}) });

/** The notice once the user has moved to another tab. */
export function afterTabChange(notice: Notice | null): Notice | null {
  return notice && notice.passing ? null : notice;
}

/** The notice once the libraries are `libraryIds`: one about a library that has gone goes too. */
export function afterLibraries(notice: Notice | null, libraryIds: readonly string[]): Notice | null {
  if (!notice?.about) return notice;
  return notice.about.every((id) => libraryIds.includes(id)) ? notice : null;
}

/** The notice once the agent answers again: one saying it had stopped answering goes. */
export function afterAgentAnswered(notice: Notice | null): Notice | null {
  return notice?.lost ? null : notice;
}
