// The user's choices that steer scanning and search, the preview choice, and where the data lives.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { formatBytes } from "../../lib/format";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import { usePanel } from "../frame/context";
import { Backups } from "./Backups";
import { HelpImprove } from "./HelpImprove";
import { ModelCleanup } from "./ModelCleanup";
import { StorageMove, type MoveState } from "./StorageMove";
import { TestSearches } from "./TestSearches";

interface ModelOption {
  id: string;
  label: string;
  download_mb: number;
  recommended?: boolean;
  runs_here?: boolean;
  notes?: string | null;
  warning?: string | null;
}
interface ProcessorOption {
  id: string;
  name: string;
  ms: number | null;
}
export interface SettingsRecord {
  selected: string;
  /** Whether the model transcription would use is on this computer; absent or null: not known. */
  effective_downloaded?: boolean | null;
  /** Why the last download of that model failed, while it is not on this computer. */
  effective_download_error?: string | null;
  effective?: string;
  device?: string;
  threads?: number;
  locked_by_env?: boolean;
  options: ModelOption[];
  fast_indexing?: boolean;
  scan_order?: string;
  describe_shots?: string;
  describe_shots_active?: boolean;
  find_characters?: string;
  find_characters_active?: boolean;
  face_model_installed?: boolean;
  search_models?: string;
  search_models_active?: string;
  processor?: {
    selected: string;
    locked_by_env?: boolean;
    options: ProcessorOption[];
    auto_choice?: string | null;
    gpu_supported?: boolean;
    gpu_lost?: boolean;
    gpu_retrying?: boolean;
  };
}
interface StorageRecord {
  storage_dir: string;
  is_default: boolean;
  default_dir: string;
  total_bytes: number;
  index_bytes: number;
  models_bytes: number;
  thumbnails_bytes: number;
  backups_bytes: number;
  free_bytes: number;
  drive: string;
  min_free_bytes: number;
  moving?: MoveState | null;
}

/** The "Automatic" entry of the processor list. */
export function autoProcessorText(p: NonNullable<SettingsRecord["processor"]>): string {
  if (!p.auto_choice) return "Automatic (measures your processors when indexing starts)";
  const picked = p.options.find((o) => o.id === p.auto_choice);
  const cpu = p.options.find((o) => o.id === "cpu");
  const speed = p.auto_choice !== "cpu" && picked?.ms && cpu?.ms ? ` · ${(cpu.ms / picked.ms).toFixed(1)}× faster than CPU` : "";
  return `Automatic (${picked?.name ?? p.auto_choice}${speed})`;
}

export function processorText(o: ProcessorOption): string {
  const ms = o.ms != null ? ` · ${Math.round(o.ms)} ms/image` : "";
  return o.id === "cpu" ? `CPU only${ms}` : `${o.name}${ms}`;
}

export function freeLine(s: StorageRecord): { text: string; low: boolean } {
  const low = s.free_bytes < 2 * s.min_free_bytes;
  const text = `${formatBytes(s.free_bytes)} free on ${s.drive}${low ? `. Running low: indexing pauses when less than ${formatBytes(s.min_free_bytes)} is free.` : ""}`;
  return { text, low };
}

export function usageLine(s: StorageRecord): string {
  const backups = s.backups_bytes > 0 ? `, backups ${formatBytes(s.backups_bytes)}` : "";
  return `Using ${formatBytes(s.total_bytes)} (index ${formatBytes(s.index_bytes)}, models ${formatBytes(s.models_bytes)}, thumbnails ${formatBytes(s.thumbnails_bytes)}${backups}).`;
}

function Choice({ label, children, note }: { label: string; children: ReactNode; note?: ReactNode }) {
  return (
    <div className="setting">
      <div className="small muted">{label}</div>
      {children}
      {note && <div className="small muted">{note}</div>}
    </div>
  );
}

/**
 * The line under the speech model choice, as the text before the model's name, the name (shown
 * bold) and the text after it. A model that is not on this computer is not "used": it downloads
 * when the next scan needs it.
 */
