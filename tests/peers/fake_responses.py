#!/usr/bin/env python3
"""A loopback stand-in for the OpenAI Responses API, for running the real Codex CLI
offline in tests.

Usage: fake_responses.py LOG_FILE
Prints "PORT <n>" on its first output line once it listens on 127.0.0.1, then serves
until its standard input closes (so it never outlives the test that started it).

Answers to POST /v1/responses (always streamed), decided by the request alone:
- when the last input item is a tool call's output: the text "Tool finished.";
- last user text holding "RUN_TOOL": one shell call (echo tw-tool-ok);
- "READ_FILE": one shell call that reads lines 1 to 2 of notes.txt with sed;
- "ASK_TOOL": one exec_command call (echo tw-asked-ok) that asks to run outside the
  sandbox, which Codex puts to the user in every approval mode that asks;
- "PATCH": one apply_patch call that adds tw-added.txt and updates notes.txt;
- "SLEEP_TOOL": one shell call that sleeps for 313 seconds (for interrupts mid-tool);
- "CALL_TOOL:<part>": one call, with no arguments, of the first offered tool whose name
  holds <part>; a tool not offered up front (an MCP server's, which Codex defers) is
  first looked for with a client tool search, and the function found is then called in
  its namespace;
- "SLOW": a text streamed in small pieces over about 20 seconds (for interrupts);
- "HANG_TURN": the first words of a text, then nothing until the client goes (a stall);
- "<commit_message>" (a commit-message prompt): a message between those tags;
- "FAIL_500": HTTP 500 with a JSON error body, as a provider's outage answers;
- anything else: reasoning, then "Hello from the fake model." in two deltas.
With FAKE_API_KEY in its environment every request whose "Authorization: Bearer …" is
not that key gets 401 with a JSON error body, as real providers answer.
The shell call uses whichever shell tool the request offers. Every request is appended
to LOG_FILE as one JSON line; a request for another host or path is refused with 403.
With TW_FAKE_BODIES=DIR in the environment, each request body is also saved whole as
DIR/request-N.json (fixtures of what Codex sends).
"""
import json
import os
import time

from loopback import LOG_LOCK, RefusingHandler, log, serve

COUNTER = [0]
PATCH = ("*** Begin Patch\n*** Add File: tw-added.txt\n+added line\n"
         "*** Update File: notes.txt\n@@\n-line two\n+line 2\n*** End Patch\n")


def next_id(prefix):
    with LOG_LOCK:
        COUNTER[0] += 1
        return f"{prefix}_{COUNTER[0]}"


def last_user_text(items):
    for item in reversed(items):
        if item.get("type", "message") == "message" and item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                return content
            return "\n".join(p.get("text", "") for p in content or [] if isinstance(p, dict))
    return ""


def last_is_tool_output(items):
    return bool(items) and items[-1].get("type") in ("function_call_output", "custom_tool_call_output",
                                                     "tool_search_output")


def tool_names(body):
    out = {}
    for t in body.get("tools") or []:
        name = t.get("name") or (t.get("function") or {}).get("name")
        if name:
            out[name] = t.get("type")
        elif t.get("type") == "tool_search":
            out["tool_search"] = "tool_search"
    return out


def searched_tool(items, text):
    """After a tool search for CALL_TOOL's <part>: a call of the function it found."""
    if "CALL_TOOL:" not in text or not items or items[-1].get("type") != "tool_search_output":
        return None
    part = text.split("CALL_TOOL:", 1)[1].split()[0]
    for space in items[-1].get("tools") or []:
        for tool in space.get("tools") or [space]:
            if part in (tool.get("name") or ""):
                return ("function_call", tool["name"], "{}", space.get("name") if space is not tool else None)
    return None


def shell_call(tools, command):
    if "shell_command" in tools:
        return ("function_call", "shell_command", json.dumps({"command": command}))
    if "exec_command" in tools:
        return ("function_call", "exec_command", json.dumps({"cmd": command}))
    return ("function_call", "shell", json.dumps({"command": ["bash", "-lc", command]}))


def patch_call(tools):
    if tools.get("apply_patch") == "custom":
        return ("custom_tool_call", "apply_patch", PATCH)
    return ("function_call", "apply_patch", json.dumps({"input": PATCH}))


def sse(data):
    return f"event: {data['type']}\ndata: {json.dumps(data)}\n\n".encode()


def usage():
    return {"input_tokens": 1200, "input_tokens_details": {"cached_tokens": 800},
            "output_tokens": 50, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 1250}


