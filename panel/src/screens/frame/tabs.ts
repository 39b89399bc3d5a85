import type { HostAdapter } from "../../hosts/types";

export type TabId = "search" | "storyboard" | "vocals" | "characters" | "library" | "settings";

export interface TabDef {
  id: TabId;
  label: string;
  badge?: string;
}

/** The storyboard switch, a build setting (VITE_STORYBOARD=1): off in this release, which removes the Storyboard tab. */
export const STORYBOARD_ON = (import.meta.env.VITE_STORYBOARD as string | undefined) === "1";

const ALL: TabDef[] = [
  { id: "search", label: "Search" },
  { id: "storyboard", label: "Storyboard" },
  { id: "vocals", label: "Vocals" },
  { id: "characters", label: "Characters", badge: "Beta" },
  { id: "library", label: "Library" },
  { id: "settings", label: "Settings" },
];

/**
 * Where the tab bar shows its icons alone (styles.css hides the labels at the same width). Only
 * there does a tab need a tooltip: beside its label one would repeat it, over the search box.
 */
export const ICONS_ONLY = "(max-width: 540px)";

/** The tab's tooltip: its label where the label is hidden, else none. */
export const tabTooltip = (t: TabDef, iconsOnly: boolean): string | undefined => (iconsOnly ? t.label : undefined);

/** The tabs this host shows, in bar order. */
export function visibleTabs(host: HostAdapter, storyboardOn = STORYBOARD_ON): TabDef[] {
  return ALL.filter((t) => {
    if (t.id === "storyboard") return storyboardOn;
    if (t.id === "vocals") return !!host.capabilities.isolateVocals;
    return true;
  });
}

/** The saved tab when this host shows it, else "search". */
export function startTab(saved: unknown, host: HostAdapter): TabId {
  const shown = visibleTabs(host).map((t) => t.id);
  return typeof saved === "string" && (shown as string[]).includes(saved) ? (saved as TabId) : "search";
}
