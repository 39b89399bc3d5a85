// The one-tap question above the screens. Answers are sent without waiting; the card goes away
// whatever the agent says.
import { useEffect, useRef, useState } from "react";
import type { AgentClient } from "../../api/client";
import { CrossIcon } from "../../components/icons";
import { opensForm, type Question } from "./questions";

export function QuestionCard({ question, client, onDone }: { question: Question; client: AgentClient; onDone(): void }) {
  const [chosen, setChosen] = useState<string | null>(null);
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (chosen !== null) field.current?.focus();
  }, [chosen]);

  const send = (answer: string | null, withText: string) => {
    client.answerQuestion(question.id, answer, withText).catch(() => undefined);
    onDone();
  };

  return (
    <div className="notice-bar ask-bar" role="status">
      {chosen !== null && question.followUp ? (
        <form
          className="row grow"
          onSubmit={(e) => {
            e.preventDefault();
            send(chosen, text.trim());
          }}
        >
          <input ref={field} className="grow" type="text" maxLength={300} placeholder={question.followUp} value={text} onChange={(e) => setText(e.target.value)} />
          <button type="submit" className="primary">
            Send
          </button>
        </form>
      ) : (
        <>
          <span className="grow ask-text">{question.text}</span>
          {question.answers.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className="small"
              onClick={() => {
                if (opensForm(question, id)) setChosen(id);
                else send(id, "");
              }}
            >
              {label}
            </button>
          ))}
          <button
            type="button"
            className="link small"
            title="Never ask questions like this again (thumbs on results stay)"
            onClick={() => {
              client.setFeedbackChoices({ never_ask: true }).catch(() => undefined);
              send(null, "");
            }}
          >
            Don't ask again
          </button>
        </>
      )}
      <button type="button" className="icon-btn" title="Close" aria-label="Close" onClick={() => send(chosen, "")}>
        <CrossIcon />
      </button>
    </div>
  );
}
