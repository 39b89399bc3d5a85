// Run in the panel's page: the installed agent's search for the Japanese line of street.mp4, its
// result shown over the page as the panel shows a result's text, and which of the line's
// characters are drawn as the box of a character that no font has.
const info = JSON.parse(await window.__TAURI__.core.invoke("agent_file"));
const base = "http://127.0.0.1:" + info.port;
const headers = { "X-RK-Token": info.token };
const line = "灯台の光が海を照らす";
const answer = await (await fetch(base + "/api/search?q=" + encodeURIComponent(line) + "&kinds=dialogue", { headers })).json();
const results = Array.isArray(answer) ? answer : answer.results || [];
const hit = results.find((r) => String(r.path || "").endsWith("street.mp4"));
if (!hit) return { found: false, answer: JSON.stringify(answer).slice(0, 500) };
const text = String(hit.snippet || "").replace(/[[\]]/g, "");
const card = document.createElement("div");
card.className = "result-card";
card.style.cssText = "position: fixed; left: 24px; top: 24px; width: 420px; z-index: 10000; font-size: 22px;";
const title = document.createElement("div");
title.textContent = "street.mp4 @ " + hit.start_sec.toFixed(1) + " s";
const said = document.createElement("div");
said.className = "result-text";
said.textContent = text;
card.append(title, said);
document.body.appendChild(card);
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
// Each character drawn alone in the result's font, beside an unassigned code point (U+0378):
// a character drawn exactly as that one is a box.
const font = "40px " + getComputedStyle(said).fontFamily;
const drawn = (ch) => {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 56;
  const g = canvas.getContext("2d");
  g.fillStyle = "#000";
  g.fillRect(0, 0, 56, 56);
  g.fillStyle = "#fff";
  g.font = font;
  g.textBaseline = "top";
  g.fillText(ch, 4, 4);
  return Array.from(g.getImageData(0, 0, 56, 56).data).join(",");
};
const box = drawn("\u0378");
const boxes = Array.from(text).filter((ch) => ch.trim() !== "" && drawn(ch) === box);
return { found: true, text, boxes: boxes.join(""), font };
