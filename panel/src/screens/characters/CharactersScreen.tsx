/** The Characters tab. */
export function CharactersScreen({ scanActive }: { scanActive: boolean }) {
  return (
    <div className="characters">
      <h3>Characters</h3>
      <p className="hint">
        {scanActive
          ? "Characters appear here as the scan finds faces and voices."
          : "Characters appear here once a scan has found faces and voices in your footage."}
      </p>
    </div>
  );
}
