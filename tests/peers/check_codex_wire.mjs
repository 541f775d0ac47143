#!/usr/bin/env node
// Holds what a program wrote to the pinned Codex app-server against the schema that CLI
// publishes for itself (`codex app-server generate-json-schema --experimental`).
//
// Usage: node check_codex_wire.mjs CODEX WIRE_FILE...
// CODEX is the executable that writes the schema; each WIRE_FILE holds the JSON lines of
// codex_wire.py. Of every app-server process recorded there, each line written to it must
// be a request of ClientRequest, a notification of ClientNotification, an error answer of
// JSONRPCError, or the answer to a request that process sent, in the shape of that
// method's own response schema. Prints one line per fault and a count; exits 1 when
// there is a fault, 2 when it cannot check.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import Ajv from "ajv";

const [codex, ...wires] = process.argv.slice(2);
if (!codex || wires.length === 0) {
  console.error("usage: check_codex_wire.mjs CODEX WIRE_FILE...");
  process.exit(2);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "codex-schema-"));
let faults = 0;
let checked = 0;
try {
  execFileSync(codex, ["app-server", "generate-json-schema", "--experimental", "--out", dir], { stdio: "ignore" });
  const load = (name) => JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
  // The schemas state formats of their own (int64, uint, …); only shapes are checked.
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
  const requestSchema = ajv.compile(load("ClientRequest.json"));
  const notificationSchema = ajv.compile(load("ClientNotification.json"));
  const errorSchema = ajv.compile(load("JSONRPCError.json"));
  // Each server request names its params type "XParams"; its answer is "XResponse".
  const answers = new Map();
  for (const variant of load("ServerRequest.json").oneOf) {
    const method = variant.properties.method.enum[0];
    const params = variant.properties.params.$ref.split("/").pop();
    answers.set(method, ajv.compile(load(params.replace(/Params$/, "Response") + ".json")));
  }

  const fault = (entry, why, errors) => {
    faults += 1;
    const detail = errors ? " " + JSON.stringify(errors.slice(0, 3)) : "";
    console.log(`FAULT pid ${entry.pid}: ${why}: ${entry.line.slice(0, 300)}${detail}`);
  };

  for (const wire of wires) {
    const entries = fs
      .readFileSync(wire, "utf8")
      .split("\n")
      .filter((l) => l.trim())
      .map((l) => JSON.parse(l));
    const appServers = new Set(entries.filter((e) => e.argv && e.argv.includes("app-server")).map((e) => e.pid));
    // Per process: the server requests not yet answered, by id.
    const asked = new Map();
    for (const entry of entries) {
      if (!entry.dir || !appServers.has(entry.pid)) continue;
      if (!asked.has(entry.pid)) asked.set(entry.pid, new Map());
      const open = asked.get(entry.pid);
      let msg;
      try {
        msg = JSON.parse(entry.line);
      } catch {
        if (entry.dir === "out") fault(entry, "not JSON");
        continue;
      }
      if (entry.dir === "in") {
        if (typeof msg.method === "string" && msg.id !== undefined) open.set(JSON.stringify(msg.id), msg.method);
        continue;
      }
      checked += 1;
      if (msg.jsonrpc !== undefined && msg.jsonrpc !== "2.0") fault(entry, "jsonrpc is not 2.0");
      if (typeof msg.method === "string") {
        const check = msg.id !== undefined ? requestSchema : notificationSchema;
        if (!check(msg)) fault(entry, msg.id !== undefined ? "not a ClientRequest" : "not a ClientNotification", check.errors);
        continue;
      }
      const key = JSON.stringify(msg.id);
      const method = open.get(key);
      if (method === undefined) {
        fault(entry, "answers no request of this server");
        continue;
      }
      open.delete(key);
      if (msg.error !== undefined) {
        if (!errorSchema(msg)) fault(entry, "not a JSONRPCError", errorSchema.errors);
        continue;
      }
      const check = answers.get(method);
      if (!check) {
        fault(entry, `a result for ${method}, which the schema gives no answer`);
      } else if (!("result" in msg) || !check(msg.result)) {
        fault(entry, `not an answer to ${method}`, check.errors);
      }
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`checked ${checked} messages, ${faults} faults`);
process.exit(faults ? 1 : 0);
