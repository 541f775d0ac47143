// Holds what a client sent to an ACP agent against the ACP SDK's own schema.json:
//   node acp_schema_check.mjs AJV_2020_JS SCHEMA_JSON WIRE_DIR
// WIRE_DIR holds, per agent start, <name>.in (the lines sent to the agent) and <name>.out
// (the lines the agent wrote, to learn which request an answer answers). Each line sent
// must be a JSON-RPC 2.0 message of the client's side, its params (or its result) valid
// for its method as the schema gives it. Prints one line per message that fails and
// "checked <n>" last; exits 1 when any failed.
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [ajvPath, schemaPath, wireDir] = process.argv.slice(2);
const mod = await import(pathToFileURL(ajvPath).href);
const Ajv2020 = mod.default?.default ?? mod.default;
const schema = JSON.parse(readFileSync(schemaPath, 'utf8'));
// The schema names integer widths as formats; the widths are not what is held here.
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: false });
ajv.addSchema(schema, 'acp');

// "<method> <side> <Request|Response|Notification>" → the definition's name.
const byMethod = new Map();
for (const [name, def] of Object.entries(schema.$defs)) {
  const method = def['x-method'];
  if (!method) continue;
  const kind = ['Request', 'Response', 'Notification'].find((k) => name.endsWith(k));
  if (kind) byMethod.set(`${method} ${def['x-side']} ${kind}`, name);
}
const validator = (name) => ajv.getSchema(`acp#/$defs/${name}`);
const whole = ajv.getSchema('acp');

const lines = (file) =>
  existsSync(file)
    ? readFileSync(file, 'utf8')
        .split('\n')
        .filter((l) => l.trim() !== '')
    : [];

const problems = [];
let checked = 0;
for (const entry of readdirSync(wireDir).filter((f) => f.endsWith('.in')).sort()) {
  const base = entry.slice(0, -3);
  // The agent's requests, by id: an answer of ours is held against its method's schema.
  const asked = new Map();
  for (const l of lines(join(wireDir, `${base}.out`))) {
    try {
      const m = JSON.parse(l);
      if (m && typeof m.method === 'string' && m.id !== undefined && m.id !== null) asked.set(JSON.stringify(m.id), m.method);
    } catch {
      // The agent's own lines are not what is checked here.
    }
  }
  for (const l of lines(join(wireDir, entry))) {
    checked++;
    const fail = (why) => problems.push(`${base}: ${why}: ${l.slice(0, 300)}`);
    let m;
    try {
      m = JSON.parse(l);
    } catch (e) {
      fail(`not JSON (${e.message})`);
      continue;
    }
    if (!whole(m)) {
      fail(`not an ACP message (${ajv.errorsText(whole.errors)})`);
      continue;
    }
    let name, value, what;
    if (typeof m.method === 'string') {
      const kind = 'id' in m ? 'Request' : 'Notification';
      name = byMethod.get(`${m.method} agent ${kind}`);
      value = m.params;
      what = `${kind.toLowerCase()} ${m.method}`;
    } else if ('error' in m) {
      name = 'Error';
      value = m.error;
      what = 'error answer';
    } else {
      const method = asked.get(JSON.stringify(m.id));
      if (!method) {
        fail('an answer to no request of the agent');
        continue;
      }
      name = byMethod.get(`${method} client Response`);
      value = m.result;
      what = `answer to ${method}`;
    }
    if (!name) {
      fail(`${what}: no such method in the schema`);
      continue;
    }
    const v = validator(name);
    if (!v(value)) fail(`${what} against ${name}: ${ajv.errorsText(v.errors)}`);
  }
}
for (const p of problems) console.log(p);
console.log(`checked ${checked}`);
process.exit(problems.length ? 1 : 0);
