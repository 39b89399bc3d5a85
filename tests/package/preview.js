// Run in the panel's page: the agent's preview of the clip harbor.mp4 in a video element. Answers
// how it ended ("played" once a second of it has played), its ready state and where it got to.
const info = JSON.parse(await window.__TAURI__.core.invoke("agent_file"));
const base = "http://127.0.0.1:" + info.port;
const headers = { "X-RK-Token": info.token };
const files = await (await fetch(base + "/api/files", { headers })).json();
const clip = files.find((f) => f.path.endsWith("harbor.mp4"));
if (!clip) return { ended: "no clip in " + JSON.stringify(files) };
const answer = await fetch(base + "/api/assets/" + clip.id + "/preview?start=1", { headers });
const blob = await answer.blob();
const video = document.createElement("video");
video.muted = true;
video.src = URL.createObjectURL(blob);
document.body.appendChild(video);
const ended = await new Promise((resolve) => {
  video.addEventListener("error", () => resolve("error " + (video.error ? video.error.code + " " + video.error.message : "")));
  video.addEventListener("timeupdate", () => {
    if (video.currentTime >= 1) resolve("played");
  });
  video.play().catch((e) => resolve("play refused: " + e));
});
return { ended, status: answer.status, type: blob.type, size: blob.size, readyState: video.readyState, currentTime: video.currentTime };
