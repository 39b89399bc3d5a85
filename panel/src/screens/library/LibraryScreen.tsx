// The Library tab: adding folders and files, the improvements box, and one card per library.
import { useEffect, useRef, useState } from "react";
import type { Job, Library } from "../../api/types";
import { PlusIcon } from "../../components/icons";
import { Improvements } from "./Improvements";
import { LibraryCard } from "./LibraryCard";
import { usePanel } from "../frame/context";

export function LibraryScreen({
  libraries,
  jobs,
  adding,
  addShow,
  onAddShow,
  onAdd,
}: {
  libraries: Library[];
  jobs: Job[];
  adding: boolean;
  addShow: string;
  onAddShow(text: string): void;
  onAdd(kind: "folder" | "files"): void;
}) {
  const { host } = usePanel();
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener("click", close);
    return () => document.removeEventListener("click", close);
  }, [menu]);
  const choose = (kind: "folder" | "files") => {
    setMenu(false);
    onAdd(kind);
  };
  const completed = jobs.filter((j) => j.status === "completed").length;
  return (
    <div className="library">
      <div className="row library-head">
        <h3 className="grow">Libraries</h3>
        <div className="add-menu" ref={menuRef}>
          <button type="button" className="primary add-btn" disabled={adding} aria-expanded={menu} onClick={() => setMenu((m) => !m)}>
            {adding ? (
              "Adding…"
            ) : (
              <>
                <PlusIcon /> Add
              </>
            )}
          </button>
          {menu && (
            <div className="menu" role="menu">
              <button type="button" role="menuitem" disabled={!host.capabilities.pickFolder} onClick={() => choose("folder")}>
                Folder…
              </button>
              <button type="button" role="menuitem" disabled={!host.capabilities.pickFiles} onClick={() => choose("files")}>
                Videos &amp; audio…
              </button>
              <div className="menu-hint">or drag files and folders onto the panel</div>
            </div>
          )}
        </div>
      </div>
      <Improvements completed={completed} />
      <input
        className="add-show"
        type="text"
        value={addShow}
        placeholder="Show for clips you add (optional), e.g. My Favourite Show"
        title="Helps name characters and filter by show. Leave blank for mixed clips."
        onChange={(e) => onAddShow(e.target.value)}
      />
      {libraries.length === 0 && (
        <p className="hint">
          Add a footage folder, or individual videos and audio, to start indexing. You can also drag them onto this panel.
        </p>
      )}
      {libraries.map((lib) => (
        <LibraryCard key={lib.id} library={lib} jobs={jobs} />
      ))}
    </div>
  );
}
