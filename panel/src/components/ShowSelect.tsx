// The "Only this show" choice of the search and storyboard screens; shown only when the
// library knows a show.
export function ShowSelect({
  shows,
  value,
  disabled,
  onChange,
}: {
  shows: string[];
  value: string;
  disabled?: boolean;
  onChange: (show: string) => void;
}) {
  if (shows.length === 0) return null;
  return (
    <select title="Only this show" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      <option value="">All shows</option>
      {shows.map((n) => (
        <option key={n} value={n}>
          {n}
        </option>
      ))}
    </select>
  );
}
