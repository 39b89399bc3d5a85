// The frame: owns the connection, the data several screens share (libraries, jobs, files-ready,
// shows and files, the terms state), the tab bar, the notice and error bars, the scan strips and
// the places where the terms gate and the last-stop offer appear. It keeps the shell's tray
// line up to date after every refresh.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent, type ReactNode } from "react";
import type { AgentClient } from "../../api/client";
import { connectToAgent, type ConnectionState } from "../../api/connect";
import { handleFailure } from "../../api/failures";
import type { FilesReady, Job, Library, TermsState } from "../../api/types";
import type { HostAdapter } from "../../hosts/types";
import { addedNotice } from "../../lib/added";
import { helpPage } from "../../lib/brand";
import { jobStatusText, scanUnderway, trayStatus } from "../../lib/jobs";
import { afterAgentAnswered, afterLibraries, afterTabChange, lasting, lost, passing, type Notice } from "../../lib/notices";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import { CrossIcon, GearIcon, MagnifierIcon, MicrophoneIcon, PeopleIcon, QuestionIcon, StoryboardIcon, WindowIcon } from "../../components/icons";
import { JobProgress } from "../../components/Progress";
import { LastStopOffer } from "../account/LastStopOffer";
import { TermsGate } from "../account/TermsGate";
import { CharactersScreen } from "../characters/CharactersScreen";
import { LibraryScreen } from "../library/LibraryScreen";
import { SearchScreen } from "../search/SearchScreen";
import { useSearch } from "../search/useSearch";
import { SettingsTab } from "../settings/SettingsTab";
import { StoryboardScreen } from "../storyboard/StoryboardScreen";
import { VocalsScreen } from "../vocals/VocalsScreen";
import { PanelContext, type PanelContextValue } from "./context";
import { QuestionCard } from "./QuestionCard";
import { useQuestions } from "./questions";
import { Tour } from "./Tour";
import { StatusScreen } from "./StatusScreen";
import { ICONS_ONLY, startTab, tabTooltip, visibleTabs, type TabId } from "./tabs";

const TAB_ICONS: Record<TabId, () => ReactNode> = {
  search: MagnifierIcon,
  storyboard: StoryboardIcon,
  vocals: MicrophoneIcon,
  characters: PeopleIcon,
  library: WindowIcon,
  settings: GearIcon,
};

/** Where a Help control sits: the status screen, the tab bar or the Settings tab's links. */
export type HelpPlace = "status" | "tabs" | "settings";
export const guidesText = (page: string) => `The guides are at ${page}`;

export const DROP_TEXT = "Drop folders, videos or audio to add them";
export const DROP_UNSUPPORTED = "Dropping files isn't supported in this host. Use Library → Add instead.";

/** Whether a media query holds now, following its changes. */
function useMediaQuery(query: string): boolean {
  const follow = useCallback(
    (changed: () => void) => {
      const list = window.matchMedia(query);
      list.addEventListener("change", changed);
      return () => list.removeEventListener("change", changed);
    },
    [query],
  );
  return useSyncExternalStore(follow, () => window.matchMedia(query).matches, () => false);
}

function savedSession(): { tab?: unknown } {
  try {
    const parsed: unknown = JSON.parse(readKey(KEYS.session) ?? "{}");
    return parsed !== null && typeof parsed === "object" ? (parsed as { tab?: unknown }) : {};
  } catch {
    return {};
  }
}

