// Stand-in page until the panel's desktop build exists: it shows whether an agent answers,
// through the same shell command and agent address the panel uses.
const host = window.__TAURI__;
const line = document.getElementById("agent");

function show(text, ok) {
  line.textContent = text;
  line.className = "status " + (ok ? "ok" : "off");
}

async function check() {
  if (!host) return show("Not running in the desktop app", false);
  let info;
  try {
    info = JSON.parse(await host.core.invoke("agent_file"));
  } catch (e) {
    return show("No agent is running (" + e + ")", false);
  }
  try {
    const r = await fetch("http://127.0.0.1:" + info.port + "/health");
    const health = await r.json();
    show("Agent " + health.version + " answers on port " + info.port, true);
  } catch (e) {
    show("agent.json names port " + info.port + ", but nothing answers there", false);
  }
}

check();
setInterval(check, 5000);
