// "Help improve Tavelin": whether the small daily report is sent and holds the search words,
// today's report and the last one sent, and deleting what was sent.
import { useEffect, useState } from "react";
import { usePanel } from "../frame/context";

interface Choices {
  help_improve: boolean;
  share_queries: boolean;
  never_ask: boolean;
  last_report?: unknown;
}

export const REPORT_TEXT =
  "Send a small daily report: how many searches found what you wanted and at which place, your answers to the occasional question, the app version and your graphics card and memory. Never your footage, pictures, file or folder names, or dialogue.";
export const QUERIES_TEXT =
  'Also send what I searched for (the words you typed, like "girl crying in the rain"). This helps most, and it\'s off unless you turn it on.';

export function HelpImprove() {
  const { client, onError } = usePanel();
  const [choices, setChoices] = useState<Choices | null>(null);
  const [report, setReport] = useState<unknown>(undefined);
  const [deleted, setDeleted] = useState(false);

  useEffect(() => {
    client.feedbackChoices().then(
      (c) => setChoices(c as Choices),
      () => undefined,
    );
  }, [client]);

  if (!choices) return null;

  const set = (field: keyof Choices, value: boolean) => {
    client.setFeedbackChoices({ [field]: value }).then((c) => setChoices(c as Choices), onError);
  };
  const shown = report !== undefined;

  return (
    <div className="help-improve setting small">
      <div className="muted">Help improve Tavelin</div>
      <label className="row check">
        <input type="checkbox" checked={choices.help_improve} onChange={(e) => set("help_improve", e.target.checked)} /> {REPORT_TEXT}
      </label>
      <label className="row check">
        <input type="checkbox" checked={choices.share_queries} disabled={!choices.help_improve} onChange={(e) => set("share_queries", e.target.checked)} />{" "}
        {QUERIES_TEXT}
      </label>
      {choices.never_ask && (
        <label className="row check">
          <input type="checkbox" checked={false} onChange={() => set("never_ask", false)} /> Ask me the occasional one-tap question again
        </label>
      )}
      <div className="row wrap">
        <button
          type="button"
          className="link"
          onClick={() => {
            if (shown) setReport(undefined);
            else client.feedbackPreview().then(setReport, onError);
          }}
        >
          {shown ? "Hide today's report" : "Show today's report so far"}
        </button>
        {choices.last_report != null && (
          <button type="button" className="link" onClick={() => setReport(choices.last_report)}>
            Show the last report sent
          </button>
        )}
        <button
          type="button"
          className="link"
          disabled={deleted}
          onClick={() =>
            client.deleteSentFeedback().then(() => setDeleted(true), onError)
          }
        >
          {deleted ? "Deleted" : "Delete what you've sent"}
        </button>
      </div>
      {shown && <pre className="small report-preview">{JSON.stringify(report, null, 1)}</pre>}
    </div>
  );
}
