// The bridge against a stub of Pi's extension interface. Run by tests/pi_bridge_test.sh
// after esbuild has turned the TypeScript into BRIDGE_MODULE.
import { test } from "node:test";
import assert from "node:assert/strict";

const bridge = await import(process.env.BRIDGE_MODULE);
const load = bridge.default;

function stubPi() {
  const handlers = {};
  const bus = {};
  const pi = {
    providers: [],
    tools: [],
    handlers,
    events: { on: (name, fn) => (bus[name] = fn) },
    bus,
    registerProvider: (id, config) => pi.providers.push({ id, config }),
    registerTool: (t) => pi.tools.push(t),
    on: (name, fn) => (handlers[name] = fn),
  };
  return pi;
}

function stubCtx(answers = {}) {
  const ui = {
    notes: [],
    confirms: [],
    editors: [],
    notify: (m, t) => ui.notes.push({ m, t }),
    confirm: async (title, message) => {
      ui.confirms.push({ title, message: JSON.parse(message) });
      return answers.confirm;
    },
    editor: async (title, prefill) => {
      ui.editors.push({ title, prefill: JSON.parse(prefill) });
      return answers.editor;
    },
  };
  return { ui, cwd: "/work/proj" };
}

test("handshake on session start names the required capabilities", async () => {
  const pi = stubPi();
  load(pi, {});
  const ctx = stubCtx();
  await pi.handlers.session_start({}, ctx);
  const m = ctx.ui.notes[0].m;
  assert.ok(m.startsWith("__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__"));
  const report = JSON.parse(m.slice("__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__".length));
  assert.deepEqual(report, {
    protocol: "tarnwheel.pi.bridge",
    version: 1,
    bridgeVersion: "0.2.0",
    capabilities: ["permissions", "ask_user_question", "tarnwheel-provider", "supported-package-relay"],
  });
  assert.equal(ctx.ui.notes[0].t, "info");
});

test("provider registration", () => {
  const cases = [
    { env: {}, providers: 0 },
    { env: { TARNWHEL_PI_PROVIDER_JSON: "  " }, providers: 0 },
    { env: { TARNWHEL_PI_PROVIDER_JSON: "{" }, error: /^Invalid TARNWHEL_PI_PROVIDER_JSON: / },
    { env: { TARNWHEL_PI_PROVIDER_JSON: '{"id":" "}' }, error: /^TARNWHEL_PI_PROVIDER_JSON is missing provider id$/ },
    { env: { TARNWHEL_PI_PROVIDER_JSON: '{"id":"p","baseUrl":"http://127.0.0.1:1"}' }, providers: 1 },
  ];
  for (const c of cases) {
    const pi = stubPi();
    if (c.error) {
      assert.throws(() => load(pi, c.env), { message: c.error });
    } else {
      load(pi, c.env);
      assert.equal(pi.providers.length, c.providers);
      if (c.providers) assert.deepEqual(pi.providers[0], { id: "p", config: { baseUrl: "http://127.0.0.1:1" } });
    }
  }
});

test("permission decisions by mode", async () => {
  const cases = [
    { mode: "bypassPermissions", tool: "bash", input: {}, want: "allow" },
    { mode: "default", tool: "read", input: { path: "src/a.ts" }, want: "allow" },
    { mode: "default", tool: "read", input: {}, want: "allow" },
    { mode: "default", tool: "read", input: { path: "../other/a" }, want: "ask" },
    { mode: "plan", tool: "read", input: { path: "/etc/passwd" }, want: "deny" },
    { mode: "plan", tool: "bash", input: {}, want: "deny" },
    { mode: "dontAsk", tool: "edit", input: { path: "a" }, want: "deny" },
    { mode: "acceptEdits", tool: "write", input: { file_path: "a/b.txt" }, want: "allow" },
    { mode: "auto", tool: "edit", input: { path: "/tmp/x" }, want: "ask" },
    { mode: "acceptEdits", tool: "write", input: { path: 3 }, want: "ask" },
    { mode: "default", tool: "bash", input: { command: "ls" }, want: "ask" },
  ];
  for (const c of cases) {
    assert.equal(bridge.decide(c.tool, c.input, "/work/proj", { TARNWHEL_PI_PERMISSION_MODE: c.mode }), c.want, JSON.stringify(c));
  }
});

