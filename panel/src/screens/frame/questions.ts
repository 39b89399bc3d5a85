// The one-tap feedback questions: which ones exist, and the moments at which the panel asks the
// agent whether it may ask one. How often is the agent's business.
import { useCallback, useEffect, useState } from "react";
import type { AgentClient } from "../../api/client";

export interface Question {
  id: "found_it" | "first_scan" | "pmf";
  text: string;
  answers: [string, string][];
  followUp: string | null;
}

export const QUESTIONS: Record<Question["id"], Question> = {
  found_it: {
    id: "found_it",
    text: "Did you find what you were looking for?",
    answers: [
      ["yes", "Yes"],
      ["not_quite", "Not quite"],
      ["no", "No"],
    ],
    followUp: "What were you looking for? (optional)",
  },
  first_scan: {
    id: "first_scan",
    text: "How did the first scan feel?",
    answers: [
      ["fast", "Fast"],
      ["ok", "OK"],
      ["slow", "Too slow"],
    ],
    followUp: null,
  },
  pmf: {
    id: "pmf",
    text: "How would you feel if you could no longer use Tavelin?",
    answers: [
      ["very", "Very disappointed"],
      ["somewhat", "Somewhat"],
      ["not", "Not disappointed"],
    ],
    followUp: "What's the main thing it does for you? (optional)",
  },
};

export const AFTER_USE_MS = 8_000;
export const AFTER_SEARCH_MS = 60_000;

/** Whether an answer opens the follow-up form instead of being sent at once. */
export const opensForm = (q: Question, answer: string) => q.followUp !== null && answer !== "yes";

type Asking = Pick<AgentClient, "mayAsk">;

/**
 * The moments: one pending timer, keyed by a search id; a key asks at most once. A newer search
 * or a used result replaces a pending timer, and a use shortens the wait.
 */
export class Asker {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastKey: string | null = null;
  shown: Question["id"] | null = null;

  constructor(
    public client: Asking | null,
    private readonly show: (id: Question["id"] | null) => void,
  ) {}

  async ask(ids: Question["id"][]): Promise<void> {
    if (!this.client) return;
    for (const id of ids) {
      let may: unknown;
      try {
        may = await this.client.mayAsk(id);
      } catch {
        return;
      }
      if (may === true) {
        if (this.shown === null) {
          this.shown = id;
          this.show(id);
        }
        return;
      }
    }
  }

  private later(key: string, ms: number) {
    this.clear();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (key === this.lastKey) return;
      this.lastKey = key;
      void this.ask(["pmf", "found_it"]);
    }, ms);
  }

  searched(id: string) {
    this.later(id, AFTER_SEARCH_MS);
  }
  used(id: string) {
    this.later(id, AFTER_USE_MS);
  }
  scanned() {
    void this.ask(["first_scan"]);
  }
  done() {
    this.shown = null;
    this.show(null);
  }
  clear() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

export function useQuestions(client: AgentClient | null) {
  const [question, setQuestion] = useState<Question["id"] | null>(null);
  // One asker for the life of the panel: the asked keys outlast a reconnect.
  const [asker] = useState(() => new Asker(null, setQuestion));
  useEffect(() => {
    asker.client = client;
  }, [asker, client]);
  useEffect(() => () => asker.clear(), [asker]);

  const searched = useCallback((id: string) => asker.searched(id), [asker]);
  const used = useCallback((id: string) => asker.used(id), [asker]);
  const scanned = useCallback(() => asker.scanned(), [asker]);
  const done = useCallback(() => asker.done(), [asker]);

  return { question: question ? QUESTIONS[question] : null, searched, used, scanned, done };
}
