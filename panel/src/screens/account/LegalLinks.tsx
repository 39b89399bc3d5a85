import type { TermsState } from "../../api/types";
import { PageLink } from "../../components/PageLink";
import { usePanel } from "../frame/context";

export function LegalLinks({ terms }: { terms: TermsState | null }) {
  const { client } = usePanel();
  if (!terms) return null;
  return (
    <div className="small muted legal-links">
      <PageLink client={client} url={terms.eula_url}>Licence agreement</PageLink>
      {" · "}
      <PageLink client={client} url={terms.privacy_url}>Privacy</PageLink>
      {" · "}
      <PageLink client={client} url={terms.licences_url}>Third-party licences</PageLink>
    </div>
  );
}
