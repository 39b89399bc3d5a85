// Browser tests of the Characters tab and the library card's shows and casts against a real
// agent (see harness.mjs). The face groups are written into the scanned library's index the way
// the characters stage leaves them; AniList is a local stand-in the agent is pointed at.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { SHOTS, World, freePort, until } from "./harness.mjs";

const CHROMIUM = process.env.RK_CHROMIUM || "/usr/bin/chromium";
const world = new World();
let browser;
let page;
let token;
const anilist = { requests: [], castGate: null, release: null };

const api = async (path, init = {}) => {
  const answer = await fetch(`http://127.0.0.1:${world.agentPort}${path}`, {
    ...init,
    headers: { "X-RK-Token": token, "Content-Type": "application/json" },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  if (!answer.ok) throw new Error(`${path}: ${answer.status} ${await answer.text()}`);
  return answer.status === 204 ? null : answer.json();
};

const sql = (statements) => execFileSync("sqlite3", ["-cmd", ".timeout 20000", join(world.dataDir, "index.db")], { input: statements }).toString();
const q = (text) => `'${String(text).replace(/'/g, "''")}'`;

async function shot(name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

const tab = (name) => page.locator(`nav.tabs .tab[data-tab="${name.toLowerCase()}"]`);
const cardOf = (name) => page.locator(".character", { has: page.locator(".character-name", { hasText: new RegExp(`^${name}$`) }) });
const notice = () => page.locator(".characters > .notice");

/** A small AniList: one show, a cast of three, and a cast answer held until the test lets it go. */
async function startAniList() {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const { query, variables } = JSON.parse(body);
      anilist.requests.push(variables);
      res.setHeader("Content-Type", "application/json");
      if (query.includes("Page(")) {
        const media =
          variables.q === "harbour"
            ? [{ id: 7001, format: "TV", seasonYear: 2021, episodes: 12, title: { romaji: "Minato no Hi", english: "Harbour Lights", native: null }, synonyms: [], coverImage: { medium: null } }]
            : [];
        res.end(JSON.stringify({ data: { Page: { media } } }));
        return;
      }
      if (anilist.castGate) await anilist.castGate;
      const person = (id, full) => ({ role: "MAIN", node: { id, name: { full, native: null, alternative: [], alternativeSpoiler: [] }, image: { large: null } } });
      res.end(
        JSON.stringify({
          data: {
            Media: {
              id: variables.id,
              title: { romaji: "Minato no Hi", english: "Harbour Lights" },
              synonyms: [],
              relations: { edges: [] },
              characters: {
                pageInfo: { hasNextPage: false },
                edges: [person(variables.id * 10 + 1, "Mia Tanaka"), person(variables.id * 10 + 2, "Rin Aoki"), person(variables.id * 10 + 3, "Sora Ito")],
              },
            },
          },
        }),
      );
    });
  });
  const port = await freePort();
  await new Promise((ok) => server.listen(port, "127.0.0.1", ok));
  return { server, url: `http://127.0.0.1:${port}/` };
}

