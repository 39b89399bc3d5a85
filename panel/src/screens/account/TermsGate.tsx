// The dialog over the whole panel until the user has agreed to the current terms of use.
import { useState } from "react";
import type { TermsState } from "../../api/types";
import { PageLink } from "../../components/PageLink";
import { usePanel } from "../frame/context";

export function TermsGate({ terms, onAccepted }: { terms: TermsState; onAccepted(state: TermsState): void }) {
  const { client, run } = usePanel();
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const accept = async () => {
    setBusy(true);
    // The answer is the acceptance alone; the pages to read the terms on stay as they were, so
    // that Settings' links still open them.
    await run(async () => onAccepted({ ...terms, ...(await client.acceptTerms(terms.version)) }));
    setBusy(false);
  };
  return (
    <div className="terms-gate" role="dialog" aria-modal="true" aria-labelledby="terms-title">
      <div className="terms-box">
        <h3 id="terms-title">{terms.accepted_version ? "Our terms have changed" : "Welcome to Tavelin"}</h3>
        <p>Tavelin scans and searches the videos on this computer. Your footage and searches never leave it.</p>
        <label className="row terms-agree">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          <span>
            I agree to the <PageLink client={client} url={terms.eula_url}>End User Licence Agreement</PageLink> and have read
            the <PageLink client={client} url={terms.privacy_url}>Privacy Policy</PageLink>.
          </span>
        </label>
        <div className="row">
          <span className="grow" />
          <button type="button" className="primary" disabled={!ticked || busy} onClick={() => void accept()}>
            Continue
          </button>
        </div>
      </div>
    </div>
  );
}