export function PanelApp({ host }: { host: HostAdapter }) {
  const [conn, setConn] = useState<ConnectionState>({ kind: "connecting" });
  const reconnecting = useRef(false);
  const [libraries, setLibraries] = useState<Library[]>([]);
  const [jobs, setJobs] = useState<Job[]>([]);
  const [ready, setReady] = useState<FilesReady | null>(null);
  const [shows, setShows] = useState<unknown[]>([]);
  const [files, setFiles] = useState<unknown[]>([]);
  const [tab, showTab] = useState<TabId>(() => startTab(savedSession().tab, host));
  const [notice, putNotice] = useState<Notice | null>(null);
  const setNotice = useCallback((text: string) => putNotice(lasting(text)), []);
  const setLostNotice = useCallback((text: string) => putNotice(lost(text)), []);
  const [error, setError] = useState<string | null>(null);
  const [terms, setTerms] = useState<TermsState | null>(null);
  const [dropOver, setDropOver] = useState(false);
  const [adding, setAdding] = useState(false);
  const [addShow, setAddShow] = useState("");
  // Where the guides' address is shown when they cannot be opened: beside the Help control that
  // was clicked, so the answer appears where the user is looking.
  const [guides, setGuides] = useState<{ page: string; at: HelpPlace } | null>(null);
  const seen = useRef(new Map<string, string>());
  const client: AgentClient | null = conn.kind === "ready" ? conn.client : null;
  const iconsOnly = useMediaQuery(ICONS_ONLY);

  const connect = useCallback(
    (restarting: boolean) =>
      connectToAgent(
        {
          host,
          setState: (state) => {
            setConn(state);
            // The agent answers again: "Tavelin stopped. Starting it again…" is no longer so.
            if (state.kind === "ready" || state.kind === "updating") putNotice(afterAgentAnswered);
          },
          setNotice,
          clearReconnecting: () => {
            reconnecting.current = false;
          },
        },
        restarting,
      ),
    [host, setNotice],
  );

  // Once per panel: a development build mounts effects twice, and two routines would ask the
  // host to start two agents.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    void connect(false);
  }, [connect]);

  const onError = useCallback(
    (e: unknown) => handleFailure(e, { setLostNotice, setError, reconnecting, reconnect: () => void connect(false) }),
    [connect, setLostNotice],
  );

  const run = useCallback(
    async (action: () => Promise<unknown> | void) => {
      setError(null);
      try {
        await action();
      } catch (e) {
        onError(e);
      }
    },
    [onError],
  );

  const refresh = useCallback(async () => {
    if (!client) return;
    const [libs, jobList, counts] = await Promise.all([client.listLibraries(), client.listJobs(), client.filesReady()]);
    setLibraries(libs);
    setJobs(jobList);
    setReady(counts);
    if (host.status) {
      const line = trayStatus(jobList, libs, seen.current);
      host.status(line.text, line.finished).catch(() => undefined);
    }
  }, [client, host]);

  // First load with every new client; failures reach onError (a lost agent reconnects).
  useEffect(() => {
    if (client) refresh().catch(onError);
  }, [client, refresh, onError]);

  const underway = scanUnderway(jobs);
  useEffect(() => {
    if (!client) return;
    if (underway) {
      const timer = setInterval(() => refresh().catch(onError), 1000);
      return () => clearInterval(timer);
    }
    if (host.status) {
      const timer = setInterval(() => refresh().catch(() => undefined), 15000);
      return () => clearInterval(timer);
    }
    return undefined;
  }, [client, underway, host, refresh, onError]);

  // Shows and files feed the search filters: reloaded with the client, when a library's id,
  // file count or show label changes, and when the number of completed jobs changes.
  const libraryKey = libraries.map((l) => `${l.id}:${l.asset_count}:${l.show_label ?? ""}`).join("|");
  const completed = jobs.filter((j) => j.status === "completed").length;
  useEffect(() => {
    if (!client) return;
    client.shows().then(setShows, () => setShows([]));
    client.files().then(setFiles, () => setFiles([]));
  }, [client, libraryKey, completed]);

  useEffect(() => {
    if (!client) return;
    client.terms().then(
      (t) => setTerms(t),
      () => undefined,
    );
  }, [client]);

  // An "Added 1 folder." goes with the library it speaks of.
  const libraryIds = libraries.map((l) => l.id).join("\n");
  useEffect(() => {
    putNotice((n) => afterLibraries(n, libraryIds.split("\n")));
  }, [libraryIds]);

  // Moving to another tab lets an "Added 1 folder." go; every other notice stays until it is
  // dismissed or replaced (it may point at the very tab the user now opens).
  const setTab = useCallback(
    (next: TabId) => {
      if (next !== tab) putNotice(afterTabChange);
      showTab(next);
    },
    [tab],
  );

  // The search session (and the tab it was on) is saved by the search state.
  const search = useSearch(client, tab);
  // A search that failed because the agent had gone runs again once the agent answers.
  const { resumeLost } = search;
  useEffect(() => {
    if (client) void run(resumeLost);
  }, [client, resumeLost, run]);

  // Feedback questions: after a search, after a used result, after a finished scan.
  const questions = useQuestions(client);
  const { searched: askAfterSearch, scanned: askAfterScan } = questions;
  const newSearchId = search.searched?.searchId;
  const [askedFor, setAskedFor] = useState<string | undefined>(() => search.searched?.searchId);
  useEffect(() => {
    if (newSearchId && newSearchId !== askedFor) {
      setAskedFor(newSearchId);
      askAfterSearch(newSearchId);
    }
  }, [newSearchId, askedFor, askAfterSearch]);
  const scansDone = jobs.filter((j) => j.status === "completed" && j.kind === "index").length;
  const scansSeen = useRef(0);
  useEffect(() => {
    if (scansDone > scansSeen.current) askAfterScan();
    scansSeen.current = scansDone;
  }, [scansDone, askAfterScan]);

  // The tour: once after the terms are accepted, again from Settings.
  const [tourDone, setTourDone] = useState(() => readKey(KEYS.tourDone) === "1");
  const [tourAgain, setTourAgain] = useState(false);
  const finishTour = useCallback(() => {
    writeKey(KEYS.tourDone, "1");
    setTourDone(true);
    setTourAgain(false);
  }, []);

  const openHelp = useCallback(
    (at: HelpPlace) => {
      const page = helpPage(host.id);
      setGuides(null);
      const fallback = () => {
        if (host.openExternal) host.openExternal(page);
        else setGuides({ page, at });
      };
      if (client) client.openPage(page).catch(fallback);
      else fallback();
    },
    [client, host],
  );

  const addPaths = useCallback(
    async (paths: string[]) => {
      if (!client || paths.length === 0) return;
      setAdding(true);
      try {
        const answer = await client.addMedia(paths, addShow);
        await refresh().catch(() => undefined);
        setTab("library");
        putNotice(passing(addedNotice(answer), answer.libraries.map((l) => l.id)));
      } catch (e) {
        await refresh().catch(() => undefined);
        throw e;
      } finally {
        setAdding(false);
      }
    },
    [client, addShow, refresh, setTab],
  );

  const addFromPicker = useCallback(
    (kind: "folder" | "files") =>
      run(async () => {
        let paths: string[] = [];
        if (kind === "folder") {
          const folder = host.pickFolder ? await host.pickFolder() : null;
          if (folder) paths = [folder];
        } else if (host.pickFiles) {
          paths = await host.pickFiles();
        }
        await addPaths(paths);
      }),
    [host, run, addPaths],
  );

  const onDragOver = (e: DragEvent) => {
    if (!Array.from(e.dataTransfer.types).includes("Files")) return;
    e.preventDefault();
    setDropOver(true);
  };
  const onDrop = (e: DragEvent) => {
    if (!Array.from(e.dataTransfer.types).includes("Files")) return;
    e.preventDefault();
    setDropOver(false);
    const paths = Array.from(e.dataTransfer.files)
      .map((f) => (f as File & { path?: string }).path ?? "")
      .filter((p) => p !== "");
    if (paths.length === 0) setError(DROP_UNSUPPORTED);
    else void run(() => addPaths(paths));
  };

  const ctx: PanelContextValue | null = useMemo(
    () => (client ? { client, host, onError, run, refresh } : null),
    [client, host, onError, run, refresh],
  );

  if (!ctx || !client || conn.kind !== "ready") {
    return (
      <StatusScreen
        state={conn}
        lost={notice?.lost ? notice.text : null}
        ownWindow={host.id === "desktop"}
        onRetry={() => {
          setGuides(null);
          void connect(false);
        }}
        onHelp={() => openHelp("status")}
        guidesAt={guides?.page ?? null}
      />
    );
  }

  const tabs = visibleTabs(host);
  const active = jobs.filter((j) => j.status === "queued" || j.status === "running" || j.status === "paused");

  let screen: ReactNode = null;
  if (tab === "search") screen = (
      <SearchScreen
        search={search}
        ready={ready}
        scanJob={jobs.find((j) => j.status === "running" || j.status === "queued") ?? null}
        shows={shows}
        files={files}
        onUsed={questions.used}
        onAddFootage={() => setTab("library")}
        onOpenLibrary={() => setTab("library")}
      />
    );
  else if (tab === "characters")
    screen = (
      <CharactersScreen
        scanning={active.length > 0}
        onShowShots={(character) =>
          void run(async () => {
            const filters = { ...search.filters, kind: "visual" as const, character };
            search.setFilters(filters);
            setTab("search");
            await search.textSearch(search.query, filters);
          })
        }
      />
    );
  else if (tab === "library")
    screen = (
      <LibraryScreen
        libraries={libraries}
        jobs={jobs}
        adding={adding}
        addShow={addShow}
        onAddShow={setAddShow}
        onAdd={(kind) => void addFromPicker(kind)}
      />
    );
  else if (tab === "storyboard") screen = <StoryboardScreen shows={shows} />;
  else if (tab === "vocals") screen = <VocalsScreen />;
  else if (tab === "settings")
    screen = (
      <SettingsTab
        terms={terms}
        version={conn.version}
        onHelp={() => openHelp("settings")}
        guidesAt={guides?.at === "settings" ? guides.page : null}
        onTour={() => setTourAgain(true)}
        onRestarted={() => void connect(true)}
      />
    );

  return (
    <PanelContext.Provider value={ctx}>
      <div
        className="panel"
        onDragOver={onDragOver}
        onDragLeave={(e) => {
          if (!e.relatedTarget) setDropOver(false);
        }}
        onDrop={onDrop}
      >
        {dropOver && (
          <div className="drop-overlay">
            <div>{DROP_TEXT}</div>
          </div>
        )}
        <nav className="tabs">
          {tabs.map((t) => {
            const Icon = TAB_ICONS[t.id];
            return (
              <button
                key={t.id}
                type="button"
                className={t.id === tab ? "tab active" : "tab"}
                data-tab={t.id}
                title={tabTooltip(t, iconsOnly)}
                aria-current={t.id === tab ? "page" : undefined}
                onClick={() => setTab(t.id)}
              >
                <Icon />
                <span className="tab-label">{t.label}</span>
                {t.badge && <span className="tab-badge">{t.badge}</span>}
              </button>
            );
          })}
          <button type="button" className="tab help-tab" title="Help: step-by-step guides on our website" aria-label="Help" onClick={() => openHelp("tabs")}>
            <QuestionIcon />
          </button>
        </nav>
        {guides?.at === "tabs" && (
          <div className="guides-note row small" role="status">
            <span className="grow">{guidesText(guides.page)}</span>
            <button type="button" className="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setGuides(null)}>
              <CrossIcon />
            </button>
          </div>
        )}
        {tab !== "library" &&
          active.map((job) => {
            const lib = libraries.find((l) => l.id === job.library_id);
            const pct = job.total > 0 ? `${Math.round((job.done / job.total) * 100)}%` : "";
            return (
              <button key={job.id} type="button" className="scan-strip" title="Open Library" onClick={() => setTab("library")}>
                <span className="scan-line">
                  <span className="scan-text">
                    {lib?.name ?? "Library"} · {jobStatusText(job)}
                  </span>
                  <span className="scan-pct">{pct}</span>
                </span>
                <JobProgress job={job} />
              </button>
            );
          })}
        {notice && (
          <div className="notice-bar" role="status">
            <span className="grow">{notice.text}</span>
            <button type="button" className="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => putNotice(null)}>
              <CrossIcon />
            </button>
          </div>
        )}
        {questions.question && <QuestionCard key={questions.question.id} question={questions.question} client={client} onDone={questions.done} />}
        <LastStopOffer />
        {error && (
          <div className="error-bar" role="alert">
            <span className="grow">{error}</span>
            <button type="button" className="icon-btn" title="Dismiss" aria-label="Dismiss" onClick={() => setError(null)}>
              <CrossIcon />
            </button>
          </div>
        )}
        <main className="content">{screen}</main>
        {terms?.accepted && (tourAgain || !tourDone) && <Tour canDrag={!!host.capabilities.dragOut} onDone={finishTour} />}
        {terms && !terms.accepted && (
          <TermsGate
            terms={terms}
            onAccepted={setTerms}
          />
        )}
      </div>
    </PanelContext.Provider>
  );
}
