import { useEffect, useState } from "react";
import { usePanel } from "../frame/context";

/** Settings' check box for the report offer after an unexpected stop. */
export function CrashAsksToggle() {
  const { client } = usePanel();
  const [asks, setAsks] = useState<boolean | null>(null);
  useEffect(() => {
    client.lastStop().then(
      (answer) => setAsks(answer.asks),
      () => undefined,
    );
  }, [client]);
  if (asks === null) return null;
  return (
    <label className="row crash-asks">
      <input
        type="checkbox"
        checked={asks}
        onChange={(e) => {
          const before = asks;
          const value = e.target.checked;
          setAsks(value);
          client.setCrashAsks(value).catch(() => setAsks(before));
        }}
      />
      <span>After Tavelin stops unexpectedly, offer to send a report</span>
    </label>
  );
}