/** Face groups as a scan leaves them: one named character, unnamed groups, a minor one, an offer. */
function seedFaces() {
  const assets = sql("SELECT id || '|' || library_id || '|' || path FROM media_assets ORDER BY path;")
    .trim()
    .split("\n")
    .map((l) => {
      const [id, lib, path] = l.split("|");
      return { id, lib, path };
    });
  assert.equal(assets.length, 3, "three scanned files");
  const lib = assets[0].lib;
  const crops = join(world.dataDir, "thumbs", "faces");
  mkdirSync(crops, { recursive: true });
  const colours = ["red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "white", "gray", "brown", "olive"];
  for (const c of colours)
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=c=${c}:s=48x48:d=0.04`, "-frames:v", "1", join(crops, `${c}.jpg`)]);
  let s = "BEGIN;\n";
  // One shot a second in every file, unless the scan made them already.
  for (const a of assets)
    for (let i = 0; i < 3; i++)
      s += `INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) SELECT ${q(`t-${a.id}-${i}`)}, ${q(a.id)}, ${100 + i}, ${i}, ${i + 1}, ${i + 0.5}, 'none.jpg';\n`;
  const character = (id, name, source, renamed) =>
    (s += `INSERT INTO characters (id, name, source, renamed) VALUES (${q(id)}, ${q(name)}, ${q(source)}, ${renamed});\n`);
  let n = 0;
  const face = (charId, asset, second) => {
    const colour = colours[n % colours.length];
    n += 1;
    s += `INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, character_id) VALUES (${q(`f${n}`)}, ${q(`t-${asset.id}-${second}`)}, ${q(asset.id)}, 0, 0, ${0.5 - n / 100}, 0.5, 0.9, ${q(`faces/${colour}.jpg`)}, ${q(charId)});\n`;
  };
  character("c-mia", "Mia", "user", 1);
  for (const [a, t] of [[0, 0], [0, 1], [1, 0], [1, 2], [2, 1], [2, 2]]) face("c-mia", assets[a], t);
  character("c-g1", "Unknown character 1", "cluster", 0);
  for (const [a, t] of [[0, 2], [1, 1], [2, 0], [2, 1], [0, 1]]) face("c-g1", assets[a], t);
  character("c-g2", "Unknown character 2", "cluster", 0);
  for (const [a, t] of [[1, 2], [2, 2], [0, 0]]) face("c-g2", assets[a], t);
  character("c-minor", "Unknown character 3", "cluster", 0);
  face("c-minor", assets[1], 1);
  character("c-offer", "Unknown character 4", "cluster", 0);
  for (const [a, t] of [[0, 2], [1, 0]]) face("c-offer", assets[a], t);
  s += `INSERT INTO join_offers (group_id, character_id, likeness) VALUES ('c-offer', 'c-mia', 0.8);\nCOMMIT;\n`;
  sql(s);
  return { lib };
}

/** Fingerprints and portrait vectors as the index keeps them: little-endian half floats. */
const HALF = new Map([[0, "0000"], [0.25, "0034"], [1, "003C"]]);
const vec = (...xs) => `X'${xs.map((x) => HALF.get(x)).join("")}'`;

/**
 * Two unnamed groups, two faces in two files each, whose fingerprints sit closest to Sora Ito's
 * and to Mia Tanaka's portraits (seedPortraits), each only a little ahead of the other: too close
 * for the agent to name them itself, so the user picks.
 */
function seedFingerprintedGroups() {
  const assets = sql("SELECT id FROM media_assets ORDER BY path;").trim().split("\n");
  let s = "BEGIN;\n";
  for (const [id, name, fingerprint, colour] of [
    ["c-who-a", "Unknown character 5", vec(1, 0, 0, 0), "cyan"],
    ["c-who-b", "Unknown character 6", vec(1, 0.25, 0, 0), "olive"],
  ]) {
    s += `INSERT INTO characters (id, name, source, renamed) VALUES (${q(id)}, ${q(name)}, 'cluster', 0);\n`;
    for (const i of [0, 1])
      s += `INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id) VALUES (${q(`f-${id}-${i}`)}, ${q(`t-${assets[i]}-${i}`)}, ${q(assets[i])}, 0, 0, 0.4, 0.4, 0.9, ${q(`faces/${colour}.jpg`)}, ${fingerprint}, ${q(id)});\n`;
  }
  sql(`${s}COMMIT;\n`);
}

/** Portraits of the picked cast (AniList 7003) as the portrait pass leaves them; Rin Aoki has no picture. */
function seedPortraits() {
  const folder = join(world.dataDir, "cast");
  mkdirSync(folder, { recursive: true });
  let s = "BEGIN;\n";
  for (const [member, colour, portrait] of [
    ["anilist:70031", "pink", vec(1, 0.25, 0, 0)],
    ["anilist:70032", null, vec(0, 0, 1, 0)],
    ["anilist:70033", "teal", vec(1, 0, 0, 0)],
  ]) {
    let file = null;
    if (colour) {
      file = `${member.split(":")[1]}.jpg`;
      execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=c=${colour}:s=64x64:d=0.04`, "-frames:v", "1", join(folder, file)]);
    }
    s += `UPDATE cast_members SET portrait = ${file ? q(file) : "NULL"}, portrait_vec = ${portrait} WHERE id = ${q(member)};\n`;
  }
  sql(`${s}COMMIT;\n`);
}

