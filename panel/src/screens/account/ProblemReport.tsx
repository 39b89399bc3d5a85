// The problem report in Settings: describe, review exactly what goes out, send. A failed send
// keeps the form and its request id, so pressing "Send report" again sends the same report once.
import { useState } from "react";
import { newRequestId } from "../../api/client";
import type { ReportPreview } from "../../api/types";
import { usePanel } from "../frame/context";
import { PREVIEW_NOTE, REPORT_AREAS, previewText, sentText } from "./preview";

export function ProblemReport() {
  const { client, run } = usePanel();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [area, setArea] = useState("other");
  const [includeLog, setIncludeLog] = useState(true);
  const [preview, setPreview] = useState<ReportPreview | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [requestId, setRequestId] = useState(newRequestId);

  // A user action: the frame's run clears a stale error first and reports a failure.
  const call = async (action: () => Promise<void>) => {
    setBusy(true);
    await run(action);
    setBusy(false);
  };
  const empty = text.trim() === "";

  if (!open) {
    return (
      <div className="row report-closed">
        {result && <span className="good">{result}</span>}
        <button type="button" className="link" onClick={() => setOpen(true)}>
          Report a problem
        </button>
      </div>
    );
  }
  return (
    <div className="settings report">
      <label className="field-label" htmlFor="report-what">
        What happened?
      </label>
      <textarea
        id="report-what"
        rows={3}
        placeholder="What you did, what you expected, what happened instead"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setPreview(null);
        }}
      />
      <label className="field-label" htmlFor="report-area">
        Where?
      </label>
      <select
        id="report-area"
        value={area}
        onChange={(e) => {
          setArea(e.target.value);
          setPreview(null);
        }}
      >
        {REPORT_AREAS.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      <label className="row">
        <input
          type="checkbox"
          checked={includeLog}
          onChange={(e) => {
            setIncludeLog(e.target.checked);
            setPreview(null);
          }}
        />
        <span>Include the app's recent log (helps us find the cause)</span>
      </label>
      {preview && (
        <>
          <div className="muted small">{PREVIEW_NOTE}</div>
          <pre className="report-preview">{previewText(preview)}</pre>
        </>
      )}
      <div className="row">
        {preview ? (
          <button
            type="button"
            className="primary"
            disabled={busy || empty}
            onClick={() =>
              void call(async () => {
                const answer = await client.sendReport(text, includeLog, area, requestId);
                setResult(sentText(answer?.issue, false));
                setRequestId(newRequestId());
                setOpen(false);
                setText("");
                setPreview(null);
              })
            }
          >
            Send report
          </button>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={busy || empty}
            onClick={() => void call(async () => setPreview(await client.reportPreview(text, includeLog, area)))}
          >
            Review before sending
          </button>
        )}
        <button type="button" onClick={() => setOpen(false)}>
          Cancel
        </button>
      </div>
    </div>
  );
}
