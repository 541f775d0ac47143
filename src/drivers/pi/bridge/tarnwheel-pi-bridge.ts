// TarnWheel managed bridge for Pi: registers TarnWheel's model provider, asks TarnWheel
// before tools run (by permission mode), offers a structured question tool, relays
// sub-agent lifecycle events, and announces itself with a handshake so TarnWheel never
// runs Pi without it. All traffic goes through Pi's extension UI in RPC mode.
import type { ExtensionAPI } from "@mariozechner/pi-coding-agent";
import * as fs from "node:fs";
import * as path from "node:path";

const HANDSHAKE_PREFIX = "__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__";
const SUBAGENT_PREFIX = "__TARNWHEL_PI_SUBAGENT_V1__";
const PERMISSION_TITLE = "__TARNWHEL_PI_PERMISSION_V1__";
const QUESTION_TITLE = "__TARNWHEL_PI_ASK_USER_QUESTION_V1__";
const BRIDGE_VERSION = "0.2.0";
const QUESTION_TOOL = "tarnwhel_ask_user_question";
const CAPABILITIES = ["permissions", "ask_user_question", "tarnwheel-provider", "supported-package-relay"];

type Json = any;

// Where a path really leads: its nearest existing ancestor with every link followed, then
// the part that does not exist yet. A link inside the workspace may point anywhere, and a
// link to a file not there yet is where a write would land.
function realPath(p: string): string {
  const rest: string[] = [];
  let at = p;
  for (let hops = 0; hops < 64; ++hops) {
    try {
      return path.join(fs.realpathSync.native(at), ...[...rest].reverse());
    } catch {
      try {
        if (fs.lstatSync(at).isSymbolicLink()) {
          at = path.resolve(path.dirname(at), fs.readlinkSync(at));
          continue;
        }
      } catch {
        // Not there at all: look one level up.
      }
      const up = path.dirname(at);
      if (up === at) return p;
      rest.push(path.basename(at));
      at = up;
    }
  }
  return p;
}

export function isInside(p: unknown, cwd: string): boolean {
  if (typeof p !== "string" || p.length === 0) return false;
  const root = realPath(path.resolve(cwd));
  const rel = path.relative(root, realPath(path.resolve(root, p)));
  return rel === "" || (rel !== ".." && !rel.startsWith(".." + path.sep) && !path.isAbsolute(rel));
}

export type Decision = "allow" | "deny" | "ask";

export function decide(tool: string, input: Json, cwd: string, env: Record<string, string | undefined>): Decision {
  const mode = env.TARNWHEL_PI_PERMISSION_MODE || "default";
  if (mode === "bypassPermissions") return "allow";
  const p = input && input.path !== undefined ? input.path : input ? input.file_path : undefined;
  if (["read", "grep", "find", "ls"].includes(tool) && (p === undefined || isInside(p, cwd))) return "allow";
  if (mode === "plan" || mode === "dontAsk") return "deny";
  if ((mode === "acceptEdits" || mode === "auto") && (tool === "write" || tool === "edit") && isInside(p, cwd)) return "allow";
  return "ask";
}

export function isSpawnTool(name: string): boolean {
  return ["spawn_agent", "spawn_subagent", "subagent"].includes(name) || name.toLowerCase().includes("subagent");
}

export function answerResults(questions: Json[], answers: Json): Json[] {
  return questions.map((q) => {
    const raw = answers ? answers[q.question] : undefined;
    const labels: Json[] = Array.isArray(raw) ? raw : raw === undefined || raw === null ? [] : [raw];
    return {
      questionId: q.id,
      selectedOptions: labels.map((label) => {
        const o = (q.options || []).find((opt: Json) => opt.label === label);
        return o ? { id: o.id, label: o.label } : { customText: label };
      }),
    };
  });
}

export class SubAgentRelay {
  recent: { id: string; description: string | null; consumed: boolean }[] = [];
  anchors = new Map<string, string>();
  pending: string[] = [];

  spawned(toolCallId: string, input: Json) {
    this.recent.push({ id: toolCallId, description: typeof input?.description === "string" ? input.description : null, consumed: false });
    if (this.recent.length > 30) this.recent.shift();
  }

  match(description: unknown): string | null {
    let hit = undefined as (typeof this.recent)[number] | undefined;
    if (typeof description === "string" && description.length > 0) {
      for (let i = this.recent.length - 1; i >= 0 && !hit; i--)
        if (!this.recent[i].consumed && this.recent[i].description === description) hit = this.recent[i];
    }
    for (let i = this.recent.length - 1; i >= 0 && !hit; i--) if (!this.recent[i].consumed) hit = this.recent[i];
    if (!hit) return null;
    hit.consumed = true;
    return hit.id;
  }

  event(name: string, data: Json) {
    const d = data && typeof data === "object" ? data : {};
    let anchor: string | null;
    if (name === "subagents:created") {
      anchor = this.match(d.description);
      if (anchor !== null) this.anchors.set(String(d.id), anchor);
    } else {
      anchor = this.anchors.get(String(d.id)) ?? null;
    }
    this.pending.push(JSON.stringify({ type: name, data: { ...d, toolCallId: anchor } }));
  }