before(async () => {
  // The world starts from an empty folder; the screenshots of the tests run before these stay.
  const kept = existsSync(SHOTS) ? mkdtempSync(join(tmpdir(), "rk-shots-")) : null;
  if (kept) cpSync(SHOTS, kept, { recursive: true });
  await world.start();
  if (kept) {
    cpSync(kept, SHOTS, { recursive: true });
    rmSync(kept, { recursive: true, force: true });
  }
  const fake = await startAniList();
  world.anilistServer = fake.server;
  world.agentEnv.RK_ANILIST_URL = fake.url;
  world.startAgent();
  await world.agentUp();
  token = JSON.parse(world.agentFile()).token;
  const terms = await api("/api/terms");
  await api("/api/terms", { method: "POST", body: { version: terms.version } });
  await api("/api/libraries/add", { method: "POST", body: { paths: [world.footage], show_label: null } });
  await until(async () => {
    const jobs = await api("/api/jobs");
    return jobs.length > 0 && jobs.every((j) => !["queued", "running"].includes(j.status));
  }, "the scan to finish", 180000);
  world.seed = seedFaces();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  // This page has seen the tour (run.mjs walks through it).
  await context.addInitScript(() => localStorage.setItem("rk-tour-done", "1"));
  page = await context.newPage();
  await page.goto(world.origin);
  await tab("Characters").waitFor({ timeout: 60000 });
});

after(async () => {
  if (page) await shot("39-characters-last");
  await browser?.close();
  await new Promise((ok) => (world.anilistServer ? world.anilistServer.close(ok) : ok()));
  await world.stop();
});

