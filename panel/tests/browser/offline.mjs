// The panel as a new user meets it without a network: a real agent with an empty model cache
// (every model download fails), a season made with ffmpeg whose subtitles still make dialogue
// searchable, Debian's chromium driving the desktop host against a fake shell. What a person
// reads is checked, and each screen is photographed into build/panel-tests/screenshots.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { SHOTS, World, until } from "./harness.mjs";

const CHROMIUM = process.env.RK_CHROMIUM || "/usr/bin/chromium";
// Two episodes say a word in another script than the rest, so a search for it has two exact lines.
const LINE = "Москва слезам не верит.";
const world = new World({ models: false, name: "offline", lines: { ep01: LINE, ep02: LINE } });
let browser;
let page;
const searches = [];

const tab = (name) => page.locator("nav.tabs").getByRole("button", { name, exact: true });
const shot = (name) => page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
const box = () => page.getByPlaceholder("Search dialogue, scenes, characters (@name)… or paste a screenshot");

before(async () => {
  await world.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 1000, height: 760 } });
  const folders = [world.footage];
  await context.exposeBinding("__rkShellFake", async (_source, command) => {
    switch (command) {
      case "agent_file": {
        const file = join(world.dataDir, "agent.json");
        if (!existsSync(file)) throw new Error("No such file or directory (os error 2)");
        return readFileSync(file, "utf8");
      }
      case "start_agent":
        world.startAgent();
        return true;
      case "plugin:dialog|open":
        return folders.shift() ?? null;
      default:
        return null;
    }
  });
  await context.addInitScript(() => {
    const invoke = (command, args) => window.__rkShellFake(command, args ?? null);
    window.__TAURI__ = { core: { invoke }, dialog: { open: (options) => invoke("plugin:dialog|open", { options }) } };
  });
  page = await context.newPage();
  page.on("request", (req) => {
    const url = new URL(req.url());
    if (url.pathname === "/api/search") searches.push(url.searchParams.get("kinds"));
  });
  await page.goto(world.origin);
  const gate = page.locator(".terms-gate");
  await gate.waitFor({ timeout: 60000 });
  await gate.getByRole("checkbox").check();
  await gate.getByRole("button", { name: "Continue" }).click();
  // The gate and the tour's first step share their title: wait for the gate to go first.
  await gate.waitFor({ state: "detached", timeout: 60000 });
  await page.locator(".tour-card, [role=dialog]").first().waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
});

after(async () => {
  await browser?.close();
  await world.stop();
});