  flush(notify: (message: string) => void) {
    while (this.pending.length > 0) notify(SUBAGENT_PREFIX + this.pending.shift());
  }
}

export function registerProvider(pi: ExtensionAPI, env: Record<string, string | undefined>) {
  const text = env.TARNWHEL_PI_PROVIDER_JSON;
  if (!text || text.trim() === "") return;
  let parsed: Json;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    throw new Error(`Invalid TARNWHEL_PI_PROVIDER_JSON: ${(e as Error).message}`);
  }
  if (typeof parsed?.id !== "string" || parsed.id.trim() === "") throw new Error("TARNWHEL_PI_PROVIDER_JSON is missing provider id");
  const { id, ...config } = parsed;
  (pi as Json).registerProvider(id, config);
}

export default function tarnwheelBridge(pi: ExtensionAPI, env: Record<string, string | undefined> = process.env) {
  registerProvider(pi, env);
  const relay = new SubAgentRelay();
  let ui: Json = null;
  const flush = () => {
    if (ui) relay.flush((m) => ui.notify(m, "info"));
  };

  (pi as Json).on("session_start", async (_event: Json, ctx: Json) => {
    ui = ctx.ui;
    flush();
    const report = { protocol: "tarnwheel.pi.bridge", version: 1, bridgeVersion: BRIDGE_VERSION, capabilities: CAPABILITIES };
    ctx.ui.notify(HANDSHAKE_PREFIX + JSON.stringify(report), "info");
  });

  (pi as Json).on("tool_call", async (event: Json, ctx: Json) => {
    ui = ctx.ui;
    const name: string = event.toolName;
    if (isSpawnTool(name)) relay.spawned(event.toolCallId, event.input);
    flush();
    if (name === QUESTION_TOOL) return undefined;
    const d = decide(name, event.input, ctx.cwd, env);
    if (d === "allow") return undefined;
    if (d === "deny") return { block: true, reason: `TarnWhel permission mode blocked ${name}` };
    const payload = { protocol: "tarnwheel.pi.permission", version: 1, toolName: name, toolCallId: event.toolCallId, input: event.input ?? {} };
    const ok = await ctx.ui.confirm(PERMISSION_TITLE, JSON.stringify(payload));
    return ok === true ? undefined : { block: true, reason: "Denied by user" };
  });

  (pi as Json).registerTool({
    name: QUESTION_TOOL,
    label: "Ask User Question",
    description:
      "Ask the user 1-4 structured questions. Supports single choice, multiple choice, descriptions, recommendations, and custom answers.",
    promptSnippet: "Ask the user structured single-choice or multiple-choice questions",
    parameters: {
      type: "object",
      properties: {
        questions: {
          type: "array", minItems: 1, maxItems: 4,
          items: {
            type: "object", required: ["id", "header", "question", "options"],
            properties: {
              id: { type: "string", minLength: 1, maxLength: 80 },
              header: { type: "string", minLength: 1, maxLength: 80 },
              question: { type: "string", minLength: 1, maxLength: 1000 },
              multiple: { type: "boolean" },
              options: {
                type: "array", minItems: 2, maxItems: 4,
                items: {
                  type: "object", required: ["id", "label"],
                  properties: {
                    id: { type: "string", minLength: 1, maxLength: 80 },
                    label: { type: "string", minLength: 1, maxLength: 200 },
                    description: { type: "string", maxLength: 1000 },
                    recommended: { type: "boolean" },
                  },
                },
              },
            },
          },
        },
      },
      required: ["questions"],
    },
    async execute(_id: string, params: Json, _signal: Json, _onUpdate: Json, ctx: Json) {
      const payload = { protocol: "tarnwheel.pi.ask", version: 1, questions: params.questions };
      const reply = await ctx.ui.editor(QUESTION_TITLE, JSON.stringify(payload));
      if (reply === undefined || reply === null) throw new Error("User cancelled AskUserQuestion");
      let parsed: Json;
      try {
        parsed = JSON.parse(reply);
      } catch {
        throw new Error("TarnWhel returned an invalid AskUserQuestion response");
      }
      if (parsed?.discuss === true) {
        return {
          content: [{ type: "text", text: "The user wants to discuss or clarify the question before choosing." }],
          details: { protocol: "tarnwheel.pi.ask", version: 1, discuss: true },
        };
      }
      const results = answerResults(params.questions, parsed?.answers);
      return {
        content: [{ type: "text", text: JSON.stringify({ answers: results }) }],
        details: { protocol: "tarnwheel.pi.ask", version: 1, answers: results },
      };
    },
  });

  const bus = (pi as Json).events;
  if (bus && typeof bus.on === "function") {
    try {
      for (const s of ["created", "started", "completed", "failed", "steered"]) {
        const name = `subagents:${s}`;
        bus.on(name, (data: Json) => relay.event(name, data));
      }
    } catch {
      // No relay; permissions and questions still work.
    }
  }
}
