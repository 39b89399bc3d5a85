import type { Job } from "../api/types";
import { jobPercent, jobProgressText } from "../lib/jobs";

/** A job's progress bar with its progress line under it. */
export function JobProgress({ job }: { job: Job }) {
  const paused = job.status === "paused";
  return (
    <div className="job-progress">
      <div className="progress" title={`${job.done} of ${job.total} steps`}>
        <div className={paused ? "progress-fill paused" : "progress-fill"} style={{ width: `${jobPercent(job)}%` }} />
      </div>
      <div className="small muted progress-text">{jobProgressText(job)}</div>
    </div>
  );
}
