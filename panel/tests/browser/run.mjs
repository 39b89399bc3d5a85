// Browser tests of the panel against a real agent (see harness.mjs). Each screen is
// photographed into build/panel-tests/screenshots; those files are kept as CI artefacts.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { execFileSync } from "node:child_process";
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
  // A command held by the test (see hold) is recorded, then answered once the test lets it go.
  const held = new Map();
  await context.exposeBinding("__rkShellFake", async (_source, command, args) => {
    calls.push({ command, args });
    await held.get(command);
    switch (command) {
      case "agent_file": {
        const file = join(world.dataDir, "agent.json");
        if (!existsSync(file))
          throw new Error(
            `The Tavelin agent isn't running (${file} doesn't exist), and there is no agent to start: Tavelin looked ` +
              `for /opt/tavelin/agent/reelkit-agent and for a launch.json in ${world.dataDir} naming one. Install the ` +
              `Tavelin package, or start the agent once with "reelkit-agent serve".`,
          );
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
  /** Holds the shell command `command` until the returned function is called. */
  const hold = (command) => {
    let release;
    held.set(command, new Promise((ok) => (release = ok)));
    return () => {
      held.delete(command);
      release();
    };
  };
  return { context, page, calls, folders, hold };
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
    // Outside Tavelin's own window, opening Tavelin is what starts the agent.
    assert.match(
      await page.locator(".panel.center .muted.small").first().innerText(),
      /^Open Tavelin from the applications menu \(its icon sits in the tray\), then click Retry\. Help$/,
    );
    await page.getByRole("button", { name: "Help" }).click();
    await page.getByText(/^The guides are at https:\/\/.*help-getting-started$/).waitFor();
    await shot(page, "01-browser-no-agent");
    await context.close();
  });

  it("the page has the panel's background from its first frame, before its script and styles load", async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 500 } });
    const page = await context.newPage();
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.goto(world.origin);
    await page.locator(".panel.center .error").waitFor();
    const loaded = await background();
    await page.route("**/assets/**", (route) => route.abort());
    await page.reload();
    assert.equal(await page.locator("#root").innerHTML(), "", "the panel's script ran");
    assert.equal(await background(), loaded);
    await shot(page, "00-first-frame");
    await context.close();
  });

  it("desktop host with nothing to start says which agent it looked for, in this platform's words", async () => {
    const { context, page, calls } = await desktopPage({ canStart: false });
    await page.goto(world.origin);
    await page.locator(".panel.center .error").waitFor();
    assert.match(
      await page.locator(".panel.center .error").innerText(),
      /^The Tavelin agent isn't running \(.*agent\.json doesn't exist\), and there is no agent to start: Tavelin looked for \/opt\/tavelin\/agent\/reelkit-agent and for a launch\.json in .* naming one\. Install the Tavelin package, or start the agent once with "reelkit-agent serve"\.$/,
    );
    // The user is in Tavelin's window already: Retry is what is left to do, not opening Tavelin.
    const hint = await page.locator(".panel.center .muted.small").first().innerText();
    assert.match(hint, /^Click Retry to try again\. Help$/);
    await shot(page, "01b-desktop-no-agent");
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
    const gate = page.locator(".terms-gate");
    await gate.waitFor({ timeout: 60000 });
    assert.equal(count(calls, "start_agent"), 1);
    assert.equal(await gate.locator("h3").innerText(), "Welcome to Tavelin");
    const cont = gate.getByRole("button", { name: "Continue" });
    assert.equal(await cont.isDisabled(), true);
    await shot(page, "03-terms-gate");
    // No site address: the links show the agent's own copies of the pages, over the gate; reading
    // one neither ticks the box nor closes the gate.
    const links = gate.locator("button.link");
    assert.deepEqual(await links.allInnerTexts(), ["End User Licence Agreement", "Privacy Policy"]);
    const reader = page.locator(".page-reader");
    for (const [i, first] of [[0, "Tavelin End User Licence Agreement (version 2026-10-25)"], [1, "Tavelin and your privacy"]]) {
      await links.nth(i).click();
      await reader.waitFor();
      assert.equal((await reader.locator("pre").innerText()).split("\n")[0], first);
      if (i === 0) await shot(page, "03a-licence-page");
      await reader.getByRole("button", { name: "Close" }).click();
      await reader.waitFor({ state: "detached" });
    }
    assert.equal(await gate.getByRole("checkbox").isChecked(), false);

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
    // Beside their labels the tabs have no tooltip to repeat them over the search box.
    assert.deepEqual(await page.locator("nav.tabs .tab:not(.help-tab)").evaluateAll((tabs) => tabs.map((t) => t.getAttribute("title"))), [null, null, null, null]);

    // The tour follows the terms once: arrows step through it, Done ends it for good.
    const tour = page.getByRole("dialog", { name: "Welcome to Tavelin" });
    await tour.waitFor();
    assert.match(await tour.innerText(), /1\/5/);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowRight");
    await page.getByRole("dialog", { name: "1. Add your footage" }).waitFor();
    await page.keyboard.press("ArrowRight");
    await page.getByRole("dialog", { name: "2. Describe what you need" }).waitFor();
    const spot = await page.locator(".tour-spot").boundingBox();
    const boxAt = await page.locator(".search-box").boundingBox();
    assert.ok(Math.abs(spot.x - (boxAt.x - 4)) < 1.5 && Math.abs(spot.width - (boxAt.width + 8)) < 1.5, JSON.stringify([spot, boxAt]));
    await shot(page, "27-tour-search-box");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("dialog", { name: "1. Add your footage" }).waitFor();
    for (let i = 0; i < 3; i++) await page.getByRole("button", { name: "Next" }).click();
    const last = page.getByRole("dialog", { name: "4. Use the result" });
    await last.waitFor();
    // Chromium here says Linux: only an editor that runs on it is named.
    assert.match(await last.innerText(), /drag it by the handle at its top right into Resolve or any editor/);
    assert.doesNotMatch(await last.innerText(), /CapCut|Vegas/);
    await page.keyboard.press("ArrowRight");
    await last.getByRole("button", { name: "Done" }).click();
    await last.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("rk-tour-done")), "1");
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
    // Elsewhere the scan shows as a strip that leads back to the Library tab; the add's notice
    // stays with the Library screen.
    await tab(page, "Search").click();
    assert.equal(await page.getByText("Added 1 folder.").count(), 0);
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

  it("searches the scanned footage, previews and trims a result with the keys, picks, rates and drags it out", async () => {
    const { page, calls } = ctx;
    // Every answer is the real agent's; the page's requests are only watched.
    const searches = [];
    const verdicts = [];
    const answered = [];
    page.on("request", (req) => {
      const url = new URL(req.url());
      if (url.pathname === "/api/search") searches.push(url.search);
      if (url.pathname === "/api/feedback" && req.method() === "POST") verdicts.push(req.postDataJSON());
    });
    page.on("response", (res) => {
      if (new URL(res.url()).pathname === "/api/feedback") answered.push(res.status());
    });

    await tab(page, "Search").click();
    await page.getByText("Try a search, the way you'd describe it:").waitFor();
    const box = page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");
    await box.press("Enter");
    assert.equal(searches.length, 0, "a blank query without filters sends nothing");
    // No character is named in this footage: "@" asks the agent once and says so.
    await box.fill("fight @na");
    await page.getByRole("listbox").getByText('No named character matches "na". Name them in the Characters tab.').waitFor();
    await page.getByRole("button", { name: "Dialogue", exact: true }).click();
    // A subtitle line of one episode finds that episode first.
    await box.fill("waved from ep02");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^\d+ results? for “waved from ep02” · \d+\.\d s$/ }).waitFor({ timeout: 60000 });
    assert.equal(searches[0], "?q=waved+from+ep02&limit=50&kinds=dialogue");
    const cards = page.locator(".result-card");
    assert.match(await cards.first().innerText(), /ep02\.mp4/);
    assert.match(await cards.first().locator(".result-text").innerText(), /waved from ep02/);
    await box.fill("lighthouse");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^3 results for “lighthouse” · \d+\.\d s$/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".result-text em").first().innerText(), "lighthouse");
    const firstKey = async () => (await page.evaluate(() => JSON.parse(localStorage.getItem("rk.session") ?? "{}").results?.[0]?.key)) ?? "";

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

    // Pick, rate twice (the agent takes both), and drag out through the shell's drag plug-in.
    const card = cards.nth(0);
    await card.hover();
    // On Linux the button that shows the source file names the file manager, not Explorer.
    assert.equal(await card.getByTitle("Show the source file in the file manager").count(), 1);
    assert.equal(await page.locator('[title*="Explorer"], [title*="Finder"]').count(), 0);
    // The first pick moves nothing the pointer may go to next: the export bar, the other cards,
    // this card's verdicts and the grid stay where they were.
    const exportPlace = page.locator(".export-bar");
    const places = () =>
      Promise.all([exportPlace, page.locator(".results-grid").first(), cards.nth(1), cards.nth(2), card.getByTitle("Right result")].map((l) => l.boundingBox()));
    const unpicked = await places();
    // Until then the bar stands at rest in its place: the hint, and its Export… disabled.
    assert.equal(await exportPlace.locator(".hint").innerText(), "Pick for export");
    assert.equal(await exportPlace.getByRole("button", { name: "Export…" }).isDisabled(), true);
    await shot(page, "18a-search-before-pick");
    await card.getByTitle("Pick for export").click();
    await page.locator(".export-bar").getByRole("button", { name: "1 clip picked" }).waitFor();
    assert.deepEqual(await places(), unpicked);
    await shot(page, "18b-search-first-pick");
    assert.equal(await card.getByTitle("Remove from the export").getAttribute("aria-pressed"), "true");
    await card.getByTitle("Right result").click();
    await card.getByTitle("Right result (click again to undo)").click();
    await until(async () => verdicts.filter((v) => v.verdict !== "used").length === 2 && answered.length === verdicts.length, "two verdicts");
    const searchId = await page.evaluate(() => JSON.parse(localStorage.getItem("rk.session")).searched.searchId);
    assert.deepEqual(verdicts.filter((v) => v.verdict !== "used").map((v) => [v.search_id, v.verdict]), [[searchId, "right"], [searchId, "clear"]]);
    assert.ok(answered.every((status) => status === 204), JSON.stringify(answered));
    const key = await firstKey();
    assert.ok(verdicts.slice(-2).every((v) => v.key === key), key);
    const handle = card.getByTitle("Drag into your editor (or a folder) as a clip. You can also drag the picture");
    await handle.hover();
    await page.mouse.down();
    await until(async () => count(calls, "plugin:drag|start_drag") === 1, "the drag to start", 60000);
    await page.mouse.up();
    const drag = calls.find((c) => c.command === "plugin:drag|start_drag").args;
    assert.equal(drag.item.length, 1);
    assert.ok(existsSync(drag.item[0]), drag.item[0]);
    assert.match(drag.icon, /^data:image\/png;base64,/);

    // A new search shows the searching line; Esc stops it and the old results stay. The agent's
    // answer is held back here so that it arrives after the stop.
    let held = 0;
    await page.route("**/api/search?q=umbrella*", async (route) => {
      held++;
      await new Promise((ok) => setTimeout(ok, 5000));
      await route.continue().catch(() => undefined);
    });
    await box.fill("umbrella");
    await box.press("Enter");
    await page.getByRole("status").getByText("Searching for “umbrella”…").waitFor();
    await shot(page, "20-search-searching");
    await page.keyboard.press("Escape");
    await page.getByText("Searching for “umbrella”…").waitFor({ state: "detached" });
    await page.waitForTimeout(5500);
    assert.equal(held, 1);
    assert.match(await page.locator(".count-line").innerText(), /^3 results for “lighthouse”/);
    await page.unroute("**/api/search?q=umbrella*");

    await box.fill("lighthouse");
    await page.getByRole("button", { name: "List" }).click();
    await shot(page, "21-search-list");
    await page.getByRole("button", { name: "Grid" }).click();

    // The pick made above leaves as a timeline file written by the agent.
    const exportBar = page.locator(".export-bar");
    await exportBar.getByRole("button", { name: "1 clip picked" }).click();
    assert.match(await exportBar.locator(".pick-list li").innerText(), /^ep0\d\.mp4 @ 0:00 · lighthouse/);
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
    assert.match(xml, /ep0\d\.mp4/);
    assert.match(await saved.innerText(), /In DaVinci Resolve: File › Import › Timeline…, then pick this file\. In Premiere Pro: File › Import\./);
    await shot(page, "23-export-saved");
    await exportBar.getByRole("button", { name: "Clear" }).click();
    assert.equal(await exportBar.locator(".notice").count(), 1);
    await exportBar.getByTitle("Dismiss").click();
    // Nothing picked and nothing to say: the bar is back at rest in its place.
    await page.locator(".export-bar.at-rest").waitFor();
    assert.equal(await exportBar.locator(".notice").count(), 0);
    // The session outlives a reload: query, results and the tab come back without a search.
    const before = searches.length;
    await page.waitForTimeout(700);
    await page.reload();
    await page.locator(".count-line", { hasText: /^3 results for “lighthouse”/ }).waitFor({ timeout: 60000 });
    assert.equal(await box.inputValue(), "lighthouse");
    assert.equal(searches.length, before);
  });

  it("picks kept from another library index are left out of an export, said so, and the others export", async () => {
    const { page } = ctx;
    // Picks put in the kept session as the page opens, before the panel reads it (and before
    // its own saving of the session could write over them).
    await ctx.context.addInitScript(() => {
      const picks = sessionStorage.getItem("rk-test-picks");
      if (!picks) return;
      sessionStorage.removeItem("rk-test-picks");
      const session = JSON.parse(localStorage.getItem("rk.session"));
      localStorage.setItem("rk.session", JSON.stringify({ ...session, picked: JSON.parse(picks) }));
    });
    const reopenWith = async (picks) => {
      await page.evaluate((p) => sessionStorage.setItem("rk-test-picks", JSON.stringify(p)), picks);
      await page.reload();
    };
    // A result of this index, and the same moment under the id its file had in another index
    // (an earlier data folder).
    const hit = await page.evaluate(() => JSON.parse(localStorage.getItem("rk.session")).results[0]);
    const elsewhere = (id) => ({ key: `${id}@${hit.start_sec}`, hit: { ...hit, asset_id: id }, label: "earlier picks" });
    await reopenWith([elsewhere("7d0c5a8e-3f1b-4c2a-9e6d-5b4a3c2d1e0f"), elsewhere(hit.asset_id)]);
    const exportBar = page.locator(".export-bar");
    await exportBar.getByRole("button", { name: "2 clips picked" }).waitFor({ timeout: 60000 });
    await exportBar.getByRole("button", { name: "Export…" }).click();
    await exportBar.getByRole("button", { name: "Export 2 clips" }).click();
    const saved = exportBar.locator(".notice", { hasText: "Saved to " });
    await saved.waitFor({ timeout: 60000 });
    assert.equal(
      await saved.locator(".left-out").innerText(),
      "1 picked clip was left out and taken off the list: its file isn't in the library index Tavelin uses now (it was picked with another library index, or the file was removed from the library since).",
    );
    const written = (await saved.locator("span[title]").getAttribute("title")) ?? "";
    assert.ok(existsSync(written), written);
    assert.match(readFileSync(written, "utf8"), /ep0\d\.mp4/);
    await exportBar.getByRole("button", { name: "1 clip picked" }).waitFor();
    assert.equal(await page.locator(".error-bar").count(), 0);
    await shot(page, "23b-export-left-out");
    // Only picks of another index: nothing is written, and the error says what to do.
    await reopenWith([elsewhere("0f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f")]);
    await exportBar.getByRole("button", { name: "1 clip picked" }).waitFor({ timeout: 60000 });
    await exportBar.getByRole("button", { name: "Export…" }).click();
    await exportBar.getByRole("button", { name: "Export 1 clip" }).click();
    await page
      .locator(".error-bar")
      .getByText(
        "None of the picked clips are in the library index Tavelin uses now: they were picked with another library index, or their files were removed from the library since. They're off the list; search again to pick clips from this index.",
      )
      .waitFor({ timeout: 60000 });
    await page.locator(".export-bar.at-rest").waitFor();
    await shot(page, "23c-export-none-in-index");
    await page.locator(".error-bar").getByRole("button", { name: "Dismiss" }).click();
  });

  it("searches by a pasted screenshot, opens similar shots and goes back to the results", async () => {
    const { page } = ctx;
    const images = [];
    page.on("request", (req) => {
      if (new URL(req.url()).pathname === "/api/search/image") images.push(req.postDataJSON());
    });
    // A frame of the second episode, pasted into the search box.
    const frame = join(world.dataDir, "..", "frame.jpg");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-ss", "1", "-i", join(world.footage, "ep02.mp4"), "-frames:v", "1", frame]);
    const bytes = readFileSync(frame).toString("base64");
    const box = page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");
    await box.focus();
    await page.evaluate((b64) => {
      const data = new DataTransfer();
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      data.items.add(new File([raw], "frame.jpg", { type: "image/jpeg" }));
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, bytes);
    await page.locator(".count-line", { hasText: /^\d+ results? for “Screenshot” · \d+\.\d s$/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.getByTitle("Searching by this screenshot").count(), 1);
    assert.equal(images.length, 1);
    // The kind switch (Dialogue here) is not the agent's business for a picture; no limit either.
    assert.deepEqual(Object.keys(images[0]).sort(), ["action", "image"]);
    assert.match(images[0].image, /^data:image\/jpeg;base64,/);
    assert.equal(await box.inputValue(), "lighthouse");
    // The shot the frame was taken from comes first.
    const cards = page.locator(".result-card");
    assert.match(await cards.first().locator(".result-title").innerText(), /^ep02\.mp4/);
    await shot(page, "28-search-screenshot");

    // Similar shots of a shot result: no verdicts, a back button, and the origin in the count line.
    const origin = cards.first();
    const originName = (await origin.innerText()).match(/ep0\d\.mp4/)[0];
    await origin.hover();
    await origin.getByTitle("Find similar shots").click();
    await page.locator(".count-line", { hasText: new RegExp(`^Similar to ${originName.replace(".", "\\.")} @ 0:00$`) }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".result-card .verdicts").count(), 0);
    await shot(page, "29-search-similar");
    await page.getByTitle("Back to results").click();
    await page.locator(".count-line", { hasText: /^3 results for “lighthouse”/ }).waitFor({ timeout: 60000 });
    // The chip stays until a text search is submitted.
    assert.equal(await page.getByTitle("Searching by this screenshot").count(), 1);
    await box.press("Enter");
    await page.getByTitle("Searching by this screenshot").waitFor({ state: "detached" });

    // A picture dropped on the search box is a search, not footage for a library.
    await page.evaluate((b64) => {
      const data = new DataTransfer();
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      data.items.add(new File([raw], "frame.jpg", { type: "image/jpeg" }));
      const target = document.querySelector(".search-box");
      target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
      target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
    }, bytes);
    await page.locator(".count-line", { hasText: /for “Screenshot”/ }).waitFor({ timeout: 60000 });
    assert.equal(images.length, 2);
    assert.equal(await page.locator(".error-bar").count(), 0);
    assert.equal(await page.locator(".drop-overlay").count(), 0);
    // The image button's chooser, twice with the same file: it is emptied after each choice.
    const chooser = page.locator('.search-box input[type="file"]');
    assert.equal(await chooser.getAttribute("accept"), "image/*");
    for (const n of [3, 4]) {
      await chooser.setInputFiles(frame);
      await until(async () => images.length === n, `search ${n} by the chosen image`);
      assert.equal(await chooser.inputValue(), "");
    }
  });

  it("settings: choices saved one field at a time, storage lines, help-improve, test searches, and the pinned preview", async () => {
    const { page } = ctx;
    const { token } = JSON.parse(world.agentFile());
    const agentGet = async (path) => (await fetch(`http://127.0.0.1:${world.agentPort}${path}`, { headers: { "X-RK-Token": token } })).json();
    // An older revision of a model left in the cache: the agent lists it as not in use.
    const older = join(world.dataDir, "models", "models--Xenova--multilingual-e5-small", "snapshots", "0123456789abcdef0123456789abcdef01234567");
    mkdirSync(older, { recursive: true });
    writeFileSync(join(older, "tokenizer.json"), "x".repeat(2048));
    // The agent's answer to the change is held back a moment, so that "Saving…" can be seen.
    const puts = [];
    let release;
    await page.route("**/api/preferences", async (route) => {
      puts.push([route.request().method(), route.request().postDataJSON()]);
      await new Promise((ok) => (release = ok));
      await route.continue();
    });
    await tab(page, "Settings").click();
    const order = page.locator(".setting", { hasText: "Scan order" }).locator("select");
    await order.waitFor();
    // The legal links still open their pages after the terms were accepted: the notices of what
    // the panel bundles.
    const legal = page.locator(".legal-links button.link");
    assert.deepEqual(await legal.allInnerTexts(), ["Licence agreement", "Privacy", "Third-party licences"]);
    await legal.nth(2).click();
    const notices = page.locator(".page-reader pre");
    await notices.waitFor();
    const noticeText = await notices.innerText();
    assert.equal(noticeText.split("\n")[0], "Third-party licences");
    for (const part of ["react-dom", "whisper.cpp", "llama.cpp", "ONNX Runtime"]) assert.ok(noticeText.includes(part), part);
    await shot(page, "11a-third-party-licences");
    await page.keyboard.press("Escape");
    await notices.waitFor({ state: "detached" });
    const model = page.locator(".setting", { hasText: "Transcription model" });
    assert.equal(await model.locator("select option").first().innerText(), "Automatic (Small)");  // no graphics card here
    // The tests pin the speech model with RK_WHISPER_MODEL: the list is locked and says so.
    assert.equal(await model.locator("select").isDisabled(), true);
    await model.getByText("Set by RK_WHISPER_MODEL on this machine.").waitFor();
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
    await until(async () => release, "the change to reach the agent");
    release();
    await page.getByText("Saving…").waitFor({ state: "detached" });
    await page.unroute("**/api/preferences");
    assert.deepEqual(puts, [["PUT", { scan_order: "dialogue_first" }]]);
    assert.equal(await order.inputValue(), "dialogue_first");
    assert.equal((await agentGet("/api/models")).scan_order, "dialogue_first");

    // The older model revision is ticked and removed by the agent.
    const cleanup = page.locator(".model-cleanup");
    await cleanup.getByText(/^[\d.]+ KB of model files aren't in use\.$/).waitFor();
    await cleanup.getByRole("button", { name: "Review…" }).click();
    assert.deepEqual(await cleanup.getByRole("checkbox").evaluateAll((boxes) => boxes.map((b) => b.checked)), [true]);
    await cleanup.getByRole("button", { name: /^Remove 1 \(.+\)$/ }).click();
    await cleanup.getByText(/^Freed .+\. No unused model files left\.$/).waitFor({ timeout: 60000 });
    assert.equal(existsSync(older), false);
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

    // Help improve: the search-words box follows the report box; today's report is shown.
    const improve = page.locator(".help-improve");
    const report = improve.getByRole("checkbox", { name: /^Send a small daily report/ });
    const words = improve.getByRole("checkbox", { name: /^Also send what I searched for/ });
    assert.equal(await report.isChecked(), true);
    // The boxes show the agent's answer, so they change once it arrives.
    await report.click();
    await until(async () => (await words.isDisabled()) && (await agentGet("/api/beta-feedback")).help_improve === false, "the report to be switched off");
    await report.click();
    await until(async () => !(await words.isDisabled()), "the search-words box to be enabled");
    await words.click();
    await until(async () => (await agentGet("/api/beta-feedback")).share_queries === true, "the search words to be shared");
    await improve.getByRole("button", { name: "Show today's report so far" }).click();
    await improve.locator(".report-preview").waitFor();
    assert.equal(typeof JSON.parse(await improve.locator(".report-preview").innerText()), "object");
    await improve.getByRole("button", { name: "Hide today's report" }).click();
    await improve.locator(".report-preview").waitFor({ state: "detached" });
    // What was sent is deleted at the maker's server.
    await improve.getByRole("button", { name: "Delete what you've sent" }).click();
    await until(async () => improve.getByRole("button", { name: "Deleted" }).isDisabled(), "the deletion");
    assert.ok(world.makerRequests.some((r) => r.path === "/feedback/delete"), JSON.stringify(world.makerRequests.map((r) => r.path)));

    // Test the search: a shot of the footage, then a line; a saved query counts up.
    await page.getByRole("button", { name: "Test the search…" }).click();
    const tests = page.locator(".test-searches");
    const field = tests.getByPlaceholder("How would you search for this shot?");
    await field.waitFor();
    await tests.locator("img").waitFor();
    assert.match(await tests.innerText(), /ep0\d\.mp4 @ 0:00/);
    assert.match(await tests.innerText(), /0 saved\./);
    await field.fill("someone");
    await tests.getByRole("button", { name: "Dialogue" }).click();
    const line = tests.getByPlaceholder("How would you search for this line?");
    await line.waitFor();
    assert.equal(await line.inputValue(), "");
    assert.match(await tests.locator("blockquote").innerText(), /^(The lighthouse keeper waved from ep0\d|Bring the red umbrella)\.$/);
    const save = tests.getByRole("button", { name: "Save" });
    await line.fill("   ");
    assert.equal(await save.isDisabled(), true);
    await line.fill("the keeper waving");
    await shot(page, "30-settings-test-search");
    await line.press("Enter");
    await tests.getByText(/^1 saved\./).waitFor();
    assert.equal(await line.inputValue(), "");
    await tests.getByRole("button", { name: "Close" }).click();
    await tests.waitFor({ state: "detached" });

    await page.locator(".setting", { hasText: "Double-click a result to preview" }).locator("select").selectOption("pinned");
    await shot(page, "25-settings");
    // "Replay the tour" shows it again; Escape ends it.
    await page.getByRole("button", { name: "Replay the tour" }).click();
    await page.getByRole("dialog", { name: "Welcome to Tavelin" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Welcome to Tavelin" }).waitFor({ state: "detached" });

    await tab(page, "Search").click();
    await page.locator(".result-card").first().locator(".result-picture").dblclick();
    const pinned = page.locator(".pinned-player");
    await pinned.locator(".player.trim").waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".result-card .player").count(), 0);
    await shot(page, "26-search-pinned-preview");
    await pinned.getByTitle("Close preview (Esc)").click();
    await pinned.waitFor({ state: "detached" });
    await page.evaluate(() => localStorage.setItem("rk.preview", "card"));
  });

  it("asks a feedback question after a result is used, and the answer reaches the agent", async () => {
    const { page } = ctx;
    // The agent stays quiet in a user's first hour: this one started two hours ago.
    const file = join(world.dataDir, "feedback.json");
    const state = JSON.parse(readFileSync(file, "utf8"));
    state.first_seen = new Date(Date.now() - 2 * 3600 * 1000).toISOString().replace("Z", "000+00:00");
    writeFileSync(file, JSON.stringify(state));
    await tab(page, "Search").click();
    const box = page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");
    await box.fill("umbrella");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /for “umbrella”/ }).waitFor({ timeout: 60000 });
    await page.locator(".result-card").first().locator(".result-picture").dblclick();
    // Some seconds after the use the question comes.
    const ask = page.locator(".ask-bar");
    await ask.getByText("Did you find what you were looking for?").waitFor({ timeout: 60000 });
    await page.keyboard.press("Escape");
    await shot(page, "31-feedback-question");
    await ask.getByRole("button", { name: "Not quite" }).click();
    const why = ask.getByPlaceholder("What were you looking for? (optional)");
    await why.waitFor();
    await why.fill("the umbrella opening");
    await ask.getByRole("button", { name: "Send" }).click();
    await ask.waitFor({ state: "detached" });
    await until(async () => {
      const answers = JSON.parse(readFileSync(file, "utf8")).answers ?? [];
      return answers.some((a) => a.question === "found_it" && a.answer === "not_quite" && a.text === "the umbrella opening");
    }, "the answer to be stored");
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
    // While the panel reconnects it says why; once the agent answers, that is no longer so.
    const notAnswering = "Tavelin isn't answering right now. Starting it again…";
    const release = ctx.hold("agent_file");
    await page.route("**/api/libraries/*/index", (route) => route.fulfill({ status: 502, body: "" }), { times: 1 });
    await page.locator(".library-card").getByRole("button", { name: "Rescan" }).click();
    await page.locator(".panel.center").getByText(notAnswering).waitFor();
    await shot(page, "12-reconnecting-after-502");
    release();
    await page.locator(".library-card").waitFor();
    assert.equal(await page.getByText(notAnswering).count(), 0);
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
    // The add's notice stays while its library is there, and goes with it.
    const added = page.locator(".notice-bar").getByText("Added 1 folder.");
    assert.equal(await added.count(), 1);
    await card.getByRole("button", { name: "Remove" }).click();
    await card.waitFor({ state: "detached", timeout: 60000 });
    await added.waitFor({ state: "detached" });
  });

  it("a killed agent is started again through the host, the stop is offered as a report, and a search sent while it was gone runs", async () => {
    const { page, calls } = ctx;
    const starts = count(calls, "start_agent");
    const stopped = "Tavelin stopped. Starting it again…";
    const release = ctx.hold("start_agent");
    await world.killAgent();
    await page.locator(".library-card").first().getByRole("button", { name: "Rescan" }).click();
    await until(async () => count(calls, "start_agent") > starts, "the host to start the agent");
    await page.locator(".panel.center").getByText(stopped).waitFor();
    await shot(page, "15-agent-stopped");
    release();
    await page.locator(".library-card").first().waitFor({ timeout: 90000 });
    // The agent answers again: the banner that it stopped has gone with the reconnect.
    assert.equal(await page.getByText(stopped).count(), 0);
    assert.equal(count(calls, "start_agent"), starts + 1);
    const offer = page.locator(".crash-offer");
    await offer.waitFor({ timeout: 30000 });
    assert.match(await offer.locator("b").innerText(), /^Tavelin stopped unexpectedly last time \(.+\)\.$/);
    await shot(page, "15b-last-stop-offer");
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

    // A search sent while the agent is gone is not lost: it runs once the agent answers again.
    await tab(page, "Search").click();
    const box = page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");
    await box.fill("lighthouse");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^3 results for “lighthouse”/ }).waitFor({ timeout: 60000 });
    await world.killAgent();
    await box.fill("umbrella");
    await box.press("Enter");
    await page.locator(".count-line", { hasText: /^\d+ results? for “umbrella”/ }).waitFor({ timeout: 90000 });
    assert.equal(count(calls, "start_agent"), starts + 2);
    await shot(page, "16b-search-after-restart");
    await ctx.context.close();
  });

  it("vocals in Premiere Pro: the selected clips' voices isolated by the agent and placed on a free track", async () => {
    const context = await browser.newContext({ viewport: { width: 700, height: 600 } });
    const project = join(world.dataDir, "..", "project");
    mkdirSync(project, { recursive: true });
    const scripts = [];
    // Premiere's side of the extension: two clips selected on A2, one of them sped up.
    await context.exposeBinding("__rkCepScript", (_source, script) => {
      scripts.push(script);
      if (script === "rkSelectedAudio()")
        return [project, [join(world.footage, "ep01.mp4"), 0.5, 2.5, 10, 1, 1, "ep01.mp4"].join("\t"), [join(world.footage, "ep02.mp4"), 0, 2, 14, 1, 1.5, "ep02.mp4"].join("\t")].join("\n");
      if (script.startsWith("rkPlaceAudio(")) return "2";
      return "ERROR: not in this test";
    });
    await context.addInitScript((agentJson) => {
      localStorage.setItem("rk-tour-done", "1");
      window.__adobe_cep__ = {
        evalScript: (script, callback) => void window.__rkCepScript(script).then(callback),
        getHostEnvironment: () => JSON.stringify({ appName: "PPRO" }),
      };
      const modules = {
        fs: { readFileSync: () => agentJson, existsSync: () => false },
        os: { homedir: () => "/home/editor" },
        process: { platform: "linux", env: {} },
      };
      window.require = (name) => modules[name];
    }, world.agentFile());
    const page = await context.newPage();
    await page.goto(world.origin);
    await page.locator("nav.tabs").waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".tabs .tab-label").allInnerTexts().then((t) => t.join(",")), "Search,Vocals,Characters,Library,Settings");
    await tab(page, "Vocals").click();
    await page.getByRole("button", { name: "Isolate vocals of the selected clips" }).click();
    await page.getByText("Skipped a clip with a speed change: set the speed to 100%, isolate, then change it again.").waitFor();
    const row = page.locator(".vocals-row");
    await row.getByText("Done: on track A3").waitFor({ timeout: 120000 });
    assert.equal(await row.count(), 1);
    assert.match(await row.innerText(), /^ep01\.mp4\s+0:00–0:02/);
    const place = scripts.find((s) => s.startsWith("rkPlaceAudio("));
    const [wav, start, track, bin] = JSON.parse(`[${place.slice("rkPlaceAudio(".length, -1)}]`);
    assert.deepEqual([start, track, bin], [10, 1, "Tavelin vocals"]);
    assert.ok(wav.startsWith(join(project, "Tavelin vocals")) && existsSync(wav), wav);
    await shot(page, "32-vocals-placed");
    await context.close();
  });

  it("storyboard (build switch on): a clip per lyric line from the agent, no clip twice, other words for a line, kept over a reload", async () => {
    await world.serveStoryboardBuild();
    const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
    await context.addInitScript(() => localStorage.setItem("rk-tour-done", "1"));
    const page = await context.newPage();
    const searches = [];
    page.on("request", (req) => {
      const url = new URL(req.url());
      if (url.pathname === "/api/search") searches.push(url.search);
    });
    await page.goto(world.storyboardOrigin);
    await page.locator("nav.tabs").waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".tabs .tab-label").allInnerTexts().then((t) => t.join(",")), "Search,Storyboard,Characters,Library,Settings");
    await tab(page, "Storyboard").click();
    const lyrics = page.getByPlaceholder(/^Paste lyrics, one line per shot\./);
    await lyrics.fill("[Chorus]\nThe lighthouse keeper waved\n(x2)\nVerse 2:\n\nBring the red umbrella\nthe keeper waved again");
    await page.getByRole("button", { name: "Find clips" }).click();
    const lines = page.locator(".board-line");
    await until(async () => (await lines.count()) === 3 && (await page.locator(".storyboard .searching").count()) === 0, "the three lines to be searched");
    // One search per script line, all kinds, the agent's own limit.
    assert.deepEqual(searches, ["?q=The+lighthouse+keeper+waved", "?q=Bring+the+red+umbrella", "?q=the+keeper+waved+again"]);
    // The picks as the board stores them: three different moments.
    const pickKeys = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem("rk.storyboard")).lines.map((l) => (l.pick ? `${l.pick.asset_id}@${l.pick.start_sec}` : null)));
    assert.equal(await page.locator(".candidate.on").count(), 3);
    const picked = await pickKeys();
    assert.equal(new Set(picked.filter(Boolean)).size, 3, JSON.stringify(picked));
    await page.locator(".export-bar").getByRole("button", { name: "3 clips picked" }).waitFor();
    await shot(page, "33-storyboard");
    // Other words for the third line: it is searched alone and keeps away from the others' picks.
    await lines.nth(2).getByTitle("Search different words for this line").click();
    const words = lines.nth(2).locator("input[name=q]");
    assert.equal(await words.inputValue(), "the keeper waved again");
    await words.fill("umbrella");
    await words.press("Enter");
    await until(async () => searches.at(-1) === "?q=umbrella", "the line's own search");
    await lines.nth(2).getByText("· “umbrella”").waitFor();
    await until(async () => (await page.locator(".candidate.on").count()) === 3, "the new pick");
    const again = await pickKeys();
    assert.equal(new Set(again.filter(Boolean)).size, 3, JSON.stringify(again));
    assert.deepEqual(again.slice(0, 2), picked.slice(0, 2));
    // Pressing a picked clip lets it go; the export bar follows.
    await lines.nth(0).locator(".candidate.on").click();
    await page.locator(".export-bar").getByRole("button", { name: "2 clips picked" }).waitFor();
    // After a reload each line shows its pick alone, with the lyrics as they were.
    await until(async () => (await pickKeys())[0] === null, "the board to be saved");
    const before = searches.length;
    await page.reload();
    await tab(page, "Storyboard").click();
    await until(async () => (await page.locator(".board-line").count()) === 3, "the board back");
    assert.match(await page.locator(".board-line").nth(0).innerText(), /Not searched yet\./);
    assert.equal(await page.locator(".board-line").nth(1).locator(".candidate").count(), 1);
    assert.match(await lyrics.inputValue(), /^\[Chorus\]\nThe lighthouse keeper waved/);
    assert.equal(searches.length, before);
    await context.close();
  });

  it("browser host finds the running agent through the preview server, token check on", async () => {
    const context = await browser.newContext({ viewport: { width: 500, height: 600 } });
    // This page has seen the tour.
    await context.addInitScript(() => localStorage.setItem("rk-tour-done", "1"));
    const page = await context.newPage();
    await page.goto(world.origin);
    await page.locator("nav.tabs").waitFor({ timeout: 60000 });
    // Icons alone: each tab's tooltip names it.
    assert.deepEqual(await page.locator(".tabs .tab-label").evaluateAll((labels) => labels.map((l) => getComputedStyle(l).display)), ["none", "none", "none", "none"]);
    assert.deepEqual(await page.locator("nav.tabs .tab:not(.help-tab)").evaluateAll((tabs) => tabs.map((t) => t.getAttribute("title"))), ["Search", "Characters", "Library", "Settings"]);
    await page.locator('nav.tabs .tab[data-tab="settings"]').click();
    await page.getByText("Browser (dev) · agent ", { exact: false }).waitFor();
    await shot(page, "17-browser-host-narrow");
    // Another local page may not read the token from the preview server.
    const foreign = await fetch(`${world.origin}/__reelkit/agent.json`, { headers: { Origin: "http://localhost:9999" } });
    assert.equal(foreign.headers.get("access-control-allow-origin"), null);
    await context.close();
  });
});
