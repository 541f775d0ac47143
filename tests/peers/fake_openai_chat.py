#!/usr/bin/env python3
"""A loopback stand-in for an OpenAI-style Chat Completions API, for running the real
OpenCode CLI offline in tests.

Usage: fake_openai_chat.py LOG_FILE
Prints "PORT <n>" on its first output line once it listens on 127.0.0.1, then serves
until its standard input closes (so it never outlives the test that started it).

Answers to POST /v1/chat/completions, decided by the request alone (the keyword in the
last user text and how many tool results follow it), so retries and side requests stay
harmless:
- a request that offers no tools (titles, summaries): a short plain text;
- "RUN_SHELL": one bash call (echo tw-oc-ok), then a closing text;
- "READ_FILE <path>": one read call of the path, then a closing text;
- "EDIT_FILE <path>": a read call, then an edit call (alpha -> beta), then a closing text;
- "SPAWN_CHILD": one task call whose prompt holds "CHILD_WORK", then a closing text;
- "CHILD_WORK": a plain text (the child session's answer);
- "ASK_QUESTION": one call of the question tool (one question, options Red and Blue),
  then a closing text;
- "STALL": headers, then nothing for a long time (the turn's silence limit);
- "CUT": half a stream, then the connection closes;
- "FAIL": HTTP 500 with an error body;
- "UNAUTH": HTTP 401 with a JSON error body; "HTML500": HTTP 500 with an HTML page;
- "SPLIT_UTF8": a text whose multi-byte characters are split between network writes;
- "SILENT": one chunk, then no byte at all for 30 seconds;
- "BAD_UTF8": a text holding a byte that is not UTF-8;
- "NO_DONE": a finished text stream (its choice reports finish_reason "stop") that closes
  without "data: [DONE]";
- "MUTE": reads the request, then sends no byte at all (not even headers) for 60 seconds;
- "GARBAGE": status 200 with an HTML page instead of an event stream;
- "JUNK_LINES": status 200, an event stream whose data lines are not JSON, then "[DONE]";
- "CHUNKS <n>": n one-word text chunks, each written as soon as it is made (benchmarks);
- "ENDLESS": text chunks until the connection breaks (a reader that leaves mid-answer);
- "PAUSED_BURSTS": a chunk, then a burst of 3,000 chunks in one write that ends with the
  text "end of the burst", two seconds of nothing, a chunk "after the pause", another
  burst of 3,000 and the end (events read at once must not wait for the provider's next);
- anything else: reasoning, then a plain text in two deltas.
RUN_SHELL calls whichever shell tool is offered (bash, or Codex's exec_command,
shell_command or shell). With FAKE_CHAT_STRICT=1 a request that breaks the Chat
Completions rules (unknown role, a tool message without tool_call_id or not answering a
call of the assistant message before it, duplicate tool names) is answered 400.
Every request is appended to LOG_FILE as one JSON line; a proxy CONNECT or a request for
another host is refused with 403 and logged, so an attempt to leave the machine shows up
in the log instead of hanging.
"""
import json
import os
import time

from loopback import RefusingHandler, log, serve

PLAIN_TEXT = ["Hello from ", "the fake model."]


