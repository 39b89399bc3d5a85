import type { ReportPreview } from "../../api/types";

/** The report exactly as it will be sent, one part a line. */
export function previewText(p: ReportPreview): string {
  let hardware = `${p.cpu}, ${p.ram_gb == null ? "?" : p.ram_gb} GB RAM`;
  if (p.gpu) hardware += `, ${p.gpu}`;
  return [p.text, `Tavelin ${p.app_version} on ${p.os}`, hardware, p.log_tail].join("\n");
}

/** "Sent (report #42). Thank you!" or, for a stop report, "Report sent (#42). Thank you!". */
export function sentText(issue: unknown, stopReport: boolean): string {
  const has = issue !== undefined && issue !== null && issue !== "";
  if (stopReport) return has ? `Report sent (#${String(issue)}). Thank you!` : "Report sent. Thank you!";
  return has ? `Sent (report #${String(issue)}). Thank you!` : "Sent. Thank you!";
}

export const PREVIEW_NOTE =
  "This is exactly what is sent. Your user name and e-mail addresses are already taken out; no footage, searches or transcripts are included.";

export const REPORT_AREAS: [string, string][] = [
  ["search", "Searching"],
  ["scan", "Scanning a library"],
  ["characters", "Characters"],
  ["panel", "The Premiere / After Effects panel"],
  ["desktop", "The desktop app"],
  ["export", "Exports and clips"],
  ["install", "Installing or updating"],
  ["other", "Something else"],
];
