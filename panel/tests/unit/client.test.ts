import { describe, expect, it, vi } from "vitest";
import { AgentClient, isAgentPage, newRequestId, searchQuery, type FetchLike } from "../../src/api/client";
import { AgentError, isAbort } from "../../src/api/errors";

interface Call {
  url: string;
  init: RequestInit;
}

/** A fetch that records calls and answers from a list (a function may throw). */
function fakeFetch(answers: (Response | (() => Response))[]): { fetcher: FetchLike; calls: Call[] } {
  const calls: Call[] = [];
  const fetcher: FetchLike = async (url, init = {}) => {
    calls.push({ url, init });
    const next = answers.shift();
    if (!next) throw new Error("no answer left");
    return typeof next === "function" ? next() : next;
  };
  return { fetcher, calls };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const raw = (status: number, body: string | null) => new Response(body, { status });

describe("request core: error mapping", () => {
  it.each([
    ["text detail", json(404, { detail: "library not found" }), { message: "library not found", status: 404, data: undefined, unreachable: false }],
    ["object detail with message", json(409, { detail: { message: "a copy is being made", code: "copy_being_made" } }),
      { message: "a copy is being made", status: 409, data: { message: "a copy is being made", code: "copy_being_made" }, unreachable: false }],
    ["object detail without message", json(403, { detail: { code: "x" } }), { message: "Tavelin couldn't do that (error 403).", status: 403, data: { code: "x" }, unreachable: false }],
    ["list detail (422)", json(422, { detail: [{ loc: ["body", "paths"], msg: "field required" }] }),
      { message: "Tavelin couldn't do that (error 422).", status: 422, data: [{ loc: ["body", "paths"], msg: "field required" }], unreachable: false }],
    ["502 without body", raw(502, null), { message: "Tavelin isn't answering right now. Starting it again…", status: 502, data: undefined, unreachable: true }],
    ["504 with HTML", raw(504, "<html>gateway</html>"), { message: "Tavelin isn't answering right now. Starting it again…", status: 504, data: undefined, unreachable: true }],
    ["502 with a text detail", json(502, { detail: "model server failed" }), { message: "model server failed", status: 502, data: undefined, unreachable: false }],
    ["500 without detail", raw(500, "oops"),
      { message: "Something went wrong in Tavelin (error 500). Try again; if it keeps happening, use Help › Report a problem.", status: 500, data: undefined, unreachable: false }],
    ["503 with a detail", json(503, { detail: "The index is being restored." }), { message: "The index is being restored.", status: 503, data: undefined, unreachable: false }],
    ["401", json(401, { detail: "invalid token" }), { message: "invalid token", status: 401, data: undefined, unreachable: false }],
    ["428", json(428, { detail: "Accept the terms of use first (shown when the app opens)." }),
      { message: "Accept the terms of use first (shown when the app opens).", status: 428, data: undefined, unreachable: false }],
  ])("%s", async (_name, answer, want) => {
    const { fetcher } = fakeFetch([answer]);
    const error = await new AgentClient({ baseUrl: "http://127.0.0.1:1", token: "t" }, fetcher).listJobs().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AgentError);
    const e = error as AgentError;
    expect({ message: e.message, status: e.status, data: e.data, unreachable: e.unreachable }).toEqual(want);
  });

  it("a network failure is unreachable and says the agent stopped", async () => {
    const { fetcher } = fakeFetch([() => { throw new TypeError("Failed to fetch"); }]);
    const e = (await new AgentClient({ baseUrl: "", token: null }, fetcher).health().catch((x: unknown) => x)) as AgentError;
    expect([e.message, e.status, e.unreachable]).toEqual(["Tavelin stopped. Starting it again…", undefined, true]);
  });

  it.each([
    [
      "a refused request while the agent runs on is not a crash",
      () => new Response("{}", { status: 200 }),
      { message: "Tavelin couldn't take that request (it may be too long). Tavelin itself is still running.", unreachable: false },
    ],
    ["any answer of /health counts as running", () => new Response("", { status: 401 }), { message: "Tavelin couldn't take that request (it may be too long). Tavelin itself is still running.", unreachable: false }],
    ["no answer at all is a stopped agent", () => { throw new TypeError("Failed to fetch"); }, { message: "Tavelin stopped. Starting it again…", unreachable: true }],
  ])("%s", async (_name, health, want) => {
    const { fetcher, calls } = fakeFetch([() => { throw new TypeError("Failed to fetch"); }, health]);
    const e = (await new AgentClient({ baseUrl: "http://127.0.0.1:1", token: "t" }, fetcher).search("word ".repeat(2000), {}).catch((x: unknown) => x)) as AgentError;
    expect(e).toBeInstanceOf(AgentError);
    expect({ message: e.message, unreachable: e.unreachable }).toEqual(want);
    expect(calls.map((c) => c.url.replace(/\?.*/, ""))).toEqual(["http://127.0.0.1:1/api/search", "http://127.0.0.1:1/health"]);
    expect((calls[1].init.headers as Record<string, string>)["X-RK-Token"]).toBe("t");
  });

  it("an aborted call passes the abort error on unchanged", async () => {
    const controller = new AbortController();
    controller.abort();
    const abort = new DOMException("aborted", "AbortError");
    const { fetcher } = fakeFetch([() => { throw abort; }]);
    const e = await new AgentClient({ baseUrl: "", token: null }, fetcher).search("x", {}, null, true, controller.signal).catch((x: unknown) => x);
    expect(e).toBe(abort);
    expect(isAbort(e)).toBe(true);
  });
});

