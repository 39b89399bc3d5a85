// Browser tests of the panel against a real agent (see harness.mjs). Each screen is
// photographed into build/panel-tests/screenshots; those files are kept as CI artefacts.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { SHOTS, World, makeFootage, until } from "./harness.mjs";

const CHROMIUM = process.env.RK_CHROMIUM || "/usr/bin/chromium";
const world = new World();
let browser;

/** A page whose desktop shell is a fake that records every command and answers like the shell. */
async function desktopPage({ canStart = true, folders = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const calls = [];
  await context.exposeBinding("__rkShellFake", async (_source, command, args) => {
    calls.push({ command, args });
    switch (command) {
      case "agent_file": {
        const file = join(world.dataDir, "agent.json");
        if (!existsSync(file)) throw new Error("No such file or directory (os error 2)");
        return readFileSync(file, "utf8");
      }
      case "start_agent":
        if (!canStart) return false;
        world.startAgent();
        return true;
      case "tray_status":
      case "reveal":
        return null;
      case "plugin:dialog|open":
        return folders.length > 0 ? folders.shift() : null;
      default:
        throw new Error(`unknown command ${command}`);
    }
  });
  await context.addInitScript(() => {
    // The shell's page object: the core and the dialog and drag plug-ins, all through one gate.
    const invoke = (command, args) => window.__rkShellFake(command, args ?? null);
    window.__TAURI__ = {
      core: { invoke },
      dialog: { open: (options) => invoke("plugin:dialog|open", { options }) },
      drag: { startDrag: (options) => invoke("plugin:drag|start_drag", options) },
    };
  });
  const page = await context.newPage();
  return { context, page, calls, folders };
}

const tab = (page, name) => page.locator("nav.tabs").getByRole("button", { name, exact: true });

async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

const count = (calls, command) => calls.filter((c) => c.command === command).length;

before(async () => {
  await world.start();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    // As root (CI) chromium refuses to start inside its sandbox.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
});

after(async () => {
  await browser?.close();
  await world.stop();
});

describe("panel against a real agent", { concurrency: false }, () => {
  it("browser host without an agent shows the error screen with Retry", async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 500 } });
    const page = await context.newPage();
    await page.goto(world.origin);
    const error = page.locator(".panel.center .error");
    await error.waitFor();
    assert.match(await error.innerText(), /^No agent\.json at .*agent\.json\. Start the agent with reelkit-agent serve\.$/);
    assert.equal(await page.getByRole("button", { name: "Retry" }).count(), 1);
    await page.getByRole("button", { name: "Help" }).click();
    await page.getByText(/^The guides are at https:\/\/.*help-getting-started$/).waitFor();
    await shot(page, "01-browser-no-agent");
    await context.close();
  });

  it("desktop host with nothing to start shows the unreachable text once", async () => {
    const { context, page, calls } = await desktopPage({ canStart: false });
    await page.goto(world.origin);
    await page.locator(".panel.center .error").waitFor();
    assert.equal(await page.locator(".panel.center .error").innerText(), "No such file or directory (os error 2)");
    assert.deepEqual(calls.map((c) => c.command), ["agent_file", "start_agent"]);
    await context.close();
  });

  let ctx;
  it("desktop host starts the agent, and the terms gate holds until accepted", async () => {
    ctx = await desktopPage({ folders: [world.footage] });
    const { page, calls } = ctx;
    await page.goto(world.origin);
    await page.getByText("Starting the Tavelin agent…").waitFor();
    await shot(page, "02-starting-agent");
    const gate = page.getByRole("dialog");
    await gate.waitFor({ timeout: 60000 });
    assert.equal(count(calls, "start_agent"), 1);
    assert.equal(await gate.locator("h3").innerText(), "Welcome to Tavelin");
    const cont = gate.getByRole("button", { name: "Continue" });
    assert.equal(await cont.isDisabled(), true);
    // No site address: the pages are plain text, not links.
    assert.equal(await gate.locator("button.link").count(), 0);
    await shot(page, "03-terms-gate");

    // A stale version is refused with 409 and the gate stays.
    await page.route("**/api/terms", (route) =>
      route.request().method() === "POST"
        ? route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ detail: "those aren't the current terms" }) })
        : route.fallback(),
    );
    await gate.getByRole("checkbox").check();
    await cont.click();
    await page.locator(".error-bar").getByText("those aren't the current terms").waitFor();
    assert.equal(await gate.isVisible(), true);
    await page.unroute("**/api/terms");

    await cont.click();
    await gate.waitFor({ state: "detached" });
    assert.equal(await page.locator(".tabs .tab-label").allInnerTexts().then((t) => t.join(",")), "Search,Characters,Library,Settings");
    await shot(page, "04-search-empty");
  });

  it("adds a folder through the shell's dialog and follows the scan to completion", async () => {
    const { page, calls } = ctx;
    await tab(page, "Library").click();
    await page.getByText("Add a footage folder, or individual videos and audio, to start indexing.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await shot(page, "05-library-empty-add-menu");
    await page.getByRole("menuitem", { name: "Folder…" }).click();
    await page.locator(".notice-bar").getByText("Added 1 folder.").waitFor();
    const dialog = calls.find((c) => c.command === "plugin:dialog|open");
    assert.equal(dialog.args.options.title, "Choose a footage folder");

    const card = page.locator(".library-card");
    await card.locator(".progress").waitFor();
    await shot(page, "06-library-scanning");
    // Elsewhere the scan shows as a strip that leads back to the Library tab.
    await tab(page, "Search").click();
    const strip = page.locator(".scan-strip");
    await strip.waitFor();
    assert.match(await strip.locator(".scan-text").innerText(), /^Harbour Show · /);
    await shot(page, "07-scan-strip");
    await strip.click();
    await card.waitFor();

    await until(async () => (await card.locator(".lib-status").innerText()) === "3 files · Up to date", "the scan to complete", 120000);
    assert.equal(await page.locator(".scan-strip").count(), 0);
    // Offline, the steps whose models can't be downloaded leave the files due again at the next
    // scan; they are then listed with the waiting files instead of the indexed ones.
    const indexed = card.locator(".fold-head", { hasText: "Indexed (3)" });
    if (await indexed.count()) await indexed.click();
    await card.getByText("ep02.mp4").first().waitFor();
    await shot(page, "08-library-done");
    const trays = calls.filter((c) => c.command === "tray_status").map((c) => c.args);
    assert.ok(trays.some((t) => /^Scanning Harbour Show: \d+%/.test(t.text)), JSON.stringify(trays));
    assert.deepEqual(trays.filter((t) => t.finished).map((t) => t.finished), ["Harbour Show: 3 files ready to search"]);
    assert.equal(trays.at(-1).text, "Up to date");
  });

  it("searches, previews and trims a result with the keys, picks, rates and drags it out", async () => {
    const { page, calls } = ctx;
    const { token } = JSON.parse(world.agentFile());
    const files = await (await fetch(`http://127.0.0.1:${world.agentPort}/api/files`, { headers: { "X-RK-Token": token } })).json();
    const byName = Object.fromEntries(files.map((f) => [f.path.split("/").pop(), f]));
    const hit = (name, start, end, kind, match, snippet) => ({
      asset_id: byName[name].id, path: byName[name].path, start_sec: start, end_sec: end, kind, match, snippet,
      characters: [], thumb: null, shot_id: null, linked: [], key: `${byName[name].id}@${start.toFixed(2)}@${kind}`,
    });
    // The agent of this branch has no search route yet: only the search answer and the verdicts
    // are stood in for; previews and clips are the real agent's.
    const searches = [];
    const verdicts = [];
    await page.route("**/api/search?*", async (route) => {
      const url = new URL(route.request().url());
      searches.push(url.search);
      const q = url.searchParams.get("q");
      if (q === "slow") await new Promise((ok) => setTimeout(ok, 5000));
      const results =
        q === "many"
          ? Array.from({ length: 50 }, (_, i) => hit("ep03.mp4", i * 0.05, null, "visual", undefined, "Visual match"))
          : [
              hit("ep01.mp4", 0.2, 1.5, "subtitle", "direct", "The [lighthouse] keeper waved from ep01."),
              hit("ep02.mp4", 0.2, 1.5, "subtitle", "loose", "The lighthouse keeper waved from ep02."),
            ];
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ results, search_id: `s-${q}`, exact_match: true }) });
    });
    await page.route("**/api/feedback", async (route) => {
      verdicts.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 204 });
    });

    await tab(page, "Search").click();
    await page.getByText("Try a search, the way you'd describe it:").waitFor();
    const box = page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");
    await box.press("Enter");
    assert.equal(searches.length, 0, "a blank query without filters sends nothing");
    // No character is named in this footage: "@" asks the agent once and says so.
    await box.fill("fight @na");
    await page.getByRole("listbox").getByText('No named character matches "na". Name them in the Characters tab.').waitFor();
    await box.fill("lighthouse");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^2 results for “lighthouse” · \d+\.\d s$/ }).waitFor();
    assert.equal(searches[0], "?q=lighthouse&limit=50&kinds=visual");
    assert.equal(await page.getByText("More results: these may match only part of what you searched for.").count(), 1);
    assert.equal(await page.locator(".result-text em").first().innerText(), "lighthouse");
    const cards = page.locator(".result-card");

    // Double-click previews in the trim player; the arrows move the selection; Esc closes it.
    await cards.nth(0).locator(".result-picture").dblclick();
    const player = cards.nth(0).locator(".player.trim");
    await player.waitFor({ timeout: 60000 });
    assert.equal(await player.locator(".trim-times").innerText(), "0:00.0 – 0:02.0 (2.0 s)");
    await until(async () => verdicts.some((v) => v.verdict === "used"), "the used verdict");
    await page.keyboard.press("ArrowRight");
    await cards.nth(1).locator(".player.trim").waitFor({ timeout: 60000 });
    assert.equal(await cards.nth(0).locator(".player").count(), 0);
    await page.keyboard.press("ArrowLeft");
    await player.waitFor({ timeout: 60000 });
    await player.locator("video").waitFor();
    await until(async () => (await player.locator(".trim-controls button").first().getAttribute("title")) === "Stop (Space)", "the preview to play");
    await page.keyboard.press(" ");
    await until(async () => (await player.locator(".trim-controls button").first().getAttribute("title")) === "Play (Space)", "Space to stop");
    await shot(page, "18-search-trim-player");
    // Window 0-7 s: a click at a quarter puts the playhead near 1.75 s, I sets the start there;
    // a click near the start and O keep the end 0.2 s after the start.
    const bar = await player.locator(".trim-bar").boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.25, bar.y + bar.height / 2);
    await page.keyboard.press("i");
    await until(async () => /^0:01\.[67] – 0:02\.0 /.test(await player.locator(".trim-times").innerText()), "I to set the start");
    await page.mouse.click(bar.x + bar.width * 0.1, bar.y + bar.height / 2);
    await page.keyboard.press("O");
    await until(async () => /^0:01\.[67] – 0:01\.[89] \(0\.2 s\)$/.test(await player.locator(".trim-times").innerText()), "O to stop 0.2 s after the start");
    await shot(page, "19-search-trimmed");
    await player.getByRole("button", { name: "Reset" }).click();
    assert.equal(await player.locator(".trim-times").innerText(), "0:00.0 – 0:02.0 (2.0 s)");
    assert.equal(await player.getByRole("button", { name: "Reset" }).count(), 0);
    // Space typed into the search box is a space, not play.
    await box.focus();
    await page.keyboard.press(" ");
    assert.equal(await box.inputValue(), "lighthouse ");
    await page.locator(".count-line").click();
    await page.keyboard.press("Escape");
    await until(async () => (await page.locator(".result-card.playing").count()) === 0, "Esc to close the preview");

    // Pick, rate twice, and drag out through the shell's drag plug-in.
    const card = cards.nth(0);
    await card.hover();
    await card.getByTitle("Pick for export").click();
    assert.equal(await card.getByTitle("Remove from the export").getAttribute("aria-pressed"), "true");
    await card.getByTitle("Right result").click();
    await card.getByTitle("Right result (click again to undo)").click();
    await until(async () => verdicts.filter((v) => v.verdict !== "used").length === 2, "two verdicts");
    assert.deepEqual(verdicts.filter((v) => v.verdict !== "used").map((v) => [v.search_id, v.verdict]), [["s-lighthouse", "right"], ["s-lighthouse", "clear"]]);
    assert.ok(verdicts.every((v) => v.key.startsWith(byName["ep01.mp4"].id)));
    const handle = card.getByTitle("Drag into your editor (or a folder) as a clip. You can also drag the picture");
    await handle.hover();
    await page.mouse.down();
    await until(async () => count(calls, "plugin:drag|start_drag") === 1, "the drag to start", 60000);
    await page.mouse.up();
    const drag = calls.find((c) => c.command === "plugin:drag|start_drag").args;
    assert.equal(drag.item.length, 1);
    assert.ok(existsSync(drag.item[0]), drag.item[0]);
    assert.match(drag.icon, /^data:image\/png;base64,/);

    // A new search shows the searching line; Esc stops it and the old results stay.
    await box.fill("slow");
    await box.press("Enter");
    await page.getByRole("status").getByText("Searching for “slow”…").waitFor();
    await shot(page, "20-search-searching");
    await page.keyboard.press("Escape");
    await page.getByText("Searching for “slow”…").waitFor({ state: "detached" });
    await page.waitForTimeout(5500);
    assert.match(await page.locator(".count-line").innerText(), /^2 results for “lighthouse”/);

    // A full page offers more; more asks again with a higher limit.
    await box.fill("many");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^50 results for “many”/ }).waitFor();
    await page.getByRole("button", { name: "List" }).click();
    await shot(page, "21-search-list");
    await page.getByRole("button", { name: "Show more results" }).click();
    await until(async () => searches.at(-1) === "?q=many&limit=100&kinds=visual", "the second page");
    await page.getByRole("button", { name: "Grid" }).click();

    // The pick made above leaves as a timeline file written by the agent.
    const exportBar = page.locator(".export-bar");
    await exportBar.getByRole("button", { name: "1 clip picked" }).click();
    assert.match(await exportBar.locator(".pick-list li").innerText(), /^ep01\.mp4 @ 0:00 · lighthouse/);
    await exportBar.getByRole("button", { name: "Export…" }).click();
    assert.equal(await exportBar.getByRole("textbox").getAttribute("placeholder"), "lighthouse");
    await exportBar.getByRole("textbox").fill("Harbour picks");
    // The folder comes from the shell's dialog and is remembered.
    const exports = join(world.dataDir, "..", "exports");
    mkdirSync(exports, { recursive: true });
    ctx.folders.push(exports);
    await exportBar.getByRole("button", { name: "Change…" }).click();
    await exportBar.getByText(`Save to: ${exports}`).waitFor();
    assert.equal(calls.filter((c) => c.command === "plugin:dialog|open").at(-1).args.options.title, "Choose where to save exports");
    await shot(page, "22-export-form");
    await exportBar.getByRole("button", { name: "Export 1 clip" }).click();
    const saved = exportBar.locator(".notice", { hasText: "Saved to " });
    await saved.waitFor({ timeout: 60000 });
    const written = (await saved.locator("span[title]").getAttribute("title")) ?? "";
    assert.ok(written.startsWith(exports) && existsSync(written), written);
    const xml = readFileSync(written, "utf8");
    assert.match(xml, /Harbour picks/);
    assert.match(xml, /ep01\.mp4/);
    assert.match(await saved.innerText(), /In DaVinci Resolve: File › Import › Timeline…, then pick this file\. In Premiere Pro: File › Import\./);
    await shot(page, "23-export-saved");
    await exportBar.getByRole("button", { name: "Clear" }).click();
    assert.equal(await exportBar.locator(".notice").count(), 1);
    await exportBar.getByTitle("Dismiss").click();
    await exportBar.waitFor({ state: "detached" });
    // The session outlives a reload: query, results and the tab come back without a search.
    const before = searches.length;
    await page.waitForTimeout(700);
    await page.reload();
    await page.locator(".count-line", { hasText: /^50 results for “many”/ }).waitFor({ timeout: 60000 });
    assert.equal(await box.inputValue(), "many");
    assert.equal(searches.length, before);
    await page.unroute("**/api/search?*");
    await page.unroute("**/api/feedback");
  });

  it("settings: choices saved one field at a time, storage lines, and the pinned preview", async () => {
    const { page } = ctx;
    // This agent has no model and preference routes yet: they are stood in for; storage is real.
    const record = {
      selected: "auto", effective: "small", device: "cpu", threads: 4, locked_by_env: false,
      options: [
        { id: "small", label: "Small", download_mb: 466, recommended: true, runs_here: true, notes: "Good for most footage.", warning: null },
        { id: "large", label: "Large", download_mb: 2900, recommended: false, runs_here: false, notes: "", warning: null },
      ],
      fast_indexing: false, scan_order: "everything", describe_shots: "auto", describe_shots_active: false,
      find_characters: "auto", find_characters_active: true, face_model_installed: true, search_models: "auto", search_models_active: "standard",
      processor: { selected: "auto", locked_by_env: false, options: [{ id: "cpu", name: "CPU", ms: 80 }], auto_choice: null, gpu_supported: false, gpu_lost: false, gpu_retrying: false },
    };
    const puts = [];
    let release;
    await page.route("**/api/models", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(record) }));
    await page.route("**/api/preferences", async (route) => {
      const body = JSON.parse(route.request().postData());
      puts.push([route.request().method(), body]);
      await new Promise((ok) => (release = ok));
      Object.assign(record, body);
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(record) });
    });
    let unused = [
      { id: "old-ctc", label: "Old aligner", reason: "not used by this version", kind: "old", bytes: 1048576 },
      { id: "faces", label: "Face model", reason: "Find characters is off", kind: "off", bytes: 2097152 },
    ];
    const removed = [];
    await page.route("**/api/models/unused", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ items: unused }) }));
    await page.route("**/api/models/remove", (route) => {
      const { ids } = JSON.parse(route.request().postData());
      removed.push(ids);
      unused = unused.filter((u) => !ids.includes(u.id));
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ freed: 1048576 }) });
    });
    await tab(page, "Settings").click();
    const order = page.locator(".setting", { hasText: "Scan order" }).locator("select");
    await order.waitFor();
    assert.equal(await page.locator(".setting", { hasText: "Transcription model" }).locator("select option").first().innerText(), "Automatic (Small)");
    assert.equal(await page.locator(".setting", { hasText: "Transcription model" }).locator("option[value=large]").isDisabled(), true);
    await page.getByText(/^Stored in .*data \(default\)$/).waitFor();
    await page.getByText(/^Using .* \(index .*, models .*, thumbnails .*\)\.$/).waitFor();
    // Choosing a new home for the data shows where it would go; Cancel leaves it.
    ctx.folders.push("/mnt/big");
    await page.getByRole("button", { name: "Change location…" }).click();
    await page.getByText(/^Move .* \(index, thumbnails, models\) to \/mnt\/big\/Reelkit\? Search and indexing pause/).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Change location…" }).waitFor();
    await order.selectOption("dialogue_first");
    await page.getByText("Saving…").waitFor();
    assert.equal(await order.isDisabled(), true);
    await shot(page, "24-settings-saving");
    release();
    await page.getByText("Saving…").waitFor({ state: "detached" });
    assert.deepEqual(puts, [["PUT", { scan_order: "dialogue_first" }]]);
    assert.equal(await order.inputValue(), "dialogue_first");

    // Unused model files are stood in for too: the old one comes ticked, the switched-off one not.
    const cleanup = page.locator(".model-cleanup");
    await cleanup.getByText("3.0 MB of model files aren't in use.").waitFor();
    await cleanup.getByRole("button", { name: "Review…" }).click();
    assert.deepEqual(await cleanup.getByRole("checkbox").evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, false]);
    await cleanup.getByRole("button", { name: "Remove 1 (1.0 MB)" }).click();
    await cleanup.getByText("Freed 1.0 MB. 2.0 MB of model files aren't in use.").waitFor();
    assert.deepEqual(removed, [["old-ctc"]]);
    // Backups are the real agent's: none yet, then one made now.
    const backups = page.locator(".backups");
    await backups.getByText("No backups of the index yet (one is made each day).").waitFor();
    await backups.getByRole("button", { name: "Backups…" }).click();
    await backups.getByRole("button", { name: "Back up now" }).click();
    await backups.getByText("Backed up.").waitFor({ timeout: 60000 });
    await backups.getByText(/^1 backup of the index, newest \d{4}-\d\d-\d\d \d\d:\d\d\.$/).waitFor();
    assert.equal(await backups.getByRole("button", { name: "Restore" }).count(), 1);
    await backups.getByRole("button", { name: "Copy support info" }).click();
    await backups.getByText("Support info copied. Paste it into your message to support.").waitFor();
    await page.locator(".setting", { hasText: "Double-click a result to preview" }).locator("select").selectOption("pinned");
    await shot(page, "25-settings");
    await tab(page, "Search").click();
    await page.locator(".result-card").first().locator(".result-picture").dblclick();
    const pinned = page.locator(".pinned-player");
    await pinned.locator(".player.trim").waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".result-card .player").count(), 0);
    await shot(page, "26-search-pinned-preview");
    await pinned.getByTitle("Close preview (Esc)").click();
    await pinned.waitFor({ state: "detached" });
    await page.evaluate(() => localStorage.setItem("rk.preview", "card"));
    await page.unroute("**/api/models");
    await page.unroute("**/api/models/unused");
    await page.unroute("**/api/models/remove");
    await page.unroute("**/api/preferences");
  });

  it("reports a problem through the maker's server after a preview", async () => {
    const { page } = ctx;
    await tab(page, "Settings").click();
    await page.getByText("Desktop · agent ", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Report a problem" }).click();
    const review = page.getByRole("button", { name: "Review before sending" });
    assert.equal(await review.isDisabled(), true);
    await page.getByPlaceholder("What you did, what you expected, what happened instead").fill("The scan strip hid my search box.");
    await page.getByLabel("Where?").selectOption("scan");
    await review.click();
    const preview = page.locator(".report-preview");
    await preview.waitFor();
    assert.match(await preview.innerText(), /^The scan strip hid my search box\.\nTavelin \S+ on /);
    await shot(page, "09-report-preview");

    // A refusal keeps the form; the second press sends the same request id.
    let refusedId = null;
    await page.route("**/api/report", (route) => {
      refusedId = route.request().postDataJSON().request_id;
      return route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ detail: "The report server can't be reached." }) });
    });
    await page.getByRole("button", { name: "Send report" }).click();
    await page.locator(".error-bar").getByText("The report server can't be reached.").waitFor();
    assert.equal(await page.locator(".report-preview").count(), 1);
    await page.unroute("**/api/report");
    await page.getByRole("button", { name: "Send report" }).click();
    await page.getByText("Sent (report #42). Thank you!").waitFor();
    assert.equal(await page.locator(".error-bar").count(), 0);
    const reports = world.makerRequests.filter((r) => r.path === "/report");
    assert.equal(reports.length, 1);
    assert.match(reports[0].body.text, /^The scan strip hid my search box\./);
    assert.equal(reports[0].body.area, "scan");
    assert.match(reports[0].body.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(reports[0].body.request_id, refusedId);
    await shot(page, "10-settings-report-sent");
  });

  it("error paths: 428 to the error bar, 401 reconnects silently, 502 reconnects with a notice", async () => {
    const { page, calls } = ctx;
    await tab(page, "Library").click();
    // A page that gets a drop without file paths (a browser page does) refuses it and sends nothing.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["x"], "clip.mov", { type: "video/quicktime" }));
      document.querySelector(".panel").dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
      window.__rkDrop = data;
    });
    await page.locator(".drop-overlay").getByText("Drop folders, videos or audio to add them").waitFor();
    await shot(page, "11-drop-overlay");
    await page.evaluate(() =>
      document.querySelector(".panel").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: window.__rkDrop })),
    );
    await page.locator(".error-bar").getByText("Dropping files isn't supported in this host. Use Library → Add instead.").waitFor();
    assert.equal(await page.locator(".drop-overlay").count(), 0);
    await page.route("**/api/libraries/add", (route) =>
      route.fulfill({ status: 428, contentType: "application/json", body: JSON.stringify({ detail: "Accept the terms of use first (shown when the app opens)." }) }),
    );
    ctx.folders.push(world.footage);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByRole("menuitem", { name: "Folder…" }).click();
    await page.locator(".error-bar").getByText("Accept the terms of use first (shown when the app opens).").waitFor();
    assert.equal(await page.locator(".library-card").count(), 1);
    await shot(page, "11-error-bar-428");
    await page.unroute("**/api/libraries/add");
    await page.locator(".error-bar").getByRole("button", { name: "Dismiss" }).click();

    const rescan = async (status, body) => {
      await page.route("**/api/libraries/*/index", (route) => route.fulfill({ status, contentType: "application/json", body }), { times: 1 });
      const before = count(calls, "agent_file");
      await page.locator(".library-card").getByRole("button", { name: "Rescan" }).click();
      await until(async () => count(calls, "agent_file") > before, "a reconnect");
      await page.locator(".library-card").waitFor();
    };
    await rescan(401, JSON.stringify({ detail: "invalid token" }));
    assert.equal(await page.locator(".error-bar").count(), 0);
    await rescan(502, "");
    await page.locator(".notice-bar").getByText("Tavelin isn't answering right now. Starting it again…").waitFor();
    await shot(page, "12-notice-after-502");
  });

  it("a folder moved away: the scan fails, the card offers Folder moved? and the library follows", async () => {
    const { page, calls } = ctx;
    const card = page.locator(".library-card");
    const moved = `${world.footage} (moved)`;
    renameSync(world.footage, moved);
    await card.getByRole("button", { name: "Rescan" }).click();
    const button = card.getByRole("button", { name: "Folder moved?" });
    await button.waitFor({ timeout: 60000 });
    assert.match(await card.locator(".lib-status").innerText(), /^3 files · Failed: Folder not found: /);
    await shot(page, "13-folder-moved");
    ctx.folders.push(moved);
    await button.click();
    const { token } = JSON.parse(world.agentFile());
    const rootPath = async () =>
      (await (await fetch(`http://127.0.0.1:${world.agentPort}/api/libraries`, { headers: { "X-RK-Token": token } })).json())[0].root_path;
    await until(async () => (await rootPath()) === moved, "the library to follow its folder");
    const dialog = calls.filter((c) => c.command === "plugin:dialog|open").at(-1);
    assert.equal(dialog.args.options.title, "Where is Harbour Show now?");
    world.footage = moved;
    // The card leaves the failed state and ends with a Rescan button again.
    await until(async () => !(await card.locator(".lib-status").innerText()).includes("Failed"), "the failure to clear");
    await card.getByRole("button", { name: "Rescan" }).waitFor({ timeout: 120000 });
    assert.equal(await page.locator(".error-bar").count(), 0);
  });

  it("pausing and resuming a scan from its card", async () => {
    const { page } = ctx;
    const folder = join(world.footage, "..", "Field Recordings");
    makeFootage(folder, ["take1", "take2"]);
    writeFileSync(world.probeDelay, "4");
    ctx.folders.push(folder);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByRole("menuitem", { name: "Folder…" }).click();
    const card = page.locator(".library-card", { hasText: "Field Recordings" });
    await card.getByRole("button", { name: "Pause" }).click();
    await until(async () => (await card.locator(".lib-status").innerText()).endsWith("Paused. Press Resume to continue."), "the scan to pause", 120000);
    writeFileSync(world.probeDelay, "0");
    assert.equal(await card.locator(".progress-fill.paused").count(), 1);
    assert.deepEqual(await card.locator(".library-actions button").allInnerTexts(), ["Resume", "Stop", "Remove"]);
    await shot(page, "14-scan-paused");
    await card.getByRole("button", { name: "Resume" }).click();
    await until(async () => (await card.locator(".lib-status").innerText()) === "2 files · Up to date", "the resumed scan to finish", 120000);
  });

  it("a killed agent is started again through the host, and the stop is offered as a report", async () => {
    const { page, calls } = ctx;
    const starts = count(calls, "start_agent");
    await world.killAgent();
    await page.locator(".library-card").first().getByRole("button", { name: "Rescan" }).click();
    await until(async () => count(calls, "start_agent") > starts, "the host to start the agent");
    await page.locator(".library-card").first().waitFor({ timeout: 90000 });
    await page.locator(".notice-bar").getByText("Tavelin stopped. Starting it again…").waitFor();
    assert.equal(count(calls, "start_agent"), starts + 1);
    const offer = page.locator(".crash-offer");
    await offer.waitFor({ timeout: 30000 });
    assert.match(await offer.locator("b").innerText(), /^Tavelin stopped unexpectedly last time \(.+\)\.$/);
    await shot(page, "15-last-stop-offer");
    await offer.getByRole("button", { name: "See what's sent" }).click();
    await offer.locator(".report-preview").waitFor();
    await offer.getByRole("button", { name: "Send report" }).click();
    await page.getByText("Report sent (#42). Thank you!").waitFor();
    const stopReports = world.makerRequests.filter((r) => r.path === "/report" && /^Tavelin stopped unexpectedly/.test(r.body.text));
    assert.equal(stopReports.length, 1);
    // The agent forgets a stop once it is reported: the next client gets no offer.
    const { token } = JSON.parse(world.agentFile());
    const lastStop = await fetch(`http://127.0.0.1:${world.agentPort}/api/last-stop`, { headers: { "X-RK-Token": token } });
    assert.equal((await lastStop.json()).stop, null);
    await shot(page, "16-stop-report-sent");
    await ctx.context.close();
  });

  it("browser host finds the running agent through the preview server, token check on", async () => {
    const context = await browser.newContext({ viewport: { width: 500, height: 600 } });
    const page = await context.newPage();
    await page.goto(world.origin);
    await page.locator("nav.tabs").waitFor({ timeout: 60000 });
    await tab(page, "Settings").click();
    await page.getByText("Browser (dev) · agent ", { exact: false }).waitFor();
    await shot(page, "17-browser-host-narrow");
    // Another local page may not read the token from the preview server.
    const foreign = await fetch(`${world.origin}/__reelkit/agent.json`, { headers: { Origin: "http://localhost:9999" } });
    assert.equal(foreign.headers.get("access-control-allow-origin"), null);
    await context.close();
  });
});
