// Product-name constants, kept in step with the agent's branding module.

/** The name people read; every text that names the product uses it. */
export const APP_NAME = "Tavelin";
/** The data folder's name (agent.json and launch.json live there). */
export const APP_FOLDER = "Reelkit";

export type VideoTopic = "start" | "library" | "search" | "characters" | "export";

/** How-to video pages per topic; empty for a topic that has none yet. */
export const VIDEO_PAGES: Record<VideoTopic, string> = {
  start: "",
  library: "",
  search: "",
  characters: "",
  export: "",
};

/**
 * The maker's help site. A build setting (VITE_HELP_SITE); the help pages are this address
 * followed by "help-" and the page name.
 */
export const HELP_SITE: string = (import.meta.env.VITE_HELP_SITE as string | undefined) ?? "https://tavelin.app/";

const HELP_PAGES: Record<string, string> = {
  premiere: "premiere-pro",
  aftereffects: "after-effects",
  desktop: "desktop-app",
};

/** The help page for a host id. */
export function helpPage(hostId: string, site: string = HELP_SITE): string {
  return `${site}help-${HELP_PAGES[hostId] ?? "getting-started"}`;
}