describe("request core: headers, bodies and empty answers", () => {
  it("sends the token on every request, /health included, and none without one", async () => {
    const withToken = fakeFetch([json(200, { version: "1" }), json(200, [])]);
    const c = new AgentClient({ baseUrl: "http://127.0.0.1:9", token: "secret" }, withToken.fetcher);
    await c.health();
    await c.listLibraries();
    for (const call of withToken.calls) {
      expect(call.init.headers).toEqual({ "Content-Type": "application/json", "X-RK-Token": "secret" });
    }
    expect(withToken.calls.map((x) => x.url)).toEqual(["http://127.0.0.1:9/health", "http://127.0.0.1:9/api/libraries"]);

    const without = fakeFetch([json(200, { version: "1" })]);
    await new AgentClient({ baseUrl: "", token: null }, without.fetcher).health();
    expect(without.calls[0].init.headers).toEqual({ "Content-Type": "application/json" });
  });

  it("DELETE answering 204 resolves to nothing without reading a body", async () => {
    const answer = new Response(null, { status: 204 });
    const spy = vi.spyOn(answer, "json");
    const { fetcher, calls } = fakeFetch([answer]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, fetcher).removeLibrary("abc-1")).resolves.toBeUndefined();
    expect(spy).not.toHaveBeenCalled();
    expect([calls[0].url, calls[0].init.method]).toEqual(["/api/libraries/abc-1", "DELETE"]);
  });

  it("filesReady gives null on 404 only", async () => {
    const a = fakeFetch([json(404, { detail: "Not Found" })]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, a.fetcher).filesReady()).resolves.toBeNull();
    const b = fakeFetch([json(404, { detail: "Not Found" })]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, b.fetcher).listJobs()).rejects.toBeInstanceOf(AgentError);
    const c = fakeFetch([json(500, {})]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, c.fetcher).filesReady()).rejects.toMatchObject({ status: 500 });
  });

  it.each([
    ["addMedia with a blank show", (c: AgentClient) => c.addMedia(["/a"], "   "), "/api/libraries/add", '{"paths":["/a"],"show_label":null}'],
    ["addMedia trims the show", (c: AgentClient) => c.addMedia(["/a", "/b.mov"], " Show "), "/api/libraries/add", '{"paths":["/a","/b.mov"],"show_label":"Show"}'],
    ["sendReport", (c: AgentClient) => c.sendReport("it broke", false, "scan", "rid"), "/api/report",
      '{"what":"it broke","include_log":false,"area":"scan","request_id":"rid","crash":false}'],
    ["reportPreview of a stop", (c: AgentClient) => c.reportPreview("", true, "other", true), "/api/report/preview",
      '{"what":"","include_log":true,"area":"other","crash":true}'],
    ["moveFaces", (c: AgentClient) => c.moveFaces(["f1"], { newName: "" , new: true}), "/api/faces/move",
      '{"face_ids":["f1"],"character_id":null,"new":true,"new_name":null}'],
    ["setQueue encodes the id", (c: AgentClient) => c.setQueue("a/b", ["x"]), "/api/libraries/a%2Fb/queue", '{"order":["x"]}'],
    ["offerQueue", (c: AgentClient) => c.offerQueue({ characterId: "c 1" }), "/api/offers?character_id=c+1&offset=0&limit=20", undefined],
  ])("%s", async (_name, call, url, body) => {
    const { fetcher, calls } = fakeFetch([json(200, {})]);
    await call(new AgentClient({ baseUrl: "", token: "t" }, fetcher));
    expect(calls[0].url).toBe(url);
    expect(calls[0].init.body).toBe(body);
  });
});

