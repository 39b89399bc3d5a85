// Records the panel reads from the agent. Only the fields the panel uses are typed; the agent
// may send more.

export interface Health {
  status?: string;
  version: string;
  api_version?: number;
  storage_missing?: string | boolean | null;
  index_damaged?: string | boolean | null;
  /** Sentences about files the agent set aside or could not use (true without the token). */
  notices?: string[] | boolean | null;
  /** While `status` is "starting": what the start-up does ("updating_index") and how far it is. */
  state?: string;
  percent?: number;
}

export interface Library {
  id: string;
  name: string;
  kind: "folder" | "files" | string;
  root_path: string;
  asset_count: number;
  /** Of asset_count, the files that could not be read at all (an older agent leaves it out). */
  unreadable_count?: number;
  show_label?: string | null;
  audio_pref?: "original" | "dub";
  faces_off?: boolean;
  real_faces?: boolean;
}

export type JobStatus = "queued" | "running" | "paused" | "completed" | "failed" | "cancelled";

export interface Job {
  id: string;
  library_id: string | null;
  kind: string;
  status: JobStatus | string;
  done: number;
  total: number;
  detail?: string | null;
  error?: string | null;
  pending?: "pausing" | "stopping" | null;
  progress?: number | null;
  eta_sec?: number | null;
  searchable_eta_sec?: number | null;
}

export interface FilesReady {
  files: number;
  shots: number;
  dialogue: number;
}

export interface QueueFile {
  id: string;
  path: string;
  status: "indexing" | "waiting" | "done" | "error" | string;
  pending: string[];
  errors: string[];
}

/** A file's index row (GET /api/libraries/{id}/assets); only the scan state is read. */
export interface AssetRow {
  id: string;
  path: string;
  /** "discovered", "indexed", "partial" or "error". */
  status: string;
  /** Why: for a partial file, each failed step as "<stage>: <reason>" joined by "; ". */
  error: string | null;
}

export interface QueueAnswer {
  current: string | null;
  files: QueueFile[];
}

export interface Improvement {
  stage: string;
  label: string;
  files: number;
}

export interface AddMediaAnswer {
  libraries: Library[];
  jobs: Job[];
  files_added: number;
  skipped: { path: string; reason: string }[];
}

export interface TermsState {
  version: string;
  accepted: boolean;
  accepted_version: string | null;
  eula_url: string | null;
  privacy_url: string | null;
  licences_url: string | null;
}

export interface ReportPreview {
  text: string;
  app_version: string;
  os: string;
  cpu: string;
  ram_gb: number | null;
  gpu: string | null;
  log_tail: string;
}

export interface LastStop {
  stop: { kind: "stopped" | "froze" | string; at: number; version: string } | null;
  asks: boolean;
}

export interface SearchFilters {
  show?: string | null;
  kinds?: string[];
  action?: boolean;
  character?: string | null;
  file?: string | null;
}