describe("a new user without a network", { concurrency: false }, () => {
  it("adds a folder and reads which steps could not run and why", async () => {
    await tab("Library").click();
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByRole("menuitem", { name: "Folder…" }).click();
    const card = page.locator(".library-card");
    const status = card.locator(".lib-status");
    await until(async () => /Scanned, but/.test(await status.innerText()), "the scan to finish", 180000);
    // The card says what the scan could not do, in the agent's words, not "Up to date".
    const text = await status.innerText();
    // The models' sentences come in one order, by model, whichever step failed first.
    assert.match(text, /^3 files · Scanned, but some steps couldn't run: couldn't download /);
    assert.match(text, /(: |; )couldn't download the speech model \(ggml-[\w.-]+\.bin\): no network connection(;|$)/);
    assert.doesNotMatch(text, /Up to date/);
    // Nothing waits for the files until the next scan: they are with the indexed ones, each
    // naming the step that failed and why.
    // (A scan this short is over before its card is first drawn, and the card starts folded.)
    const expand = card.getByRole("button", { name: "Expand" });
    if (await expand.count()) await expand.click();
    await card.locator(".queue").waitFor();
    assert.equal(await card.getByText(/^Up next/).count(), 0);
    const head = await card.locator(".fold-head", { hasText: /Indexed/i }).textContent();
    assert.equal(head.replace(/\s+/g, " ").trim(), "Indexed (3) · 3 with problems");
    // The card above says the download sentences whole; each file names its steps and the
    // models in short (the whole sentences on hover).
    const lines = card.locator(".failed-line");
    await until(async () => (await lines.count()) === 3 && /couldn't download/.test(await lines.first().innerText()), "each file's reason");
    const speech = /^couldn't download the speech model \(ggml-[\w.-]+\.bin\): no network connection$/;
    const sentences = text.replace(/^.*?Scanned, but some steps couldn't run: /, "").split("; ");
    assert.ok(sentences.some((t) => speech.test(t)), text);
    const models = sentences.map((t) => t.replace(/^couldn't download (.*?) \(.*$/, "$1"));
    assert.deepEqual(models, [...models].sort(), text);
    for (const line of await lines.all()) {
      const shown = await line.innerText();
      assert.match(shown, /^failed: .*transcribe.* \(couldn't download .*the speech model[^(]*\)$/);
      assert.doesNotMatch(shown, /no network connection|\.bin|\.onnx/);
      const whole = await line.getAttribute("title");
      for (const sentence of sentences) assert.ok(whole.includes(sentence), `${whole} lacks ${sentence}`);
    }
    await shot("offline-01-library-after-scan");
  });

  it("settings say why the speech model is missing instead of promising its download", async () => {
    await tab("Settings").click();
    // The scan could not download it (no network): the line says so, not "downloads at the next scan".
    const note = page.getByText(/isn't on this computer: couldn't download the speech model \(.*\): .*\. The next scan tries again; it then runs on /);
    await note.waitFor({ timeout: 30000 });
    assert.equal(await page.getByText(/^Using .* on CPU with/).count(), 0);
    assert.equal(await page.getByText(/downloads at the next scan/).count(), 0);
    await shot("offline-02-settings-model");
  });

  it("a first search on Shots for a line's word says Shots can't be searched yet and shows the Dialogue lines", async () => {
    await tab("Search").click();
    // The default kind is Shots.
    assert.equal(await page.getByRole("button", { name: "Shots", exact: true }).getAttribute("aria-pressed"), "true");
    await box().fill("Москва");
    const asked = (kinds) => page.waitForResponse((r) => new URL(r.url()).pathname === "/api/search" && new URL(r.url()).searchParams.get("kinds") === kinds, { timeout: 60000 });
    const shots = asked("visual");
    const dialogue = asked("dialogue");
    await box().press("Enter");
    const answer = await (await shots).json();
    // What the agent answers without the picture and meaning models: nothing, for want of both.
    assert.equal(answer.results.length, 0);
    const why = new Map(answer.left_out_why.map((w) => [w.part, w.text]));
    assert.ok(why.has("pictures") && why.has("meaning"), JSON.stringify(answer.left_out_why));
    // The Dialogue answer for the same words is what the empty answer counts.
    const lines = (await (await dialogue).json()).results;
    assert.equal(lines.length, 2);

    const note = page.locator(".empty-note");
    await note.waitFor({ timeout: 60000 });
    assert.equal(
      (await note.locator("p").allInnerTexts()).join("\n"),
      `Shots can't be searched yet (${why.get("pictures")}; ${why.get("meaning")}).`,
    );
    assert.match(await page.locator(".count-line").innerText(), /^No results for “Москва” · \d+\.\d s$/);
    // No advice to reword, and the parts are not listed twice.
    assert.equal(await page.getByText(/Try fewer words/).count(), 0);
    assert.equal(await page.locator(".left-out").count(), 0);
    const way = note.getByRole("button", { name: "See 2 Dialogue results", exact: true });
    await way.waitFor();
    assert.deepEqual(searches, ["visual", "dialogue"]);
    await shot("offline-03-first-search-on-shots");

    // The way there shows the two lines at once, with the same words: nothing is asked again.
    await way.click();
    await page.locator(".count-line", { hasText: /^2 results for “Москва” · \d+\.\d s$/ }).waitFor({ timeout: 60000 });
    assert.equal(await page.getByRole("button", { name: "Dialogue", exact: true }).getAttribute("aria-pressed"), "true");
    assert.equal(await box().inputValue(), "Москва");
    const texts = await page.locator(".result-card .result-text").allInnerTexts();
    assert.equal(texts.length, 2);
    for (const t of texts) assert.match(t, /Москва слезам не верит/);
    assert.equal(await note.count(), 0);
    assert.deepEqual(searches, ["visual", "dialogue"]);
    await shot("offline-04-first-search-dialogue-lines");

    // Back to Shots for the next test: it searches Shots again, and counts Dialogue again.
    await page.getByRole("button", { name: "Shots", exact: true }).click();
    await note.getByRole("button", { name: "See 2 Dialogue results", exact: true }).waitFor({ timeout: 60000 });
    assert.deepEqual(searches, ["visual", "dialogue", "visual", "dialogue"]);
  });

  it("finds a dialogue line typed under Shots after one click on Dialogue, and says what it left out", async () => {
    searches.length = 0;
    await box().fill("Bring the red umbrella");
    const asked = (kinds) => page.waitForResponse((r) => new URL(r.url()).pathname === "/api/search" && new URL(r.url()).searchParams.get("kinds") === kinds, { timeout: 60000 });
    const shots = asked("visual");
    const counted = asked("dialogue");
    await box().press("Enter");
    const answer = await (await shots).json();
    const lines = await (await counted).json();
    const count = page.locator(".count-line");
    const n = lines.results.length;
    assert.ok(n > 0);
    await page.locator(".empty-note").getByRole("button", { name: `See ${n} Dialogue result${n === 1 ? "" : "s"}`, exact: true }).waitFor({ timeout: 60000 });
    // Shots had nothing to search with: the note says why, in the agent's words.
    const note = await page.locator(".empty-note").innerText();
    for (const w of answer.left_out_why.filter((w) => w.part === "pictures" || w.part === "meaning")) assert.ok(note.includes(w.text), w.text);
    assert.deepEqual(searches, ["visual", "dialogue"]);
    await shot("offline-05-shots-left-out");

    // One click on Dialogue: the lines counted are shown at once, and the line is found.
    await page.getByRole("button", { name: "Dialogue", exact: true }).click();
    await page.locator(".count-line", { hasText: /^\d+ results? for “Bring the red umbrella” · \d+\.\d s$/ }).waitFor({ timeout: 60000 });
    assert.deepEqual(searches, ["visual", "dialogue"]);
    assert.match(await page.locator(".result-card").first().locator(".result-text").innerText(), /red umbrella/);
    // One line names the parts the Dialogue search could not run, exactly when it left some out.
    const leftOut = page.locator(".left-out");
    if ((lines.left_out ?? []).length > 0) {
      await leftOut.waitFor({ timeout: 30000 });
      assert.match(await leftOut.innerText(), /^Left out: .+\.$/);
      for (const p of (lines.left_out_why ?? []).map((w) => w.text)) assert.ok((await leftOut.innerText()).includes(p), p);
    } else {
      assert.equal(await leftOut.count(), 0);
    }
    await shot("offline-06-dialogue-found");

    // Back to Shots, with the agent's answer held back: while Shots is being searched, the
    // dialogue results on screen are named as such, never "No results".
    let release;
    const held = new Promise((ok) => (release = ok));
    await page.route("**/api/search?*kinds=visual*", async (route) => {
      await held;
      await route.continue().catch(() => undefined);
    });
    await page.getByRole("button", { name: "Shots", exact: true }).click();
    await until(async () => searches.length === 3, "the Shots search");
    assert.equal(searches[2], "visual");
    await page.getByText("Searching for “Bring the red umbrella”…").waitFor();
    assert.match(await count.innerText(), /^\d+ Dialogue results? for “Bring the red umbrella”/);
    await shot("offline-07-switching-back");
    release();
    await page.getByText("Searching for “Bring the red umbrella”…").waitFor({ state: "detached", timeout: 60000 });
    await page.unroute("**/api/search?*kinds=visual*");
  });

  it("a request the agent refuses is told from an agent that stopped", async () => {
    await box().fill(Array.from({ length: 2000 }, (_, i) => `word${i}`).join(" "));
    await box().press("Enter");
    const bar = page.locator(".error-bar");
    await bar.waitFor({ timeout: 60000 });
    assert.match(await bar.innerText(), /Tavelin couldn't (take that request|do that \(error 414\))/);
    assert.equal(await page.getByText("Tavelin stopped. Starting it again…").count(), 0);
    assert.equal(await page.getByText("Connecting to agent…").count(), 0);
    await shot("offline-08-refused-request");
    await bar.getByRole("button", { name: "Dismiss" }).click();
    await box().fill("");
  });

  it("Help shows where the guides are beside the Help button at once when they can't be opened", async () => {
    await page.route("**/api/open", (route) => route.fulfill({ status: 403, contentType: "application/json", body: JSON.stringify({ detail: "not allowed" }) }));
    await page.locator("nav.tabs").getByRole("button", { name: "Help" }).click();
    const note = page.locator(".guides-note");
    await note.waitFor({ timeout: 10000 });
    assert.match(await note.innerText(), /^The guides are at https?:\/\/\S*help-desktop-app$/);
    assert.equal(await page.locator(".error-bar").count(), 0);
    await shot("offline-09-help-guides");
    // From the Settings tab, the address shows beside its link.
    await tab("Settings").click();
    await page.getByRole("button", { name: "Help guides" }).click();
    await page.locator(".settings-links .guides-note").waitFor({ timeout: 10000 });
    await page.unroute("**/api/open");
  });

  it("a notice that points at a tab stays when that tab is clicked", async () => {
    await page.route("**/health", async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      await route.fulfill({ response: answer, json: { ...body, index_damaged: "database disk image is malformed" } });
    });
    await tab("Search").click();
    // The panel reads /health when it connects: open it again.
    await page.reload();
    const notice = page.locator(".notice-bar");
    await notice.getByText("Your index looks damaged. Settings → Storage → Backups has copies you can restore.").waitFor({ timeout: 60000 });
    await tab("Settings").click();
    await tab("Library").click();
    assert.equal(await notice.count(), 1);
    await shot("offline-10-notice-stays");
    await notice.getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await notice.count(), 0);
    await page.unroute("**/health");
  });
});