export function speechModelNote(rec: SettingsRecord, model: ModelOption): [string, string, string] {
  const where = `${(rec.device ?? "cpu").toUpperCase()} with ${rec.threads} threads. ${model.notes ?? ""}`.trimEnd();
  if (rec.effective_downloaded === false && rec.effective_download_error)
    return ["", model.label, ` isn't on this computer: ${rec.effective_download_error}. The next scan tries again; it then runs on ${where}`];
  if (rec.effective_downloaded === false)
    return ["", model.label, ` isn't on this computer yet: it downloads at the next scan (${formatBytes(model.download_mb * 1048576)}), then runs on ${where}`];
  return ["Using ", model.label, ` on ${where}`];
}

export function SettingsSection({ onRestarted }: { onRestarted(): void }) {
  const { client, onError, run } = usePanel();
  const [rec, setRec] = useState<SettingsRecord | null>(null);
  const [storage, setStorage] = useState<StorageRecord | null>(null);
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState(() => (readKey(KEYS.preview) === "pinned" ? "pinned" : "card"));

  const loadStorage = useCallback(() => client.getStorage().then((s) => setStorage(s as StorageRecord), onError), [client, onError]);
  useEffect(() => {
    client.getModels().then((r) => setRec(r as SettingsRecord), onError);
    void loadStorage();
  }, [client, onError, loadStorage]);
  const tail = (
    <>
      <HelpImprove />
      <TestSearches />
      <Backups onRestarted={onRestarted} />
      <ModelCleanup onRemoved={() => void loadStorage()} />
    </>
  );

  const change = (field: string, value: unknown) =>
    run(async () => {
      setSaving(true);
      try {
        setRec((await client.setPreferences({ [field]: value })) as SettingsRecord);
      } finally {
        setSaving(false);
      }
    });

  const head = (
    <h3>
      Settings {saving && <span className="small muted">Saving…</span>}
    </h3>
  );
  if (!rec)
    return (
      <div className="settings">
        {head}
        <p className="hint">Loading settings…</p>
        {tail}
      </div>
    );
  const recommended = rec.options.find((o) => o.recommended);
  const effective = rec.options.find((o) => o.id === rec.effective);
  const p = rec.processor;
  const select = (field: string, value: string, entries: [string, string, boolean?][], disabled = false) => (
    <select value={value} disabled={saving || disabled} onChange={(e) => void change(field, e.target.value)}>
      {entries.map(([v, text, off]) => (
        <option key={v} value={v} disabled={off}>
          {text}
        </option>
      ))}
    </select>
  );
  const free = storage ? freeLine(storage) : null;
  return (
    <div className="settings">
      {head}
      <Choice
        label="Transcription model"
        note={
          <>
            {effective && (
              <>
                {speechModelNote(rec, effective)[0]}
                <b>{effective.label}</b>
                {speechModelNote(rec, effective)[2]}
                {effective.warning && <span className="error"> {effective.warning}</span>}
              </>
            )}
            {rec.locked_by_env && " Set by RK_WHISPER_MODEL on this machine."}
          </>
        }
      >
        {select(
          "whisper_model",
          rec.selected,
          [
            ["auto", `Automatic${recommended ? ` (${recommended.label})` : ""}`],
            ...rec.options.map((o): [string, string, boolean] => [
              o.id,
              `${o.label} (${formatBytes(o.download_mb * 1048576)})${o.recommended ? " · Recommended" : ""}${o.runs_here === false ? " · too large" : ""}`,
              o.runs_here === false,
            ]),
          ],
          !!rec.locked_by_env,
        )}
      </Choice>
      <label className="row setting">
        <input type="checkbox" checked={!!rec.fast_indexing} disabled={saving} onChange={(e) => void change("fast_indexing", e.target.checked)} />
        Fast indexing (use all CPU cores; editing may feel slower while it runs)
      </label>
      <Choice
        label="Scan order"
        note="Recommended: every file can be searched by character as soon as it's scanned. The other order makes dialogue and shot searches ready a little sooner, but character searches wait until the whole library is done."
      >
        {select("scan_order", rec.scan_order ?? "everything", [
          ["everything", "Each file complete, characters included (recommended)"],
          ["dialogue_first", "Dialogue and shots of every file first, characters after"],
        ])}
      </Choice>
      <Choice
        label="Shot descriptions"
        note={`Describes live-action shots in words ("woman raising her hands"), searchable and shown on results. Anime gets tags instead (characters, "snow", "katana", "crying"), because the description model invents things on animation. About 1 s per shot; runs after everything else.`}
      >
        {select("describe_shots", rec.describe_shots ?? "auto", [
          ["auto", `Live-action only (${rec.describe_shots_active ? "on" : "off"} for this computer)`],
          ["on", "Everything, including anime (much slower scans)"],
          ["off", "Off"],
        ])}
      </Choice>
      {p && (
        <Choice
          label="Processor for image models"
          note={
            <>
              {p.gpu_supported
                ? "Shots, characters and tags run many times faster on a graphics card. Automatic tests each one and picks the fastest; choose CPU only if Premiere playback stutters while indexing. Applies from the next file."
                : "No supported graphics card found, so image models run on the CPU."}
              {p.locked_by_env && " Set to CPU by RK_GPU on this machine."}
              {p.gpu_lost && (
                <div className="small error">
                  {p.gpu_retrying
                    ? "The graphics card stopped responding during a scan (often a driver update installing). Scanning carries on with the CPU, slower, and switches back as soon as the card answers again."
                    : "The graphics card stopped responding several times, so scanning uses the CPU, slower. Restart the agent to use the graphics card again."}
                </div>
              )}
            </>
          }
        >
          {select("processor", p.selected, [["auto", autoProcessorText(p)], ...p.options.map((o): [string, string] => [o.id, processorText(o)])], !!p.locked_by_env)}
        </Choice>
      )}
      <Choice
        label="Find characters (anime)"
        note={
          rec.face_model_installed === false
            ? "The face model isn't installed on this computer yet, so character search is unavailable."
            : "Recognises faces, names well-known characters, groups the rest for you to name, and tags each shot (rain, katana, crying…). About a minute per 20 minutes of video on a graphics card; slower on the CPU."
        }
      >
        {select(
          "find_characters",
          rec.find_characters ?? "auto",
          [
            ["auto", `Automatic (${rec.find_characters_active ? "on" : "off"} for this computer)`],
            ["on", "On"],
            ["off", "Off"],
          ],
          rec.face_model_installed === false,
        )}
      </Choice>
      <Choice
        label="Search quality"
        note={`Enhanced understands searches about dialogue and actions better (themes like "someone apologising") and re-checks the top results. It downloads about 1.3 GB once and works best with a graphics card; results appear as fast as before and sharpen a moment later. Changing it re-prepares dialogue search on the next scan.`}
      >
        {select("search_models", rec.search_models ?? "auto", [
          ["auto", `Automatic (${rec.search_models_active ?? "standard"} on this computer)`],
          ["enhanced", "Enhanced"],
          ["standard", "Standard"],
        ])}
      </Choice>
      <Choice label="Double-click a result to preview" note="Plays the moment with a little either side. Esc stops; ← and → play the previous or next result.">
        <select
          value={preview}
          onChange={(e) => {
            setPreview(e.target.value);
            writeKey(KEYS.preview, e.target.value);
          }}
        >
          <option value="card">Play inside the result</option>
          <option value="pinned">Play in a player pinned above the results</option>
        </select>
      </Choice>
      <Choice label="Storage">
        {!storage ? (
          <p className="small muted">Checking how much space is used…</p>
        ) : (
          <div className="small">
            <StorageMove
              storageDir={storage.storage_dir}
              isDefault={storage.is_default}
              defaultDir={storage.default_dir}
              totalBytes={storage.total_bytes}
              moving={storage.moving ?? null}
              onRestarted={onRestarted}
            />
            <div>{usageLine(storage)}</div>
            <div className={free?.low ? "error" : ""}>{free?.text}</div>
          </div>
        )}
      </Choice>
      {tail}
    </div>
  );
}