def content_text(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text")
    return ""


def last_user_index(messages):
    for i in range(len(messages) - 1, -1, -1):
        if messages[i].get("role") == "user":
            return i
    return -1


def tool_results_since_user(messages):
    i = last_user_index(messages)
    return sum(1 for m in messages[i + 1:] if m.get("role") == "tool")


def shape_errors(body):
    errors = []
    names = [t.get("function", {}).get("name") for t in body.get("tools") or []]
    if len(names) != len(set(names)):
        errors.append("duplicate tool names")
    open_ids = set()
    for m in body.get("messages") or []:
        role = m.get("role")
        if role not in ("system", "user", "assistant", "tool"):
            errors.append(f"unknown role {role!r}")
        if role == "tool":
            cid = m.get("tool_call_id")
            if not isinstance(cid, str) or not cid:
                errors.append("tool message without tool_call_id")
            elif cid not in open_ids:
                errors.append(f"tool message {cid} answers no call")
            else:
                open_ids.discard(cid)
            continue
        open_ids = set()
        for c in m.get("tool_calls") or []:
            if not c.get("id") or not isinstance(c.get("function", {}).get("arguments"), str):
                errors.append("tool call without id or string arguments")
            open_ids.add(c.get("id"))
    return errors


def shell_call(tools, command):
    if "bash" in tools:
        return ("bash", {"command": command, "description": "Print a marker"})
    if "exec_command" in tools:
        return ("exec_command", {"cmd": command})
    if "shell_command" in tools:
        return ("shell_command", {"command": command})
    return ("shell", {"command": ["bash", "-lc", command]})


def keyword_arg(text, keyword):
    rest = text.split(keyword, 1)[1].strip()
    return rest.split()[0] if rest else ""


def chunk(model, delta, finish=None, usage=None):
    value = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": int(time.time()),
             "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        value["usage"] = usage
    return f"data: {json.dumps(value)}\n\n".encode()


USAGE = {"prompt_tokens": 20, "completion_tokens": 6, "total_tokens": 26,
         "prompt_tokens_details": {"cached_tokens": 4}}


class Handler(RefusingHandler):
    def do_GET(self):
        if self.path.split("?")[0] == "/v1/models":
            return self.json({"object": "list", "data": [{"id": "fake-model", "object": "model"}]})
        self.refuse()

    def post(self, path, raw, body):
        if path != "/v1/chat/completions":
            return self.refuse()
        messages = body.get("messages") or []
        i = last_user_index(messages)
        user = content_text(messages[i].get("content")) if i >= 0 else ""
        done = tool_results_since_user(messages)
        tools = [t.get("function", {}).get("name") for t in body.get("tools") or []]
        log({"path": self.path, "model": body.get("model"), "stream": bool(body.get("stream")),
             "tools": len(tools), "last_user": user[:300], "tool_results": done,
             "auth": self.headers.get("Authorization", "")[:40], "peer": self.client_address[1],
             "all_user": [content_text(m.get("content"))[:200] for m in messages if m.get("role") == "user"]})
        model = body.get("model") or "fake-model"
        if os.environ.get("FAKE_CHAT_STRICT") == "1":
            errors = shape_errors(body)
            if errors:
                log({"shape_errors": errors})
                data = json.dumps({"error": {"message": "; ".join(errors), "type": "invalid_request_error"}}).encode()
                self.send_response(400)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
        if "CHUNKS" in user:
            return self.burst(model, int(keyword_arg(user, "CHUNKS")))
        if "ENDLESS" in user:
            return self.endless(model)
        if "PAUSED_BURSTS" in user:
            return self.paused_bursts(model)
        if "UNAUTH" in user:
            return self.raw(401, "application/json", json.dumps({"error": {"message": "bad key", "type": "auth"}}))
        if "HTML500" in user:
            return self.raw(500, "text/html", "<html><body>upstream broke</body></html>")
        if "MUTE" in user:
            time.sleep(60)
            self.close_connection = True
            return
        if "GARBAGE" in user:
            return self.raw(200, "text/html", "<html><body>a login page</body></html>")
        if "JUNK_LINES" in user:
            self.start_stream()
            self.wfile.write(b"data: <html>\n\ndata: {not json\n\ndata: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if "SILENT" in user:
            self.start_stream()
            self.wfile.write(chunk(model, {"role": "assistant", "content": "before the silence"}))
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        if "BAD_UTF8" in user:
            self.start_stream()
            self.wfile.write(b'data: {"id":"x","choices":[{"delta":{"content":"bad \xff byte"}}]}\n\n')
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if "SPLIT_UTF8" in user:
            return self.split_utf8(model)
        if "NO_DONE" in user:
            self.start_stream()
            self.wfile.write(chunk(model, {"role": "assistant", "content": "no end marker"}, "stop"))
            self.wfile.flush()
            self.close_connection = True
            return
        if not tools:
            return self.answer(model, [], ["A title"], body)
        if "FAIL" in user:
            data = json.dumps({"error": {"message": "fake upstream failure", "type": "server_error"}}).encode()
            self.send_response(500)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if "STALL" in user:
            return self.stall()
        if "CUT" in user:
            return self.cut(model)
        call = None
        if "RUN_SHELL" in user and done == 0:
            # RUN_SHELL_MARK runs a command no agent treats as harmless, so it is asked for.
            command = "touch tw-tool-marker && echo tw-oc-ok" if "RUN_SHELL_MARK" in user else "echo tw-oc-ok"
            call = shell_call(tools, command)
        elif "READ_FILE" in user and done == 0:
            call = ("read", {"filePath": keyword_arg(user, "READ_FILE")})
        elif "EDIT_FILE" in user and done == 0:
            call = ("read", {"filePath": keyword_arg(user, "EDIT_FILE")})
        elif "EDIT_FILE" in user and done == 1:
            call = ("edit", {"filePath": keyword_arg(user, "EDIT_FILE"), "oldString": "alpha", "newString": "beta"})
        elif "ASK_QUESTION" in user and done == 0 and "question" in tools:
            call = ("question", {"questions": [{"question": "Which colour?", "header": "Colour",
                                                "options": [{"label": "Red", "description": "warm"},
                                                            {"label": "Blue", "description": "cool"}]}]})
        elif "SPAWN_CHILD" in user and done == 0:
            call = ("task", {"description": "Child work", "prompt": "CHILD_WORK say hi",
                             "subagent_type": "general"})
        if call:
            return self.answer(model, [], ["Working on it."], body, call)
        if done:
            return self.answer(model, [], ["Tool finished."], body)
        if "CHILD_WORK" in user:
            return self.answer(model, [], ["Child says hi."], body)
        return self.answer(model, ["Thinking about it."], PLAIN_TEXT, body)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()

    def answer(self, model, reasoning, texts, body, call=None):
        if not body.get("stream"):
            message = {"role": "assistant", "content": "".join(texts)}
            finish = "stop"
            if call:
                message["tool_calls"] = [{"id": "call_fake", "type": "function",
                                          "function": {"name": call[0], "arguments": json.dumps(call[1])}}]
                finish = "tool_calls"
            return self.json({"id": "chatcmpl-fake", "object": "chat.completion", "created": int(time.time()),
                              "model": model, "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                              "usage": USAGE})
        self.start_stream()
        out = [chunk(model, {"role": "assistant", "content": ""})]
        for r in reasoning:
            out.append(chunk(model, {"reasoning_content": r}))
        for t in texts:
            out.append(chunk(model, {"content": t}))
        finish = "stop"
        if call:
            finish = "tool_calls"
            call_id = f"call_{call[0]}_{int(time.time() * 1000) % 100000}"
            out.append(chunk(model, {"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                                                     "function": {"name": call[0], "arguments": ""}}]}))
            out.append(chunk(model, {"tool_calls": [{"index": 0, "function": {"arguments": json.dumps(call[1])}}]}))
        out.append(chunk(model, {}, finish, USAGE))
        out.append(b"data: [DONE]\n\n")
        self.wfile.write(b"".join(out))
        self.wfile.flush()
        self.close_connection = True

    def raw(self, status, content_type, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def split_utf8(self, model):
        self.start_stream()
        value = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "model": model,
                 "choices": [{"index": 0, "delta": {"content": "héllo 世界 ✓"}, "finish_reason": None}]}
        data = (f"data: {json.dumps(value, ensure_ascii=False)}\n\n".encode() + chunk(model, {}, "stop")
                + b"data: [DONE]\n\n")
        cut = data.index("世".encode()) + 1
        for piece in (data[:cut], data[cut:cut + 2], data[cut + 2:]):
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(0.05)
        self.close_connection = True

    def burst(self, model, n):
        # Written as produced, the way a provider streams tokens.
        self.start_stream()
        self.wfile.write(chunk(model, {"role": "assistant", "content": ""}))
        for _ in range(n):
            self.wfile.write(chunk(model, {"content": "w "}))
            self.wfile.flush()
        self.wfile.write(chunk(model, {}, "stop", USAGE))
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def paused_bursts(self, model):
        self.start_stream()
        self.wfile.write(chunk(model, {"role": "assistant", "content": "a "}))
        self.wfile.flush()
        time.sleep(0.1)
        words = [chunk(model, {"content": "w "}) for _ in range(3000)]
        self.wfile.write(b"".join(words) + chunk(model, {"content": "end of the burst"}))
        self.wfile.flush()
        time.sleep(2)
        self.wfile.write(chunk(model, {"content": " after the pause "}))
        self.wfile.flush()
        self.wfile.write(b"".join(words) + chunk(model, {}, "stop", USAGE) + b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def endless(self, model):
        self.start_stream()
        piece = b"".join(chunk(model, {"content": "w "}) for _ in range(100))
        try:
            while True:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.001)
        except OSError:
            pass
        self.close_connection = True

    def stall(self):
        self.start_stream()
        self.wfile.flush()
        try:
            for _ in range(600):
                time.sleep(1)
                self.wfile.write(b": \n")
                self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def cut(self, model):
        self.start_stream()
        self.wfile.write(chunk(model, {"role": "assistant", "content": "Half an ans"}))
        self.wfile.flush()
        self.close_connection = True


if __name__ == "__main__":
    serve(Handler)
