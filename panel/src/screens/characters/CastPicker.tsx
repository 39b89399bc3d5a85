// "Who is this?": the cast of the group's show, best first, picked by portrait.
import { useState } from "react";
import { usePanel } from "../frame/context";
import type { CastChoice } from "./model";

export const NO_CAST = "No cast to pick from: choose this library's show in the Library tab.";

export function CastPicker({ charId, disabled, onPick }: { charId: string; disabled: boolean; onPick(c: CastChoice): void }) {
  const { client, onError } = usePanel();
  const [state, setState] = useState<"closed" | "loading" | CastChoice[]>("closed");

  const open = () => {
    setState("loading");
    client.whoIsThis(charId).then(
      (answer) => setState(Array.isArray(answer) ? (answer as CastChoice[]) : []),
      (e: unknown) => {
        setState("closed");
        onError(e);
      },
    );
  };

  if (state === "closed")
    return (
      <button type="button" className="link small" disabled={disabled} onClick={open}>
        Pick from the cast…
      </button>
    );
  if (state === "loading") return <div className="small muted">Looking at the cast…</div>;
  if (state.length === 0) return <div className="small muted">{NO_CAST}</div>;
  return (
    <div className="cast-picker">
      {state.map((c) => (
        <button
          key={String(c.cast_id)}
          type="button"
          className="cast-choice"
          disabled={disabled}
          title={c.taken ? `${c.name} (already has a group: joins it)` : c.name}
          onClick={() => onPick(c)}
        >
          {c.portrait ? <img src={c.portrait} alt="" /> : <span className="no-portrait">?</span>}
          <span className="cast-name ellipsis">{c.name}</span>
        </button>
      ))}
    </div>
  );
}
