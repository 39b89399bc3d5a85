// One character card: its sample faces, its name (or the name form of an unnamed group), name
// ideas, the cast picker, the actions, and the face review when expanded. Every change goes
// through the screen's wrapper, which allows one change per card at a time.
import { useState } from "react";
import { EyeIcon, EyeOffIcon, PencilIcon } from "../../components/icons";
import { usePanel } from "../frame/context";
import { CastPicker } from "./CastPicker";
import { FaceReview, type Change } from "./FaceReview";
import { countLine, namedText, type CharacterCardRecord } from "./model";

export function CharacterCard({
  card,
  targets,
  busy,
  change,
  expanded,
  onExpand,
  onShowShots,
  onOffers,
}: {
  card: CharacterCardRecord;
  targets: CharacterCardRecord[];
  busy: string | null;
  change: Change;
  expanded: boolean;
  onExpand(): void;
  onShowShots(): void;
  onOffers(): void;
}) {
  const { client } = usePanel();
  const [renaming, setRenaming] = useState(false);
  const [text, setText] = useState("");
  const held = busy !== null;
  const listId = `names-${card.id}`;
  const named = targets.filter((t) => !t.needs_name);

  const saveName = async (name: string, tag?: string | null) => {
    const ok = await change("Saving…", async () => {
      const answer = await client.updateCharacter(card.id, tag ? { name, tag } : { name });
      return namedText(answer, name);
    });
    if (ok) {
      setRenaming(false);
      setText("");
    }
  };

  const formOpen = card.needs_name || renaming;
  const samples = card.samples.filter((s) => s.thumb);

  return (
    <div className={card.hidden ? "character hidden-char" : "character"}>
      {samples.length > 0 && (
        <div className="face-strip" title="Check faces" onClick={onExpand}>
          {samples.slice(0, 4).map((s) => (
            <img key={s.id} src={s.thumb ?? undefined} alt="" />
          ))}
        </div>
      )}
      <div className="character-body">
        {!card.needs_name && !renaming && (
          <div className="row">
            <b className="ellipsis character-name" title={card.name}>
              {card.name}
            </b>
            <button
              type="button"
              className="icon-btn"
              title="Rename"
              aria-label="Rename"
              disabled={held}
              onClick={() => {
                setText(card.name);
                setRenaming(true);
              }}
            >
              <PencilIcon />
            </button>
          </div>
        )}
        {card.needs_name && <div className="muted ellipsis character-name">{card.name}</div>}
        {formOpen && (
          <form
            className="row name-form"
            onSubmit={(e) => {
              e.preventDefault();
              const name = text.trim();
              if (name) void saveName(name);
            }}
          >
            <input
              type="text"
              className="grow"
              list={listId}
              value={text}
              disabled={held}
              autoFocus={renaming}
              placeholder={card.needs_name ? "Name…" : "New name"}
              onChange={(e) => setText(e.target.value)}
            />
            <datalist id={listId}>
              {named.map((t) => (
                <option key={t.id} value={t.name} />
              ))}
            </datalist>
            <button type="submit" disabled={held || text.trim() === ""}>
              Save
            </button>
            {renaming && (
              <button
                type="button"
                disabled={held}
                onClick={() => {
                  setRenaming(false);
                  setText("");
                }}
              >
                Cancel
              </button>
            )}
          </form>
        )}
        <div className="small muted count-line">{busy ?? countLine(card)}</div>
        {card.needs_name && card.suggestions.length > 0 && (
          <div className="chips small">
            <span className="muted">Maybe:</span>
            {card.suggestions.map((s) =>
              s.existing_id ? (
                <button
                  key={s.name}
                  type="button"
                  className="chip"
                  title="Join this group with that character"
                  disabled={held}
                  onClick={() =>
                    void change("Joining…", async () => {
                      await client.mergeCharacter(card.id, s.existing_id as string);
                      return `Joined with ${s.name}.`;
                    })
                  }
                >
                  Same as {s.name}?
                </button>
              ) : (
                <button key={s.name} type="button" className="chip" title="Use this name" disabled={held} onClick={() => void saveName(s.name, s.tag)}>
                  {s.name}?
                </button>
              ),
            )}
          </div>
        )}
        {!card.needs_name && card.offers > 0 && (
          <div className="chips small">
            <button type="button" className="chip" title="Groups from other clips that look like this character" onClick={onOffers}>
              May also be them ({card.offers})
            </button>
          </div>
        )}
        {card.needs_name && (
          <CastPicker
            charId={card.id}
            disabled={held}
            onPick={(c) =>
              void change("Naming…", async () => {
                const answer = await client.nameAs(card.id, c.cast_id);
                return namedText(answer, c.name);
              })
            }
          />
        )}
        <div className="row character-actions">
          <button type="button" disabled={held} onClick={onShowShots}>
            Shots
          </button>
          <button type="button" onClick={onExpand}>
            {expanded ? "Close" : "Check faces"}
          </button>
          {targets.length > 0 && (
            <select
              className="same-as"
              title="This is the same character as…"
              value=""
              disabled={held}
              onChange={(e) => {
                const t = targets.find((c) => c.id === e.target.value);
                if (t)
                  void change("Joining…", async () => {
                    await client.mergeCharacter(card.id, t.id);
                    return `Joined ${card.name} with ${t.name}.`;
                  });
              }}
            >
              <option value="">Same as…</option>
              {targets.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
          )}
          <span className="grow" />
          {card.hidden ? (
            <button
              type="button"
              className="icon-btn"
              title="Show again"
              aria-label="Show again"
              disabled={held}
              onClick={() =>
                void change("Showing…", async () => {
                  await client.updateCharacter(card.id, { hidden: false });
                  return `${card.name} is visible again.`;
                })
              }
            >
              <EyeIcon />
            </button>
          ) : (
            <button
              type="button"
              className="icon-btn"
              title="Not a character I care about (hides it from lists and search)"
              aria-label="Hide"
              disabled={held}
              onClick={() =>
                void change("Hiding…", async () => {
                  await client.updateCharacter(card.id, { hidden: true });
                  return `Hid ${card.name}. Tick "Show hidden" to undo.`;
                })
              }
            >
              <EyeOffIcon />
            </button>
          )}
        </div>
        {expanded && <FaceReview card={card} targets={targets} busy={held} change={change} />}
      </div>
    </div>
  );
}
