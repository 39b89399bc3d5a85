// The one error type of agent calls. `unreachable` marks the failures that mean the agent is
// gone, so the frame reconnects; `status` keeps 401 for the same reason.

export class AgentError extends Error {
  readonly status: number | undefined;
  readonly data: unknown;
  readonly unreachable: boolean;

  constructor(message: string, options: { status?: number; data?: unknown; unreachable?: boolean } = {}) {
    super(message);
    this.name = "AgentError";
    this.status = options.status;
    this.data = options.data;
    this.unreachable = options.unreachable ?? false;
  }
}

export const STOPPED = "Tavelin stopped. Starting it again…";
export const NOT_ANSWERING = "Tavelin isn't answering right now. Starting it again…";
export const CANT_REACH = "Can't reach the Tavelin agent. Is it running?";
/** A request the agent would not take while it runs on (too long a search, too large a body). */
export const REFUSED = "Tavelin couldn't take that request (it may be too long). Tavelin itself is still running.";

/** The sentence for a failed status that came without a usable detail. */
export function statusSentence(status: number): string {
  if (status === 502 || status === 504) return NOT_ANSWERING;
  if (status >= 500)
    return `Something went wrong in Tavelin (error ${status}). Try again; if it keeps happening, use Help › Report a problem.`;
  return `Tavelin couldn't do that (error ${status}).`;
}

/** The AgentError for a failed answer whose body was read as `body` (null when unreadable). */
export function errorFromAnswer(status: number, body: unknown): AgentError {
  const detail = body !== null && typeof body === "object" ? (body as { detail?: unknown }).detail : undefined;
  let message: string;
  if (typeof detail === "string") message = detail;
  else if (detail !== null && typeof detail === "object" && !Array.isArray(detail) && typeof (detail as { message?: unknown }).message === "string")
    message = (detail as { message: string }).message;
  else message = statusSentence(status);
  // A coded refusal carries its code in the detail object, or beside a text detail (the agent's
  // "file not found: <id>" of an export also gives "code" and "asset_id").
  const beside = body !== null && typeof body === "object" && typeof (body as { code?: unknown }).code === "string" ? body : undefined;
  const data = detail !== null && typeof detail === "object" ? detail : beside;
  const unreachable = (status === 502 || status === 504) && (detail === undefined || detail === null);
  return new AgentError(message, { status, data, unreachable });
}

/** True for the platform's abort error (a replaced search, a closed preview). */
export function isAbort(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

/** The message of anything thrown: an Error's message, or a thrown text itself. */
export function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

/** The `code` of a coded refusal (409 "copy_being_made" and the maker's server's codes). */
export function errorCode(error: unknown): string | undefined {
  if (!(error instanceof AgentError)) return undefined;
  const data = error.data as { code?: unknown } | undefined;
  return data && typeof data.code === "string" ? data.code : undefined;
}
