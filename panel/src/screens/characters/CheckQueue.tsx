// "To check": the agent's join offers, a page at a time, for everyone or for one named character.
import { useEffect, useState } from "react";
import { plural } from "../../lib/format";
import { usePanel } from "../frame/context";
import { OFFER_PAGE, answerText, rangeText, type OfferAnswer, type OfferPage } from "./model";

export function CheckQueue({
  limitTo,
  names,
  onShowEveryone,
  onAnswered,
}: {
  limitTo: { id: string; name: string } | null;
  names: string[];
  onShowEveryone(): void;
  /** Reloads the card list; the page loads again after it. */
  onAnswered(): Promise<void>;
}) {
  const { client, onError } = usePanel();
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<OfferPage | null>(null);
  const [result, setResult] = useState("");
  const [sending, setSending] = useState(false);
  const [naming, setNaming] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [reload, setReload] = useState(0);
  const limitId = limitTo?.id ?? null;

  // A new limit starts at the first page.
  const [seenLimit, setSeenLimit] = useState(limitId);
  if (seenLimit !== limitId) {
    setSeenLimit(limitId);
    setOffset(0);
  }

  useEffect(() => {
    let live = true;
    client.offerQueue({ characterId: limitId, offset, limit: OFFER_PAGE }).then(
      (answer) => {
        if (!live) return;
        const a = (answer ?? {}) as Partial<OfferPage>;
        setPage({ total: Number(a.total ?? 0), items: Array.isArray(a.items) ? a.items : [] });
      },
      (e: unknown) => {
        if (live) onError(e);
      },
    );
    return () => {
      live = false;
    };
  }, [client, onError, limitId, offset, reload]);

  const answer = async (answers: OfferAnswer[]) => {
    if (sending || answers.length === 0) return;
    setSending(true);
    try {
      const counts = await client.answerOffers(answers);
      setResult(answerText(counts));
      setNaming(null);
      setText("");
      await onAnswered();
      setReload((n) => n + 1);
    } catch (e) {
      onError(e);
    } finally {
      setSending(false);
    }
  };

  const items = page?.items ?? [];
  const range = page ? rangeText(offset, items.length, page.total) : null;
  return (
    <div className="check-queue">
      <p className="small">
        Groups from other clips that look like someone you named. Yes joins them; No means it isn't them (not asked again).
        {limitTo && (
          <>
            {" "}
            Showing only {limitTo.name}.{" "}
            <button type="button" className="link" onClick={onShowEveryone}>
              Show everyone
            </button>
          </>
        )}
      </p>
      {page === null ? (
        <p className="small muted">Loading…</p>
      ) : (
        <>
          {result && <div className="notice small">{result}</div>}
          {items.length === 0 && <p className="small muted">{limitTo ? `Nothing to check for ${limitTo.name}.` : "Nothing to check."}</p>}
          <datalist id="check-names">
            {names.map((n) => (
              <option key={n} value={n} />
            ))}
          </datalist>
          {items.map((o) => (
            <div key={o.group_id} className="offer-row row">
              <div className="face-strip">
                {o.thumbs.map((t, i) => (t ? <img key={i} src={t} alt="" /> : null))}
              </div>
              <div className="grow">
                <div>
                  <b>{o.name}?</b>
                </div>
                <div className="small muted">
                  {o.faces} appearances · {plural(o.episodes, "file")}
                </div>
                {naming === o.group_id ? (
                  <form
                    className="row"
                    onSubmit={(e) => {
                      e.preventDefault();
                      const name = text.trim();
                      if (name) void answer([{ group_id: o.group_id, answer: "name", name }]);
                    }}
                  >
                    <input
                      type="text"
                      autoFocus
                      list="check-names"
                      value={text}
                      disabled={sending}
                      placeholder="Who is it?"
                      onChange={(e) => setText(e.target.value)}
                    />
                    <button type="submit" disabled={sending || text.trim() === ""}>
                      Save
                    </button>
                    <button
                      type="button"
                      disabled={sending}
                      onClick={() => {
                        setNaming(null);
                        setText("");
                      }}
                    >
                      Cancel
                    </button>
                  </form>
                ) : (
                  <div className="row">
                    <button type="button" className="primary" disabled={sending} onClick={() => void answer([{ group_id: o.group_id, answer: "yes" }])}>
                      Yes
                    </button>
                    <button type="button" disabled={sending} onClick={() => void answer([{ group_id: o.group_id, answer: "no" }])}>
                      No
                    </button>
                    <button
                      type="button"
                      disabled={sending}
                      onClick={() => {
                        setNaming(o.group_id);
                        setText("");
                      }}
                    >
                      Someone else…
                    </button>
                  </div>
                )}
              </div>
            </div>
          ))}
          {items.length > 1 && page && (
            <div className="row offer-paging">
              <button
                type="button"
                className="primary"
                disabled={sending}
                onClick={() => void answer(items.map((o) => ({ group_id: o.group_id, answer: "yes" as const })))}
              >
                Yes to all {items.length}
              </button>
              <span className="small muted grow">{range}</span>
              {offset > 0 && (
                <button type="button" disabled={sending} onClick={() => setOffset(Math.max(0, offset - OFFER_PAGE))}>
                  Back
                </button>
              )}
              {offset + items.length < page.total && (
                <button type="button" disabled={sending} onClick={() => setOffset(offset + OFFER_PAGE)}>
                  Skip these
                </button>
              )}
            </div>
          )}
        </>
      )}
    </div>
  );
}