class Handler(RefusingHandler):
    def error(self, status, message, kind):
        data = json.dumps({"error": {"message": message, "type": kind, "code": None}}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def post(self, path, raw, body):
        if path != "/v1/responses":
            return self.refuse()
        if os.environ.get("TW_FAKE_BODIES"):
            with LOG_LOCK:
                COUNTER[0] += 1
                name = os.path.join(os.environ["TW_FAKE_BODIES"], f"request-{COUNTER[0]}.json")
            with open(name, "wb") as f:
                f.write(raw)
        items = body.get("input") or []
        if isinstance(items, str):
            items = [{"type": "message", "role": "user", "content": items}]
        tools = tool_names(body)
        text = last_user_text(items)
        log({"path": self.path, "model": body.get("model"), "tools": sorted(tools),
             "last_user": text[:200], "tool_output": last_is_tool_output(items)})
        key = os.environ.get("FAKE_API_KEY")
        if key is not None and self.headers.get("Authorization", "") != "Bearer " + key:
            return self.error(401, "Incorrect API key provided", "invalid_request_error")
        if "FAIL_500" in text:
            return self.error(500, "The server had an error while processing your request", "server_error")
        found = searched_tool(items, text)
        if found:
            outputs = [found]
        elif last_is_tool_output(items):
            outputs = [("message", ["Tool finished."])]
        elif "RUN_TOOL" in text:
            outputs = [shell_call(tools, "touch tw-tool-marker && echo tw-tool-ok")]
        elif "READ_FILE" in text:
            outputs = [shell_call(tools, "sed -n '1,2p' notes.txt")]
        elif "ASK_TOOL" in text:
            outputs = [("function_call", "exec_command",
                        json.dumps({"cmd": "echo tw-asked-ok", "sandbox_permissions": "require_escalated",
                                    "justification": "May I run it?"}))]
        elif "PATCH" in text:
            outputs = [patch_call(tools)]
        elif "CALL_TOOL:" in text:
            part = text.split("CALL_TOOL:", 1)[1].split()[0]
            name = next((n for n in sorted(tools) if part in n), None)
            if name is None and "tool_search" in tools and not last_is_tool_output(items):
                outputs = [("tool_search", part, None)]
            else:
                outputs = [("function_call", name or part, "{}")]
        elif "SLEEP_TOOL" in text:
            outputs = [shell_call(tools, "sleep 313")]
        elif "SLOW" in text:
            outputs = [("slow", None)]
        elif "HANG_TURN" in text:
            outputs = [("hang", None)]
        elif "<commit_message>" in text:
            outputs = [("message", ["<commit_message>\nfeat: message from ", "the fake model\n</commit_message>"])]
        else:
            outputs = [("reasoning", "Thinking about it."), ("message", ["Hello from ", "the fake model."])]
        self.stream(body.get("model") or "fake-model", outputs)

    def stream(self, model, outputs):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        resp_id = next_id("resp")
        base = {"id": resp_id, "object": "response", "created_at": int(time.time()), "model": model,
                "status": "in_progress", "output": []}
        self.write(sse({"type": "response.created", "response": base}))
        done = []
        for index, out in enumerate(outputs):
            kind = out[0]
            if kind == "hang":
                item_id = next_id("msg")
                self.write(sse({"type": "response.output_item.added", "output_index": index,
                                "item": {"id": item_id, "type": "message", "role": "assistant",
                                         "status": "in_progress", "content": []}}))
                self.write(sse({"type": "response.output_text.delta", "item_id": item_id,
                                "output_index": index, "content_index": 0, "delta": "thinking about it"}))
                time.sleep(600)
                return
            if kind == "tool_search":
                item = {"id": next_id("ts"), "type": "tool_search_call", "status": "completed", "execution": "client",
                        "call_id": next_id("call"), "arguments": {"query": out[1]}}
                self.write(sse({"type": "response.output_item.added", "output_index": index, "item": item}))
                self.write(sse({"type": "response.output_item.done", "output_index": index, "item": item}))
                done.append(item)
                continue
            if kind == "message" or kind == "slow":
                item_id = next_id("msg")
                parts = out[1] if kind == "message" else ["tick "] * 40
                self.write(sse({"type": "response.output_item.added", "output_index": index,
                                "item": {"id": item_id, "type": "message", "role": "assistant",
                                         "status": "in_progress", "content": []}}))
                for part in parts:
                    self.write(sse({"type": "response.output_text.delta", "item_id": item_id,
                                    "output_index": index, "content_index": 0, "delta": part}))
                    if kind == "slow":
                        time.sleep(0.5)
                item = {"id": item_id, "type": "message", "role": "assistant", "status": "completed",
                        "content": [{"type": "output_text", "text": "".join(parts), "annotations": []}]}
            elif kind == "reasoning":
                item = {"id": next_id("rs"), "type": "reasoning",
                        "summary": [{"type": "summary_text", "text": out[1]}]}
                self.write(sse({"type": "response.output_item.added", "output_index": index,
                                "item": dict(item, summary=[])}))
                self.write(sse({"type": "response.reasoning_summary_text.delta", "item_id": item["id"],
                                "output_index": index, "summary_index": 0, "delta": out[1]}))
            else:
                name, payload = out[1], out[2]
                call_id = next_id("call")
                if kind == "function_call":
                    item = {"id": next_id("fc"), "type": "function_call", "status": "completed",
                            "call_id": call_id, "name": name, "arguments": payload}
                    if len(out) > 3 and out[3]:
                        item["namespace"] = out[3]
                else:
                    item = {"id": next_id("ctc"), "type": "custom_tool_call", "status": "completed",
                            "call_id": call_id, "name": name, "input": payload}
                self.write(sse({"type": "response.output_item.added", "output_index": index, "item": item}))
            self.write(sse({"type": "response.output_item.done", "output_index": index, "item": item}))
            done.append(item)
        final = dict(base, status="completed", output=done, usage=usage())
        self.write(sse({"type": "response.completed", "response": final}))
        self.close_connection = True

    def write(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


if __name__ == "__main__":
    serve(Handler)
