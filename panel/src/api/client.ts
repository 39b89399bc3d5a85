// The panel's one way to call the agent: one method per route, the token header on every
// request, failed answers turned into AgentError with a sentence a user can read. The client
// never retries (except editCopy's wait for a copy in the making) and never reconnects: it
// marks failures and the frame decides. A client is bound to one connection for its life.
import { AgentError, CANT_REACH, REFUSED, STOPPED, errorCode, errorFromAnswer, isAbort } from "./errors";
import type {
  AddMediaAnswer,
  AssetRow,
  FilesReady,
  Health,
  Improvement,
  Job,
  LastStop,
  Library,
  QueueAnswer,
  ReportPreview,
  SearchFilters,
  TermsState,
} from "./types";

export interface AgentConnection {
  /** "http://host:port", or "" for the page's own origin. */
  baseUrl: string;
  token: string | null;
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

const enc = encodeURIComponent;

/** 32 random hexadecimal digits in groups of 8-4-4-4-12. */
export function newRequestId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The search query: form-encoded, in the order the agent's log and tests expect. */
export function searchQuery(
  q: string,
  filters: SearchFilters,
  libraryId?: string | null,
  rerank = true,
  limit?: number | null,
): string {
  const p = new URLSearchParams();
  p.append("q", q);
  if (!rerank) p.append("rerank", "false");
  if (limit != null) p.append("limit", String(limit));
  if (libraryId) p.append("library_id", libraryId);
  if (filters.show) p.append("show", filters.show);
  if (filters.kinds && filters.kinds.length > 0) p.append("kinds", filters.kinds.join(","));
  if (filters.action) p.append("action", "true");
  if (filters.character) p.append("character", filters.character);
  if (filters.file) p.append("file", filters.file);
  return p.toString();
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Where the agent serves its own licence, privacy and notice pages (when no web site is set). */
export const AGENT_PAGE_PREFIX = "/api/legal/";
/** True for an address of one of the agent's own pages: shown in the panel, not a browser. */
export function isAgentPage(url: string): boolean {
  return url.startsWith(AGENT_PAGE_PREFIX) && /^[a-z-]+$/.test(url.slice(AGENT_PAGE_PREFIX.length));
}

export class AgentClient {
  readonly conn: AgentConnection;
  private readonly fetcher: FetchLike;

  constructor(conn: AgentConnection, fetcher?: FetchLike) {
    this.conn = conn;
    this.fetcher = fetcher ?? ((input, init) => fetch(input, init));
  }

  /** One call: token header, JSON in and out, failures as AgentError. */
  async request<T = unknown>(path: string, init: { method?: string; body?: unknown; signal?: AbortSignal } = {}): Promise<T> {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (this.conn.token) headers["X-RK-Token"] = this.conn.token;
    let answer: Response;
    try {
      answer = await this.fetcher(this.conn.baseUrl + path, {
        method: init.method ?? "GET",
        headers,
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
        signal: init.signal,
      });
    } catch (e) {
      if (init.signal?.aborted) throw e;
      // A refusal the browser may not show the page (an answer without the cross-origin headers,
      // from an older agent, or a connection the agent closed on a request it would not read)
      // fails like a dead agent. When /health still answers, the agent is running: it is this
      // request that was refused, and reconnecting would tell the user a crash that never was.
      if (path !== "/health" && (await this.answering())) throw new AgentError(REFUSED);
      throw new AgentError(STOPPED, { unreachable: true });
    }
    if (!answer.ok) {
      const body: unknown = await answer.json().catch(() => null);
      throw errorFromAnswer(answer.status, body);
    }
    if (answer.status === 204) return undefined as T;
    return (await answer.json()) as T;
  }

  /** Whether the agent answers /health at all (any status counts as an answer). */
  private async answering(): Promise<boolean> {
    const headers: Record<string, string> = {};
    if (this.conn.token) headers["X-RK-Token"] = this.conn.token;
    try {
      await this.fetcher(this.conn.baseUrl + "/health", { method: "GET", headers });
      return true;
    } catch {
      return false;
    }
  }

  private get<T>(path: string, signal?: AbortSignal) {
    return this.request<T>(path, { signal });
  }
  private post<T>(path: string, body?: unknown) {
    return this.request<T>(path, { method: "POST", body });
  }
  private put<T>(path: string, body?: unknown) {
    return this.request<T>(path, { method: "PUT", body });
  }

  // ---- health, storage, account ----
  health() {
    return this.get<Health>("/health");
  }
  backups() {
    return this.get<unknown>("/api/storage/backups");
  }
  backupNow() {
    return this.post<unknown>("/api/storage/backups");
  }
  restoreBackup(name: string) {
    return this.post<unknown>("/api/storage/backups/restore", { name });
  }
  terms() {
    return this.get<TermsState>("/api/terms");
  }
  acceptTerms(version: string) {
    return this.post<TermsState>("/api/terms", { version });
  }
  reportPreview(what: string, includeLog: boolean, area: string, crash = false) {
    return this.post<ReportPreview>("/api/report/preview", { what, include_log: includeLog, area, crash });
  }
  sendReport(what: string, includeLog: boolean, area: string, requestId: string, crash = false) {
    return this.post<{ issue?: number | string }>("/api/report", {
      what,
      include_log: includeLog,
      area,
      request_id: requestId,
      crash,
    });
  }
  lastStop() {
    return this.get<LastStop>("/api/last-stop");
  }
  dismissLastStop(never: boolean) {
    return this.post<void>("/api/last-stop/dismiss", { never });
  }
  setCrashAsks(asks: boolean) {
    return this.put<{ asks: boolean }>("/api/last-stop/asks", { asks });
  }
  openPage(url: string) {
    return this.post<unknown>("/api/open", { url });
  }
  /** The text of one of the agent's own pages (an address from the terms, see isAgentPage). */
  async readPage(path: string): Promise<string> {
    if (!isAgentPage(path)) throw new AgentError("Tavelin has no such page.");
    const headers: Record<string, string> = {};
    if (this.conn.token) headers["X-RK-Token"] = this.conn.token;
    let answer: Response;
    try {
      answer = await this.fetcher(this.conn.baseUrl + path, { headers });
    } catch {
      throw new AgentError(CANT_REACH);
    }
    if (!answer.ok) {
      const body: unknown = await answer.json().catch(() => null);
      throw errorFromAnswer(answer.status, body);
    }
    return answer.text();
  }
  warm(kinds?: string) {
    return this.post<unknown>(kinds === undefined ? "/api/warm" : `/api/warm?kinds=${enc(kinds)}`);
  }
  diagnostics() {
    return this.get<unknown>("/api/diagnostics");
  }

  // ---- libraries and scans ----
  listLibraries() {
    return this.get<Library[]>("/api/libraries");
  }
  improvements() {
    return this.get<Improvement[]>("/api/improvements");
  }
  applyImprovement(stage: string) {
    return this.post<unknown>("/api/improvements", { stage });
  }
  addMedia(paths: string[], showLabel?: string | null) {
    const label = showLabel?.trim();
    return this.post<AddMediaAnswer>("/api/libraries/add", { paths, show_label: label ? label : null });
  }
  setShow(libId: string, label: string | null, paths: string[] | null) {
    const l = label?.trim();
    return this.put<unknown>(`/api/libraries/${enc(libId)}/show`, { label: l ? l : null, paths: paths ?? null });
  }
  unknownShows(libId: string) {
    return this.get<unknown>(`/api/libraries/${enc(libId)}/unknown-shows`);
  }
  setAudio(libId: string, pref: "original" | "dub") {
    return this.put<{ files_to_redo?: number }>(`/api/libraries/${enc(libId)}/audio`, { pref });
  }
  setFaces(libId: string, on: boolean) {
    return this.post<unknown>(`/api/libraries/${enc(libId)}/faces`, { on });
  }
  deleteFaces(libId: string) {
    return this.post<{ faces?: number }>(`/api/libraries/${enc(libId)}/faces/delete`);
  }
  moveLibrary(libId: string, path: string) {
    return this.put<unknown>(`/api/libraries/${enc(libId)}/folder`, { path });
  }
  removeFile(libId: string, path: string) {
    return this.post<unknown>(`/api/libraries/${enc(libId)}/files/remove`, { path });
  }
  removeLibrary(libId: string) {
    return this.request<void>(`/api/libraries/${libId}`, { method: "DELETE" });
  }
  pauseScan(libId: string) {
    return this.post<unknown>(`/api/libraries/${libId}/pause`);
  }
  resumeScan(libId: string) {
    return this.post<unknown>(`/api/libraries/${libId}/resume`);
  }
  cancelScan(libId: string) {
    return this.post<unknown>(`/api/libraries/${libId}/cancel`);
  }
  reindex(libId: string) {
    return this.post<unknown>(`/api/libraries/${libId}/index`);
  }
  listJobs() {
    return this.get<Job[]>("/api/jobs");
  }
  queue(libId: string) {
    return this.get<QueueAnswer>(`/api/libraries/${enc(libId)}/queue`);
  }
  /** Every file of one library as its full index row: the scan state of each and why it failed. */
  libraryAssets(libId: string) {
    return this.get<AssetRow[]>(`/api/libraries/${enc(libId)}/assets`);
  }
  setQueue(libId: string, order: string[]) {
    return this.put<QueueAnswer>(`/api/libraries/${enc(libId)}/queue`, { order });
  }
  addLibrary(path: string) {
    return this.post<unknown>("/api/libraries", { path });
  }

  // ---- settings and models ----
  getModels() {
    return this.get<unknown>("/api/models");
  }
  setPreferences(changes: Record<string, unknown>) {
    return this.put<unknown>("/api/preferences", changes);
  }
  getStorage() {
    return this.get<unknown>("/api/storage");
  }
  unusedModels() {
    return this.get<unknown>("/api/models/unused");
  }
  removeModels(ids: string[]) {
    return this.post<unknown>("/api/models/remove", { ids });
  }
  moveStorage(target: { folder: string } | { default: true }) {
    return this.post<unknown>("/api/storage/move", target);
  }

  // ---- search and results ----
  search(q: string, filters: SearchFilters, libraryId?: string | null, rerank = true, signal?: AbortSignal, limit?: number | null) {
    return this.get<unknown>(`/api/search?${searchQuery(q, filters, libraryId, rerank, limit)}`, signal);
  }
  searchImage(image: string, options: Record<string, unknown>, signal?: AbortSignal) {
    return this.request<unknown>("/api/search/image", { method: "POST", body: { image, ...options }, signal });
  }
  rate(searchId: string, key: string, verdict: string) {
    return this.post<void>("/api/feedback", { search_id: searchId, key, verdict });
  }
  similar(shotId: string, signal?: AbortSignal) {
    return this.get<unknown>(`/api/shots/${enc(shotId)}/similar`, signal);
  }
  shows() {
    return this.get<unknown[]>("/api/shows");
  }
  files() {
    return this.get<unknown[]>("/api/files");
  }
  /** Null from an older agent that lacks the route (404). */
  async filesReady(): Promise<FilesReady | null> {
    try {
      return await this.get<FilesReady>("/api/files/ready");
    } catch (e) {
      if (e instanceof AgentError && e.status === 404) return null;
      throw e;
    }
  }
  isolateVocals(path: string, startSec: number, endSec: number, folder: string | null) {
    return this.post<unknown>("/api/vocals", { path, start_sec: startSec, end_sec: endSec, folder });
  }
  vocalsTask(taskId: string) {
    return this.get<unknown>(`/api/vocals/${enc(taskId)}`);
  }
  /** Waits while the agent is still making the copy (409 "copy_being_made"), up to maxMs. */
  async editCopy(assetId: string, pollMs = 3000, maxMs = 360000): Promise<{ path: string }> {
    const deadline = Date.now() + maxMs;
    for (;;) {
      try {
        return await this.post<{ path: string }>("/api/edit-copy", { asset_id: assetId });
      } catch (e) {
        if (e instanceof AgentError && e.status === 409 && errorCode(e) === "copy_being_made" && Date.now() < deadline) {
          await sleep(pollMs);
          continue;
        }
        throw e;
      }
    }
  }
  clip(assetId: string, startSec: number, endSec: number, keep = false) {
    return this.post<{ path: string }>("/api/clips", { asset_id: assetId, start_sec: startSec, end_sec: endSec, keep });
  }
  exportClips(body: unknown) {
    return this.post<unknown>("/api/export", body);
  }
  sendToResolve(body: unknown) {
    return this.post<unknown>("/api/resolve/picks", body);
  }
  /** Fetches a preview clip as bytes; the caller owns and revokes the object URL. */
  async previewUrl(assetId: string, start: number, end?: number | null, signal?: AbortSignal): Promise<string> {
    const headers: Record<string, string> = {};
    if (this.conn.token) headers["X-RK-Token"] = this.conn.token;
    let path = `/api/assets/${enc(assetId)}/preview?start=${start}`;
    // A moment of no length (an end at its start) asks for the agent's default window: the agent
    // refuses an end that is not after the start.
    if (end != null && end > start) path += `&end=${end}`;
    let answer: Response;
    try {
      answer = await this.fetcher(this.conn.baseUrl + path, { headers, signal });
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new AgentError(CANT_REACH);
    }
    if (!answer.ok) {
      let detail: unknown;
      try {
        detail = ((await answer.json()) as { detail?: unknown }).detail;
      } catch {
        detail = undefined;
      }
      throw new AgentError(typeof detail === "string" ? detail : `Agent returned ${answer.status}`, { status: answer.status });
    }
    return URL.createObjectURL(await answer.blob());
  }

  // ---- characters and shows ----
  characters(includeHidden = false) {
    return this.get<unknown[]>(includeHidden ? "/api/characters?include_hidden=true" : "/api/characters");
  }
  updateCharacter(charId: string, changes: Record<string, unknown>) {
    return this.request<unknown>(`/api/characters/${enc(charId)}`, { method: "PATCH", body: changes });
  }
  nextTest(kind: string) {
    return this.get<unknown>(`/api/tests/next?kind=${kind}`);
  }
  saveTest(test: { query: string; kind: string; asset_id: string; start_sec: number; end_sec: number }) {
    const { query, kind, asset_id, start_sec, end_sec } = test;
    return this.post<unknown>("/api/tests", { query, kind, asset_id, start_sec, end_sec });
  }
  searchShows(q: string) {
    return this.get<unknown>(`/api/shows/search?q=${enc(q)}`);
  }
  libraryShows(libId: string) {
    return this.get<unknown>(`/api/libraries/${enc(libId)}/shows`);
  }
  pickShow(libId: string, show: { id: number | string; title: string; other_titles?: string[] }) {
    return this.post<unknown>(`/api/libraries/${enc(libId)}/shows`, {
      anilist_id: show.id,
      title: show.title,
      other_titles: show.other_titles,
    });
  }
  unpickShow(libId: string, showId: string | number) {
    return this.request<unknown>(`/api/libraries/${enc(libId)}/shows/${enc(String(showId))}`, { method: "DELETE" });
  }
  whoIsThis(charId: string) {
    return this.get<unknown>(`/api/characters/${enc(charId)}/who`);
  }
  nameAs(charId: string, castId: string | number) {
    return this.post<unknown>(`/api/characters/${enc(charId)}/name-as`, { cast_id: castId });
  }
  mergeCharacter(charId: string, into: string) {
    return this.post<unknown>(`/api/characters/${enc(charId)}/merge`, { into });
  }
  offerQueue(options: { characterId?: string | null; offset?: number; limit?: number } = {}) {
    const p = new URLSearchParams();
    if (options.characterId) p.append("character_id", options.characterId);
    p.append("offset", String(options.offset ?? 0));
    p.append("limit", String(options.limit ?? 20));
    return this.get<unknown>(`/api/offers?${p.toString()}`);
  }
  answerOffers(answers: unknown) {
    return this.post<unknown>("/api/offers", { answers });
  }
  characterFaces(charId: string, offset = 0) {
    return this.get<unknown>(`/api/characters/${enc(charId)}/faces?offset=${offset}`);
  }
  moveFaces(faceIds: string[], target: { characterId?: string | null; new?: boolean; newName?: string | null }) {
    return this.post<unknown>("/api/faces/move", {
      face_ids: faceIds,
      character_id: target.characterId ?? null,
      new: !!target.new,
      new_name: target.newName ? target.newName : null,
    });
  }
  moveFace(faceId: string, characterId: string) {
    return this.put<unknown>(`/api/faces/${enc(faceId)}`, { character_id: characterId });
  }

  // ---- feedback ----
  feedbackChoices() {
    return this.get<unknown>("/api/beta-feedback");
  }
  setFeedbackChoices(choices: Record<string, unknown>) {
    return this.put<unknown>("/api/beta-feedback", choices);
  }
  async mayAsk(question: string): Promise<unknown> {
    const answer = await this.get<{ ask?: unknown }>(`/api/beta-feedback/ask?question=${question}`);
    return answer.ask;
  }
  answerQuestion(question: string, answer: string | null, text: string) {
    return this.post<void>("/api/beta-feedback/answer", { question, answer, text: text ? text : null });
  }
  feedbackPreview() {
    return this.get<unknown>("/api/beta-feedback/preview");
  }
  deleteSentFeedback() {
    return this.post<unknown>("/api/beta-feedback/delete-sent");
  }
}