describe("search query", () => {
  it.each([
    [["hello world", {}, null, true, undefined], "q=hello+world"],
    [["x", { kinds: [] }, null, true, undefined], "q=x"],
    [["x", {}, null, false, 50], "q=x&rerank=false&limit=50"],
    [["a&b", { show: "My Show", kinds: ["dialogue", "visual"], action: true, character: "c1", file: "f1" }, "lib", true, 10],
      "q=a%26b&limit=10&library_id=lib&show=My+Show&kinds=dialogue%2Cvisual&action=true&character=c1&file=f1"],
    [["x", { action: false, character: null }, undefined, true, null], "q=x"],
  ] as const)("%#", (args, want) => {
    const [q, filters, lib, rerank, limit] = args;
    expect(searchQuery(q, filters as never, lib, rerank, limit)).toBe(want);
  });
});

describe("editCopy waits for a copy in the making", () => {
  const busy = () => json(409, { detail: { message: "The edit copy is still being made.", code: "copy_being_made" } });
  it("retries every poll until the copy is there", async () => {
    const { fetcher, calls } = fakeFetch([busy(), busy(), json(200, { path: "/copies/a.mov" })]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, fetcher).editCopy("a", 1, 60000)).resolves.toEqual({ path: "/copies/a.mov" });
    expect(calls.length).toBe(3);
  });
  it("fails with the detail's message once the deadline has passed", async () => {
    const { fetcher, calls } = fakeFetch([busy(), busy(), busy(), busy()]);
    const e = await new AgentClient({ baseUrl: "", token: "t" }, fetcher).editCopy("a", 5, 0).catch((x: unknown) => x);
    expect((e as AgentError).message).toBe("The edit copy is still being made.");
    expect(calls.length).toBe(1);
  });
  it("other refusals are not retried", async () => {
    const { fetcher, calls } = fakeFetch([json(409, { detail: { message: "no", code: "other" } })]);
    await expect(new AgentClient({ baseUrl: "", token: "t" }, fetcher).editCopy("a", 1, 60000)).rejects.toMatchObject({ status: 409 });
    expect(calls.length).toBe(1);
  });
});

describe("previewUrl", () => {
  it.each([
    ["network failure", () => { throw new TypeError("x"); }, "Can't reach the Tavelin agent. Is it running?", undefined],
    ["status with detail", () => json(404, { detail: "asset not found" }), "asset not found", 404],
    ["status without detail", () => raw(500, ""), "Agent returned 500", 500],
  ])("%s", async (_n, answer, message, status) => {
    const { fetcher } = fakeFetch([answer]);
    const e = (await new AgentClient({ baseUrl: "", token: "t" }, fetcher).previewUrl("a", 1, 2).catch((x: unknown) => x)) as AgentError;
    expect([e.message, e.status, e.unreachable]).toEqual([message, status, false]);
  });

  it.each([
    ["a range", 1, 2, "/api/assets/a/preview?start=1&end=2"],
    ["no end", 1, null, "/api/assets/a/preview?start=1"],
    ["an end at the start", 3, 3, "/api/assets/a/preview?start=3"],
    ["an end before the start", 3, 1, "/api/assets/a/preview?start=3"],
  ])("asks with %s", async (_n, start, end, url) => {
    const { fetcher, calls } = fakeFetch([raw(200, "x")]);
    globalThis.URL.createObjectURL ??= () => "blob:x";
    await new AgentClient({ baseUrl: "", token: "t" }, fetcher).previewUrl("a", start, end);
    expect(calls[0].url).toBe(url);
  });
});

describe("the agent's own pages", () => {
  it.each([
    ["/api/legal/licence", true],
    ["/api/legal/third-party-licences", true],
    ["/api/legal/", false],
    ["/api/legal/../terms", false],
    ["/api/legal/privacy?x=1", false],
    ["https://tavelin.app/privacy.html", false],
    ["/api/terms", false],
  ])("%s is one: %s", (url, want) => {
    expect(isAgentPage(url)).toBe(want);
  });

  it("reads a page as text with the token, and says why when it cannot", async () => {
    const { fetcher, calls } = fakeFetch([raw(200, "Tavelin and your privacy\n"), json(503, { detail: "The page's file privacy.txt is missing" })]);
    const client = new AgentClient({ baseUrl: "http://127.0.0.1:5", token: "t" }, fetcher);
    expect(await client.readPage("/api/legal/privacy")).toBe("Tavelin and your privacy\n");
    expect(calls[0].url).toBe("http://127.0.0.1:5/api/legal/privacy");
    expect((calls[0].init.headers as Record<string, string>)["X-RK-Token"]).toBe("t");
    const e = (await client.readPage("/api/legal/privacy").catch((x: unknown) => x)) as AgentError;
    expect([e.message, e.status]).toEqual(["The page's file privacy.txt is missing", 503]);
    await expect(client.readPage("https://elsewhere.example/x")).rejects.toThrow("Tavelin has no such page.");
    expect(calls).toHaveLength(2);
  });
});

it("request ids are 8-4-4-4-12 hexadecimal and differ", () => {
  const a = newRequestId();
  expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  expect(newRequestId()).not.toBe(a);
});
