// After the agent stopped unexpectedly or froze: a notice above every tab offering a report
// about it. Loaded once per client; nothing is sent before the user has seen the preview.
import { useEffect, useState } from "react";
import { newRequestId } from "../../api/client";
import type { LastStop, ReportPreview } from "../../api/types";
import { usePanel } from "../frame/context";
import { PREVIEW_NOTE, previewText, sentText } from "./preview";

/** The stop's time as a local date and time: day number, short month, hh:mm. */
export function stopWhen(at: number): string {
  return new Date(at * 1000).toLocaleString(undefined, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function LastStopOffer() {
  const { client, onError, run } = usePanel();
  const [stop, setStop] = useState<LastStop["stop"]>(null);
  const [text, setText] = useState("");
  const [preview, setPreview] = useState<ReportPreview | null>(null);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [requestId] = useState(newRequestId);

  useEffect(() => {
    setStop(null);
    setSent(null);
    client.lastStop().then(
      (answer) => setStop(answer.stop),
      () => undefined,
    );
  }, [client]);

  if (sent) {
    return (
      <div className="notice row">
        <span className="good grow">{sent}</span>
        <button type="button" className="link" onClick={() => setSent(null)}>
          Close
        </button>
      </div>
    );
  }
  if (!stop) return null;

  // A user action: the frame's run clears a stale error first and reports a failure.
  const call = async (action: () => Promise<void>) => {
    setBusy(true);
    await run(action);
    setBusy(false);
  };
  const dismiss = (never: boolean) => {
    setStop(null);
    client.dismissLastStop(never).catch(onError);
  };
  const when = stopWhen(stop.at);
  return (
    <div className="notice crash-offer">
      <b>
        {stop.kind === "froze"
          ? `Tavelin stopped responding (${when}) and restarted itself.`
          : `Tavelin stopped unexpectedly last time (${when}).`}
      </b>{" "}
      Send us a report so we can fix it? You'll see exactly what's sent first: the end of Tavelin's log from that time, its
      version and your PC's hardware. Your user name, e-mail addresses and file names are taken out.
      <textarea
        rows={2}
        placeholder="What were you doing at the time? (optional)"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setPreview(null);
        }}
      />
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
            disabled={busy}
            onClick={() =>
              void call(async () => {
                const answer = await client.sendReport(text, true, "other", requestId, true);
                setStop(null);
                setSent(sentText(answer?.issue, true));
              })
            }
          >
            Send report
          </button>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={busy}
            onClick={() => void call(async () => setPreview(await client.reportPreview(text, true, "other", true)))}
          >
            See what's sent
          </button>
        )}
        <button type="button" disabled={busy} onClick={() => dismiss(false)}>
          Not now
        </button>
        <button type="button" disabled={busy} onClick={() => dismiss(true)}>
          Don't ask again
        </button>
      </div>
    </div>
  );
}