describe("characters and casts against a real agent", { concurrency: false }, () => {
  it("lists named cards, who-is-this groups and the folded minor faces", async () => {
    await tab("Characters").click();
    await cardOf("Mia").waitFor();
    assert.equal(await cardOf("Mia").locator(".count-line").innerText(), "6 appearances · 3 files");
    await until(async () => (await cardOf("Mia").locator(".face-strip img").count()) === 4, "Mia's four sample faces");
    await page.getByRole("heading", { name: "Who is this? (3)" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "To check (1)" }).count(), 1);
    // One face in one file: folded away until opened or a filter is typed.
    const fold = page.locator(".section-toggle");
    assert.equal((await fold.textContent()).trim(), "Minor faces (1) · seen briefly in one file, often background people");
    assert.equal(await cardOf("Unknown character 3").count(), 0);
    await page.getByPlaceholder("Find a character").fill("character 3");
    await cardOf("Unknown character 3").waitFor();
    await page.getByPlaceholder("Find a character").fill("zz");
    await page.getByText("No characters match.").waitFor();
    await page.getByRole("button", { name: "Clear" }).click();
    await fold.click();
    await cardOf("Unknown character 3").waitFor();
    await shot("30-characters");
  });

  it("names a group, and joins a group given an existing name", async () => {
    const g1 = cardOf("Unknown character 1");
    await g1.getByPlaceholder("Name…").fill("  Rin  ");
    await g1.getByRole("button", { name: "Save" }).click();
    await notice().getByText("Named Rin.").waitFor();
    await cardOf("Rin").waitFor();
    const g2 = cardOf("Unknown character 2");
    await g2.getByPlaceholder("Name…").fill("mia");
    await g2.getByRole("button", { name: "Save" }).click();
    await notice().getByText("Joined with Mia: they're the same character.").waitFor();
    await g2.waitFor({ state: "detached" });
    await until(async () => (await cardOf("Mia").locator(".count-line").innerText()) === "9 appearances · 3 files", "the joined count");
    await notice().getByRole("button", { name: "OK" }).click();
    assert.equal(await notice().count(), 0);
  });

  it("removes, splits off and moves faces in the face review", async () => {
    const rin = cardOf("Rin");
    await rin.getByRole("button", { name: "Check faces" }).click();
    const review = rin.locator(".face-review");
    await review.locator(".face-cell").first().waitFor();
    assert.equal(await review.locator(".face-cell").count(), 5);
    assert.match(await review.locator(".face-cell").first().getAttribute("title"), /^ep0\d\.mp4 @ 0:0\d$/);
    await review.locator(".face-cell").nth(0).click();
    assert.equal(await review.locator(".face-check").count(), 1);
    await shot("31-characters-face-review");
    await review.getByRole("button", { name: "Not Rin" }).click();
    await notice().getByText("Removed 1 face from Rin.").waitFor();
    await until(async () => (await review.locator(".face-cell").count()) === 4, "the review to reload");
    assert.equal(await review.locator(".face-cell.selected").count(), 0);

    await review.locator(".face-cell").nth(0).click();
    await review.locator(".face-cell").nth(1).click();
    await review.getByText("2 selected").waitFor();
    await review.getByRole("button", { name: "Split off" }).click();
    await notice().getByText("Made a new unnamed group.").waitFor();
    await until(async () => (await review.locator(".face-cell").count()) === 2, "two faces left");

    await review.locator(".face-cell").nth(0).click();
    await review.getByRole("combobox", { name: "Move to…" }).selectOption({ label: "Mia" });
    await notice().getByText("Moved 1 to Mia.").waitFor();
    await until(async () => (await review.locator(".face-cell").count()) === 1, "one face left");
    await rin.getByRole("button", { name: "Close" }).click();
    assert.equal(await rin.locator(".face-review").count(), 0);
  });

  it("hides a card and shows it again with Show hidden", async () => {
    await cardOf("Rin").getByRole("button", { name: "Hide" }).click();
    await notice().getByText('Hid Rin. Tick "Show hidden" to undo.').waitFor();
    await cardOf("Rin").waitFor({ state: "detached" });
    await page.getByLabel("Show hidden").check();
    const rin = page.locator(".character.hidden-char", { hasText: "Rin" });
    await rin.waitFor();
    await shot("32-characters-hidden");
    await rin.getByRole("button", { name: "Show again" }).click();
    await notice().getByText("Rin is visible again.").waitFor();
    await until(async () => (await page.locator(".character.hidden-char").count()) === 0, "the card to show");
    await page.getByLabel("Show hidden").uncheck();
  });

  it("answers a join offer from the card's chip", async () => {
    await cardOf("Mia").getByRole("button", { name: "May also be them (1)" }).click();
    const queue = page.locator(".check-queue");
    await queue.getByText("Showing only Mia.").waitFor();
    const row = queue.locator(".offer-row");
    await row.getByText("Mia?").waitFor();
    assert.equal(await row.locator(".small.muted").innerText(), "2 appearances · 2 files");
    // A single offer: no "Yes to all" and no range.
    assert.equal(await queue.getByRole("button", { name: /^Yes to all/ }).count(), 0);
    await shot("33-characters-to-check");
    await row.getByRole("button", { name: "Yes" }).click();
    await queue.locator(".notice").getByText("1 joined.").waitFor();
    await queue.getByText("Nothing to check for Mia.").waitFor();
    await queue.getByRole("button", { name: "Show everyone" }).click();
    await queue.getByText("Nothing to check.").waitFor();
    await page.getByRole("button", { name: "People" }).click();
    await until(async () => /^12 appearances/.test(await cardOf("Mia").locator(".count-line").innerText()), "the offer joined");
  });

  it("joins a group with Same as…", async () => {
    const group = page.locator(".character", { has: page.getByPlaceholder("Name…") }).first();
    const name = await group.locator(".character-name").innerText();
    await group.locator("select.same-as").selectOption({ label: "Mia" });
    await notice().getByText(`Joined ${name} with Mia.`).waitFor();
  });

  it("picks a name from the cast", async () => {
    const lib = world.seed.lib;
    seedFingerprintedGroups();
    await tab("Library").click();
    await tab("Characters").click();
    const a = cardOf("Unknown character 5");
    const b = cardOf("Unknown character 6");
    // No show picked for the library yet: nothing to pick from.
    await a.locator("button", { hasText: "Pick from the cast" }).click();
    await a.getByText("No cast to pick from: choose this library's show in the Library tab.").waitFor();

    // The agent fetches the cast from the AniList stand-in and ties the user's "Mia" and "Rin"
    // to it; the portraits are then filled in as the portrait pass would leave them.
    await api(`/api/libraries/${lib}/shows`, { method: "POST", body: { anilist_id: 7003, title: "Lantern Street", other_titles: [] } });
    try {
      await until(async () => (await api(`/api/libraries/${lib}/shows`)).some((s) => s.cast_size === 3), "the cast of Lantern Street");
      seedPortraits();
      await tab("Library").click();
      await tab("Characters").click();

      // Each choice: its title and the start of its picture (inline, or the "?" stand-in).
      const choices = (card) =>
        card.locator(".cast-choice").evaluateAll((els) =>
          els.map((e) => [e.getAttribute("title"), e.querySelector("img")?.getAttribute("src")?.slice(0, 23) ?? (e.querySelector(".no-portrait") ? "?" : "")]),
        );
      const inline = "data:image/jpeg;base64,";
      await a.locator("button", { hasText: "Pick from the cast" }).click();
      await a.locator(".cast-picker").waitFor();
      assert.deepEqual(await choices(a), [
        ["Sora Ito", inline],
        ["Mia Tanaka (already has a group: joins it)", inline],
        ["Rin Aoki (already has a group: joins it)", "?"],
      ]);
      await shot("34-characters-cast-picker");
      await a.getByTitle("Sora Ito", { exact: true }).click();
      await notice().getByText("Named Sora Ito.").waitFor();
      await cardOf("Sora Ito").waitFor();
      const byId = async () => new Map((await api("/api/characters")).map((c) => [c.id, c]));
      const named = (await byId()).get("c-who-a");
      assert.deepEqual([named.name, named.cast_id, named.needs_name], ["Sora Ito", "anilist:70033", false]);

      // Sora Ito has a group now; picking a member that has one joins the two.
      await b.locator("button", { hasText: "Pick from the cast" }).click();
      await b.locator(".cast-picker").waitFor();
      assert.deepEqual(await choices(b), [
        ["Mia Tanaka (already has a group: joins it)", inline],
        ["Sora Ito (already has a group: joins it)", inline],
        ["Rin Aoki (already has a group: joins it)", "?"],
      ]);
      const miaFaces = (await byId()).get("c-mia").faces;
      await b.getByTitle("Mia Tanaka (already has a group: joins it)", { exact: true }).click();
      await notice().getByText("Joined with Mia: they're the same character.").waitFor();
      await b.waitFor({ state: "detached" });
      const after = await byId();
      assert.deepEqual([after.has("c-who-b"), after.get("c-mia").faces], [false, miaFaces + 2]);
    } finally {
      // The later tests pick the library's show themselves, this one failed or not.
      await api(`/api/libraries/${lib}/shows/${encodeURIComponent("anilist:7003")}`, { method: "DELETE" });
    }
    assert.deepEqual(await api(`/api/libraries/${lib}/shows`), []);
  });

  it("pages through many join offers and answers a whole page at once", async () => {
    const asset = sql("SELECT id FROM media_assets ORDER BY path LIMIT 1;").trim();
    let add = "BEGIN;\n";
    for (let i = 0; i < 25; i++) {
      add += `INSERT INTO characters (id, name, source, renamed) VALUES ('c-many-${i}', 'Unknown character ${100 + i}', 'cluster', 0);\n`;
      add += `INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, character_id) VALUES ('f-many-${i}', 't-${asset}-1', '${asset}', 0, 0, 0.3, 0.3, 0.9, 'faces/blue.jpg', 'c-many-${i}');\n`;
      add += `INSERT INTO join_offers (group_id, character_id, likeness) VALUES ('c-many-${i}', 'c-mia', 0.7);\n`;
    }
    sql(`${add}COMMIT;\n`);
    await tab("Library").click();
    await tab("Characters").click();
    await page.getByRole("button", { name: "To check (25)" }).click();
    const queue = page.locator(".check-queue");
    await queue.getByText("1–20 of 25").waitFor();
    assert.equal(await queue.locator(".offer-row").count(), 20);
    assert.equal(await queue.getByRole("button", { name: "Back" }).count(), 0);
    await queue.getByRole("button", { name: "Skip these" }).click();
    await queue.getByText("21–25 of 25").waitFor();
    assert.equal(await queue.getByRole("button", { name: "Skip these" }).count(), 0);
    await queue.getByRole("button", { name: "Back" }).click();
    await queue.getByText("1–20 of 25").waitFor();
    await shot("41-characters-to-check-page");
    await queue.getByRole("button", { name: "Yes to all 20" }).click();
    await queue.locator(".notice").getByText("20 joined.").waitFor();
    await queue.getByText("1–5 of 5").waitFor();
    await page.getByRole("button", { name: "To check (5)" }).waitFor();
    await page.getByRole("button", { name: "People" }).click();
  });

  it("Shots searches that character's shots", async () => {
    const searches = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/search?")) searches.push(new URL(r.url()).searchParams);
    });
    await cardOf("Mia").getByRole("button", { name: "Shots" }).click();
    await page.locator(".chips", { hasText: "Mia" }).first().waitFor();
    await until(async () => searches.length > 0, "the character's search");
    assert.equal(searches[0].get("character"), "c-mia");
    assert.equal(searches[0].get("kinds"), "visual");
    assert.equal(await tab("Search").getAttribute("aria-current"), "page");
    await shot("35-search-character-shots");
  });

  it("sets the library's show and picks its cast from AniList", async () => {
    await tab("Library").click();
    const card = page.locator(".library-card");
    await card.getByRole("button", { name: "Set show" }).click();
    const field = card.getByPlaceholder("e.g. My Favourite Show (blank = mixed / unknown)");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill("Harbour Lights");
    await card.getByRole("button", { name: "Save" }).click();
    await card.getByText("Show: Harbour Lights").waitFor();
    const libs = await api("/api/libraries");
    assert.equal(libs[0].show_label, "Harbour Lights");

    await card.getByRole("button", { name: "Add the cast from AniList…" }).click();
    const find = card.getByPlaceholder("Show name (anime)");
    await find.fill("nothing like it");
    await card.getByRole("button", { name: "Find" }).click();
    await card.getByText("Nothing on AniList by that name.").waitFor();
    await find.fill("harbour");
    await card.getByRole("button", { name: "Find" }).click();
    const choice = card.locator(".show-choice");
    await choice.waitFor();
    assert.equal(await choice.innerText(), "Harbour Lights TV · 2021 · 12 eps");
    await shot("36-library-anilist-search");
    // The cast answer waits until the line has been seen fetching.
    anilist.castGate = new Promise((ok) => (anilist.release = ok));
    let reloads = 0;
    const counting = (r) => {
      if (r.method() === "GET" && r.url().endsWith(`/api/libraries/${world.seed.lib}/shows`)) reloads += 1;
    };
    page.on("request", counting);
    await choice.click();
    await card.getByText("Cast: Harbour Lights · fetching…").waitFor();
    assert.equal(await card.locator(".show-choice").count(), 0);
    // The agent lists the show only once its cast is in: the line stays through the reloads.
    await until(async () => reloads >= 2, "two reloads of the casts", 30000);
    page.off("request", counting);
    assert.equal(await card.getByText("Cast: Harbour Lights · fetching…").count(), 1, "still fetching after a reload");
    await shot("37-library-cast-fetching");
    anilist.release();
    await card.getByText("Cast: Harbour Lights · 3 characters, 0 portraits").waitFor({ timeout: 30000 });
    await shot("38-library-cast");
    await card.locator(".cast-line").getByRole("button", { name: "Remove" }).click();
    await card.getByText(/^Cast: Harbour Lights/).waitFor({ state: "detached" });
    assert.deepEqual(await api(`/api/libraries/${world.seed.lib}/shows`), []);
  });

  it("asks which show each clip is from once the library has two shows, and saves one call per show", async () => {
    const card = page.locator(".library-card");
    // A blank label clears the library's show, so the clips no longer say theirs.
    await card.getByRole("button", { name: "Change" }).click();
    await card.getByPlaceholder("e.g. My Favourite Show (blank = mixed / unknown)").fill("");
    await card.getByRole("button", { name: "Save" }).click();
    await card.getByText("No show set").waitFor();
    const lib = world.seed.lib;
    await api(`/api/libraries/${lib}/shows`, { method: "POST", body: { anilist_id: 7001, title: "Harbour Lights", other_titles: [] } });
    await api(`/api/libraries/${lib}/shows`, { method: "POST", body: { anilist_id: 7002, title: "Night Ferry", other_titles: [] } });
    await until(async () => (await api(`/api/libraries/${lib}/shows`)).length === 2, "both casts");
    // The question is asked when the card appears.
    await tab("Search").click();
    await tab("Library").click();
    const question = card.locator(".unknown-shows");
    await question.getByText("3 clips don't say which show they're from").waitFor();
    await question.getByRole("button", { name: "Choose…" }).click();
    await question.getByText("Loose in the library folder · 3 clips").waitFor();
    const apply = question.getByRole("button", { name: "Apply" });
    assert.equal(await apply.isDisabled(), true);
    await question.getByRole("button", { name: "One by one" }).click();
    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && r.url().endsWith("/show")) puts.push(JSON.parse(r.postData()));
    });
    await question.getByLabel("Show of ep01.mp4").selectOption("Harbour Lights");
    await question.getByLabel("Show of ep02.mp4").selectOption("Night Ferry");
    await question.getByLabel("Show of ep03.mp4").selectOption("Harbour Lights");
    await shot("40-library-unknown-shows");
    await question.getByRole("button", { name: "Save" }).click();
    await question.waitFor({ state: "detached", timeout: 30000 });
    assert.deepEqual(
      puts.map((p) => [p.label, p.paths.map((x) => x.split("/").pop())]),
      [["Harbour Lights", ["ep01.mp4", "ep03.mp4"]], ["Night Ferry", ["ep02.mp4"]]],
    );
    assert.equal(sql("SELECT group_concat(show_label, ',') FROM (SELECT show_label FROM media_assets ORDER BY path);").trim(), "Harbour Lights,Night Ferry,Harbour Lights");
  });
});
