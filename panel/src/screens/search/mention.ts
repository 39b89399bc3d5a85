// "@name" at the end of the search box: which characters it offers and what choosing one leaves.

export interface NamedCharacter {
  id: string;
  name: string;
}

/** The token after an "@" at the end of the query (possibly empty), or null when there is none. */
export function mentionToken(query: string): string | null {
  const m = /(?:^|\s)@([^\s@]*)$/.exec(query);
  return m ? m[1] : null;
}

const fold = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");

/** Name words starting with the token first, then names containing it; at most 8. */
export function matchCharacters(list: NamedCharacter[], token: string): NamedCharacter[] {
  const t = fold(token);
  const starts = list.filter((c) => c.name.split(/\s+/).some((w) => fold(w).startsWith(t)));
  const contains = list.filter((c) => !starts.includes(c) && fold(c.name).includes(t));
  return [...starts, ...contains].slice(0, 8);
}

/** The query without the "@" and its token (the blank before kept, then trailing blanks trimmed). */
export function withoutMention(query: string): string {
  return query.replace(/@[^\s@]*$/, "").replace(/\s+$/, "");
}
