#!/usr/bin/env python3
"""A loopback stand-in for the OpenAI Chat Completions API (streamed), for running the
real `pi` CLI offline in tests.

Usage: fake_chat_completions.py LOG_FILE
Prints "PORT <n>" once it listens on 127.0.0.1 and serves until its stdin closes.
Answers, decided by the request alone:
- the last message is a tool result: a closing text "tool finished";
- the last user text holds "RUN_TOOL" and tools are offered: one call of the tool "bash"
  with {"command": "echo tw-tool-ok"};
- the last user text holds "ASK_USER": one call of "tarnwhel_ask_user_question";
- the last user text holds "HANG_TURN": the first words, then nothing until the client goes;
- the last user text holds "FAIL_500": HTTP 500 with a JSON error body, as a provider's
  outage answers;
- anything else: "Hello from fake" in two deltas.
With FAKE_RETRY_AFTER_MS=<n> a 500 carries "retry-after-ms: <n>", the header real providers
send to say when to try again, so a CLI that honours it retries without its long backoff.
With FAKE_CHAT_TOKENS_PER_MESSAGE=<n> a request that asks for usage (stream_options
include_usage) gets a last chunk counting n prompt tokens for each message of the request
(3 of them cached) and 5 completion tokens, so that the context fills as a real
conversation's does.
With FAKE_API_KEY in its environment it answers 401 to every request whose
"Authorization: Bearer …" is not that key, as every real provider does.
Every request is appended to LOG_FILE as one JSON line, with the key it was given.
"""
import json, os, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
KEY = os.environ.get("FAKE_API_KEY")


def last_user_text(msgs):
    for m in reversed(msgs):
        if m.get("role") == "user":
            c = m.get("content")
            if isinstance(c, str):
                return c
            if isinstance(c, list):
                return "".join(p.get("text", "") for p in c if isinstance(p, dict))
    return ""


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_CONNECT(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def error(self, status, message, kind):
        data = json.dumps({"error": {"message": message, "type": kind, "code": None}}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if status >= 500 and os.environ.get("FAKE_RETRY_AFTER_MS"):
            self.send_header("retry-after-ms", os.environ["FAKE_RETRY_AFTER_MS"])
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def chunk(self, obj):
        data = b"data: " + json.dumps(obj).encode() + b"\n\n"
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def delta(self, d, finish=None):
        self.chunk({"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "m1",
                    "choices": [{"index": 0, "delta": d, "finish_reason": finish}]})

    def usage(self, body, msgs):
        per_message = int(os.environ.get("FAKE_CHAT_TOKENS_PER_MESSAGE") or 0)
        if not per_message or not (body.get("stream_options") or {}).get("include_usage"):
            return
        prompt = per_message * len(msgs)
        self.chunk({"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "m1", "choices": [],
                    "usage": {"prompt_tokens": prompt, "completion_tokens": 5, "total_tokens": prompt + 5,
                              "prompt_tokens_details": {"cached_tokens": 3}}})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        auth = self.headers.get("Authorization", "")
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "auth": auth, "body": body}) + "\n")
        msgs = body.get("messages", [])
        if KEY is not None and auth != "Bearer " + KEY:
            return self.error(401, "Incorrect API key provided", "invalid_request_error")
        if "FAIL_500" in last_user_text(msgs):
            return self.error(500, "The server had an error while processing your request", "server_error")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        text = last_user_text(msgs)
        last = msgs[-1] if msgs else {}
        try:
            if last.get("role") == "tool":
                self.delta({"role": "assistant", "content": "tool finished"})
                self.delta({}, "stop")
            elif "RUN_TOOL" in text or "ASK_USER" in text:
                if "RUN_TOOL" in text:
                    name, args = "bash", {"command": "echo tw-tool-ok"}
                else:
                    name, args = "tarnwhel_ask_user_question", {"questions": [
                        {"id": "q1", "header": "Color", "question": "Which color?",
                         "options": [{"id": "r", "label": "Red"}, {"id": "b", "label": "Blue"}]}]}
                self.delta({"role": "assistant", "tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                            "function": {"name": name, "arguments": json.dumps(args)}}]})
                self.delta({}, "tool_calls")
            elif "HANG_TURN" in text:
                self.delta({"role": "assistant", "content": "thinking about it"})
                time.sleep(60)
                return
            else:
                self.delta({"role": "assistant", "content": "Hello "})
                self.delta({"content": "from fake"})
                self.delta({}, "stop")
            self.usage(body, msgs)
            data = b"data: [DONE]\n\n"
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
print("PORT %d" % srv.server_address[1], flush=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()
sys.stdin.read()
