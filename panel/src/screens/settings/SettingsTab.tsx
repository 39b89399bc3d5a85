// The Settings tab's frame: the settings screen's sections, then the help links, the problem
// report, the stop-report check box, the legal links and the footer naming host and agent.
import type { TermsState } from "../../api/types";
import { CrashAsksToggle } from "../account/CrashAsksToggle";
import { LegalLinks } from "../account/LegalLinks";
import { ProblemReport } from "../account/ProblemReport";
import { usePanel } from "../frame/context";
import { SettingsSection } from "./SettingsSection";

export function SettingsTab({
  terms,
  version,
  onHelp,
  guidesAt,
  onTour,
  onRestarted,
}: {
  terms: TermsState | null;
  version: string;
  onHelp(): void;
  /** The guides' address, once opening them from here failed; shown beside the link. */
  guidesAt: string | null;
  /** Shows the guided tour again. */
  onTour(): void;
  /** For the storage settings: the agent restarts after a data move or a restore. */
  onRestarted(): void;
}) {
  const { host } = usePanel();
  return (
    <div className="settings-tab">
      <SettingsSection onRestarted={onRestarted} />
      <div className="small settings-links">
        <button type="button" className="link" onClick={onTour}>
          Replay the tour
        </button>
        {" · "}
        <button type="button" className="link" onClick={onHelp}>
          Help guides
        </button>
        {guidesAt && <div className="muted guides-note">The guides are at {guidesAt}</div>}
      </div>
      <ProblemReport />
      <CrashAsksToggle />
      <LegalLinks terms={terms} />
      <div className="footer-note">
        {host.label} · agent {version}
      </div>
    </div>
  );
}
