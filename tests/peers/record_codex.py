#!/usr/bin/env python3
"""Runs the pinned Codex app-server against fake_responses.py and records what it says,
for the driver's fixtures: every standard-output line of the app-server, and the thread's
rollout file from its CODEX_HOME.

Usage: record_codex.py OUT_DIR PROMPT...
Each PROMPT is one turn of the same thread; approval requests are accepted. A PROMPT
"@revert:N" is no turn: the thread is reverted ("thread/revert", as an edit-and-resend
does) to before its N-th turn (from 0) of those it holds then. Writes
OUT_DIR/app-server.jsonl and OUT_DIR/rollout.jsonl (the thread's first file); every file
of the thread, under its own name, goes to OUT_DIR/rollouts/. With TW_REC_FORK set, the
thread is then forked through its first turn and the fork's rollout is
OUT_DIR/fork-rollout.jsonl. TW_REC_CONFIG is text added to the Codex home's config.toml
(an MCP server, say), and TW_REC_APPROVAL the approval policy (default on-request). An
MCP elicitation is answered with the action of TW_REC_ELICIT (default accept), in its
own shape, and with TW_REC_ELICIT_META as its `_meta` when set (JSON).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def catalog_entry(slug):
    text = "You are Codex, an agent based on GPT-5."
    return {"apply_patch_tool_type": "freeform", "auto_compact_token_limit": None, "auto_review_model_override": None,
            "availability_nux": None, "base_instructions": text, "comp_hash": "3000", "context_window": 258400,
            "default_reasoning_level": "medium", "default_reasoning_summary": "none", "default_service_tier": None,
            "default_verbosity": "low", "description": "Custom provider model", "display_name": slug,
            "effective_context_window_percent": 95, "experimental_supported_tools": [],
            "include_skills_usage_instructions": False, "input_modalities": ["text"], "max_context_window": 258400,
            "minimal_client_version": "0.144.0",
            "model_messages": {"approvals": None, "instructions_template": text, "instructions_variables": None},
            "multi_agent_version": "v2", "prefer_websockets": False, "priority": 1,
            "reasoning_summary_format": "experimental", "shell_type": "shell_command", "slug": slug,
            "support_verbosity": True, "supported_in_api": True,
            "supported_reasoning_levels": [{"description": e, "effort": e} for e in
                                           ("minimal", "low", "medium", "high", "xhigh")],
            "supports_image_detail_original": False, "supports_parallel_tool_calls": True,
            "supports_reasoning_summaries": True, "supports_search_tool": True, "tool_mode": None,
            "truncation_policy": {"limit": 10000, "mode": "tokens"}, "upgrade": None, "use_responses_lite": False,
            "visibility": "list", "web_search_tool_type": "text"}


def main():
    out_dir, prompts = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tw-codex-rec-", dir=os.environ.get("TW_REC_DIR", "/var/tmp"))
    home, cwd = os.path.join(work, "home"), os.path.join(work, "ws")
    os.makedirs(home)
    os.makedirs(cwd)
    if os.environ.get("TW_REC_CONFIG"):
        with open(os.path.join(home, "config.toml"), "w") as f:
            f.write(os.environ["TW_REC_CONFIG"])
    with open(os.path.join(cwd, "notes.txt"), "w") as f:
        f.write("line one\nline two\nline three\n")
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_responses.py"), os.path.join(work, "log.jsonl")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(fake.stdout.readline().split()[1])
    env = dict(os.environ, CODEX_HOME=home, OPENAI_API_KEY="sk-fake", HOME=work,
               HTTPS_PROXY=f"http://127.0.0.1:{port}", HTTP_PROXY=f"http://127.0.0.1:{port}",
               NO_PROXY="127.0.0.1,localhost")
    # The catalog entry a direct launch writes: shell_command and freeform apply_patch.
    catalog = os.path.join(work, "codex-direct-models.json")
    with open(catalog, "w") as f:
        json.dump({"models": [catalog_entry("fake-model")]}, f, indent=2, sort_keys=True)
    args = [os.path.join(HERE, "node_modules/.bin/codex"),
            "-c", "model_provider=tarnwheel", "-c", "model_providers.tarnwheel.name=TarnWheel",
            "-c", f"model_providers.tarnwheel.base_url=http://127.0.0.1:{port}/v1",
            "-c", "model_providers.tarnwheel.wire_api=responses",
            "-c", "model_providers.tarnwheel.env_key=OPENAI_API_KEY",
            "-c", f"model_catalog_json={catalog}", "-c", "features.unified_exec=false", "app-server"]
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(work, "stderr.txt"), "w"), text=True, start_new_session=True)
    lines = []
    next_id = [0]

    def send(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()

    def request(method, params):
        next_id[0] += 1
        send({"jsonrpc": "2.0", "id": next_id[0], "method": method, "params": params})
        return next_id[0]

    def wait(pred, limit=60):
        end = time.time() + limit
        while time.time() < end:
            line = proc.stdout.readline()
            if not line:
                raise SystemExit("app-server ended")
            lines.append(line.rstrip("\n"))
            msg = json.loads(line)
            if msg.get("method") == "mcpServer/elicitation/request" and "id" in msg:
                result = {"action": os.environ.get("TW_REC_ELICIT", "accept")}
                if os.environ.get("TW_REC_ELICIT_META"):
                    result["_meta"] = json.loads(os.environ["TW_REC_ELICIT_META"])
                send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
            elif "method" in msg and "id" in msg:
                send({"jsonrpc": "2.0", "id": msg["id"], "result": {"decision": "accept"}})
            if pred(msg):
                return msg
        raise SystemExit("time-out")

    rid = request("initialize", {"capabilities": {"experimentalApi": True},
                                 "clientInfo": {"name": "TarnWheel", "version": "0.11.0"}})
    wait(lambda m: m.get("id") == rid and "method" not in m)
    send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
    rid = request("thread/start", {"approvalPolicy": os.environ.get("TW_REC_APPROVAL", "on-request"), "cwd": cwd, "model": "fake-model",
                                   "sandbox": "workspace-write"})
    thread = wait(lambda m: m.get("id") == rid and "method" not in m)["result"]["thread"]["id"]
    for prompt in prompts:
        if prompt.startswith("@revert:"):
            rid = request("thread/read", {"threadId": thread, "includeTurns": True})
            turns = wait(lambda m: m.get("id") == rid and "method" not in m)["result"]["thread"]["turns"]
            rid = request("thread/revert", {"threadId": thread, "beforeTurnId": turns[int(prompt[8:])]["id"]})
            wait(lambda m: m.get("id") == rid and "method" not in m)
            continue
        request("turn/start", {"approvalPolicy": os.environ.get("TW_REC_APPROVAL", "on-request"), "effort": "medium", "model": "fake-model",
                               "input": [{"type": "text", "text": prompt}], "sandboxPolicy": {"type": "workspaceWrite"},
                               "threadId": thread})
        wait(lambda m: m.get("method") == "turn/completed")
    fork = None
    if os.environ.get("TW_REC_FORK"):
        # A fork through the first turn, as TarnWheel makes one.
        rid = request("thread/read", {"threadId": thread, "includeTurns": True})
        turns = wait(lambda m: m.get("id") == rid and "method" not in m)["result"]["thread"]["turns"]
        rid = request("thread/fork", {"threadId": thread, "lastTurnId": turns[0]["id"]})
        fork = wait(lambda m: m.get("id") == rid and "method" not in m)["result"]["thread"]["id"]
    proc.stdin.close()
    proc.wait(timeout=30)
    fake.stdin.close()
    fake.wait(timeout=10)
    with open(os.path.join(out_dir, "app-server.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")
    rollouts = sorted(glob.glob(os.path.join(home, "sessions", "**", f"*{thread}*.jsonl"), recursive=True))
    if rollouts:
        shutil.copy(rollouts[0], os.path.join(out_dir, "rollout.jsonl"))
        os.makedirs(os.path.join(out_dir, "rollouts"), exist_ok=True)
        for f in rollouts:
            shutil.copy(f, os.path.join(out_dir, "rollouts", os.path.basename(f)))
    if fork:
        forked = glob.glob(os.path.join(home, "sessions", "**", f"*{fork}*.jsonl"), recursive=True)
        if forked:
            shutil.copy(forked[0], os.path.join(out_dir, "fork-rollout.jsonl"))
    print(thread, work)


if __name__ == "__main__":
    main()