test("a link inside the workspace that leads outside is outside", async () => {
  const fs = await import("node:fs");
  const os = await import("node:os");
  const path = await import("node:path");
  const top = fs.mkdtempSync(path.join(os.tmpdir(), "tw-bridge-"));
  try {
    const proj = path.join(top, "proj");
    const outside = path.join(top, "outside");
    fs.mkdirSync(path.join(proj, "src"), { recursive: true });
    fs.mkdirSync(outside);
    fs.symlinkSync(outside, path.join(proj, "link"));
    fs.symlinkSync(path.join(proj, "src"), path.join(top, "proj-alias"));
    fs.symlinkSync(path.join(outside, "target.txt"), path.join(proj, "file-link"));
    const env = { TARNWHEL_PI_PERMISSION_MODE: "acceptEdits" };
    const cases = [
      { tool: "write", input: { path: "link/x" }, cwd: proj, want: "ask" },
      { tool: "write", input: { path: "link/new/deeper/x" }, cwd: proj, want: "ask" },
      { tool: "edit", input: { path: "file-link" }, cwd: proj, want: "ask" },
      { tool: "read", input: { path: "link/x" }, cwd: proj, want: "ask" },
      { tool: "write", input: { path: "src/new.txt" }, cwd: proj, want: "allow" },
      { tool: "write", input: { path: "not/yet/there.txt" }, cwd: proj, want: "allow" },
      // A workspace opened through a link of its own is still itself.
      { tool: "write", input: { path: path.join(proj, "src", "a.txt") }, cwd: path.join(top, "proj-alias"), want: "allow" },
      { tool: "write", input: { path: "..x/file" }, cwd: proj, want: "allow" },
    ];
    for (const c of cases) assert.equal(bridge.decide(c.tool, c.input, c.cwd, env), c.want, JSON.stringify(c));
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
});

test("tool_call asks through confirm and blocks unless allowed", async () => {
  for (const [answer, want] of [[true, undefined], [false, { block: true, reason: "Denied by user" }], [undefined, { block: true, reason: "Denied by user" }]]) {
    const pi = stubPi();
    load(pi, {});
    const ctx = stubCtx({ confirm: answer });
    const r = await pi.handlers.tool_call({ toolName: "bash", toolCallId: "c1", input: { command: "ls" } }, ctx);
    assert.deepEqual(r, want);
    assert.equal(ctx.ui.confirms[0].title, "__TARNWHEL_PI_PERMISSION_V1__");
    assert.deepEqual(ctx.ui.confirms[0].message, {
      protocol: "tarnwheel.pi.permission", version: 1, toolName: "bash", toolCallId: "c1", input: { command: "ls" },
    });
  }
  const pi = stubPi();
  load(pi, { TARNWHEL_PI_PERMISSION_MODE: "plan" });
  const r = await pi.handlers.tool_call({ toolName: "bash", toolCallId: "c1", input: {} }, stubCtx());
  assert.deepEqual(r, { block: true, reason: "TarnWhel permission mode blocked bash" });
});

test("question tool: answers, custom text, discuss, cancel, bad reply", async () => {
  const pi = stubPi();
  load(pi, {});
  const tool = pi.tools.find((t) => t.name === "tarnwhel_ask_user_question");
  const questions = [
    { id: "q1", header: "Color", question: "Which color?", options: [{ id: "r", label: "red" }, { id: "b", label: "blue" }] },
    { id: "q2", header: "More", question: "Which else?", multiple: true, options: [{ id: "x", label: "x" }, { id: "y", label: "y" }] },
  ];
  let ctx = stubCtx({ editor: JSON.stringify({ answers: { "Which color?": "red", "Which else?": ["y", "zz"] } }) });
  let r = await tool.execute("t", { questions }, null, null, ctx);
  assert.deepEqual(r.details.answers, [
    { questionId: "q1", selectedOptions: [{ id: "r", label: "red" }] },
    { questionId: "q2", selectedOptions: [{ id: "y", label: "y" }, { customText: "zz" }] },
  ]);
  assert.equal(ctx.ui.editors[0].title, "__TARNWHEL_PI_ASK_USER_QUESTION_V1__");
  ctx = stubCtx({ editor: JSON.stringify({ discuss: true }) });
  r = await tool.execute("t", { questions }, null, null, ctx);
  assert.deepEqual(r.details, { protocol: "tarnwheel.pi.ask", version: 1, discuss: true });
  await assert.rejects(tool.execute("t", { questions }, null, null, stubCtx({})), /User cancelled AskUserQuestion/);
  await assert.rejects(tool.execute("t", { questions }, null, null, stubCtx({ editor: "{" })), /invalid AskUserQuestion response/);
  // The question tool itself is never asked about.
  const c = stubCtx();
  assert.equal(await pi.handlers.tool_call({ toolName: "tarnwhel_ask_user_question", toolCallId: "q", input: {} }, c), undefined);
  assert.equal(c.ui.confirms.length, 0);
});

test("sub-agent events are anchored to their spawn and flushed at the next tool call", async () => {
  const pi = stubPi();
  load(pi, { TARNWHEL_PI_PERMISSION_MODE: "bypassPermissions" });
  const ctx = stubCtx();
  await pi.handlers.tool_call({ toolName: "spawn_agent", toolCallId: "call-a", input: { description: "A" } }, ctx);
  await pi.handlers.tool_call({ toolName: "RunSubAgent", toolCallId: "call-b", input: { description: "B" } }, ctx);
  pi.bus["subagents:created"]({ id: 7, description: "A" });
  pi.bus["subagents:completed"]({ id: 7, result: "ok" });
  pi.bus["subagents:started"]({ id: 8 });
  await pi.handlers.tool_call({ toolName: "read", toolCallId: "r", input: {} }, ctx);
  const relayed = ctx.ui.notes.map((n) => JSON.parse(n.m.slice("__TARNWHEL_PI_SUBAGENT_V1__".length)));
  assert.deepEqual(relayed, [
    { type: "subagents:created", data: { id: 7, description: "A", toolCallId: "call-a" } },
    { type: "subagents:completed", data: { id: 7, result: "ok", toolCallId: "call-a" } },
    { type: "subagents:started", data: { id: 8, toolCallId: null } },
  ]);
});

test("a missing event bus leaves the rest working", async () => {
  const pi = stubPi();
  delete pi.events;
  load(pi, {});
  assert.equal(pi.tools.length, 1);
});
