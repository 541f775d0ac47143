#!/usr/bin/env python3
"""Records what the pinned OpenCode CLI says during a few turns, for the driver's
mapping tests: the raw /event stream of each turn (as received, SSE framing included)
and the answer of GET /session/{id}/message after it.

Usage: record_opencode.py OUT_DIR [TURN...]
Runs `opencode serve` in a temporary home against fake_openai_chat.py (both on
127.0.0.1, proxies pointed at the fake), and writes OUT_DIR/<name>.sse and
OUT_DIR/<name>.messages.json for the turns: plain, shell (permission allowed once),
shell_denied (permission rejected), read, edit, child, question_aborted (the session aborted
while its question waits, as a stop does), and the provider failures model_500 (OpenCode
retries it by itself) and model_401; named turns alone when given.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
OPENCODE = os.path.join(HERE, "node_modules", "opencode-ai", "bin", "opencode.exe")
PASSWORD = "tw-record-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def headers(extra=None):
    token = base64.b64encode(f"opencode:{PASSWORD}".encode()).decode()
    h = {"Authorization": f"Basic {token}"}
    h.update(extra or {})
    return h


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data, headers=headers({"Content-Type": "application/json"} if data else {}))
    resp = conn.getresponse()
    raw = resp.read()
    conn.close()
    return resp.status, raw


class EventTap(threading.Thread):
    """Reads /event and keeps every byte; calls on_event for each parsed data line."""

    def __init__(self, port, on_event):
        super().__init__(daemon=True)
        self.port, self.on_event = port, on_event
        self.raw = bytearray()
        self.stop = False
        self.ready = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("GET", "/event", headers=headers({"Accept": "text/event-stream"}))
        resp = conn.getresponse()
        self.ready.set()
        buf = b""
        while not self.stop:
            chunk = resp.read1(65536) if hasattr(resp, "read1") else resp.read(1)
            if not chunk:
                break
            self.raw += chunk
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                line = line.strip()
                if line.startswith(b"data:"):
                    try:
                        self.on_event(json.loads(line[5:]))
                    except ValueError:
                        pass
        conn.close()


def run_turn(port, out_dir, name, text, answer=None, abort_on_question=False):
    status, raw = request(port, "POST", "/session", {})
    session = json.loads(raw)["id"]
    done = threading.Event()
    replies = []

    def on_event(ev):
        props = ev.get("properties") or {}
        if ev.get("type") == "permission.asked" and answer:
            pid = props.get("id")
            st, body = request(port, "POST", f"/session/{props.get('sessionID')}/permissions/{pid}",
                               {"response": answer})
            replies.append({"route": "session-permissions", "status": st, "body": body.decode(errors="replace")})
        if ev.get("type") == "question.asked" and abort_on_question:
            # Off the reader's thread: the abort's own events arrive on the stream it reads.
            def abort():
                st, body = request(port, "POST", f"/session/{session}/abort", {})
                replies.append({"route": "session-abort", "status": st, "body": body.decode(errors="replace")})
            threading.Thread(target=abort, daemon=True).start()
        if ev.get("type") == "session.idle" and props.get("sessionID") == session:
            done.set()

    tap = EventTap(port, on_event)
    tap.start()
    tap.ready.wait(10)
    time.sleep(0.3)
    body = {"model": {"providerID": "fake", "modelID": "fake-model"}, "parts": [{"type": "text", "text": text}]}
    st, _ = request(port, "POST", f"/session/{session}/prompt_async", body)
    if not done.wait(150):
        print(f"{name}: no session.idle", file=sys.stderr)
    time.sleep(0.5)
    tap.stop = True
    st, messages = request(port, "GET", f"/session/{session}/message")
    with open(os.path.join(out_dir, f"{name}.sse"), "wb") as f:
        f.write(bytes(tap.raw))
    with open(os.path.join(out_dir, f"{name}.messages.json"), "wb") as f:
        f.write(json.dumps(json.loads(messages), indent=1, ensure_ascii=False).encode())
    print(f"{name}: session {session}, {len(tap.raw)} event bytes, replies {replies}")
    return session


def main():
    out_dir = os.path.abspath(sys.argv[1])
    os.makedirs(out_dir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="tw-oc-record-")
    log = os.path.join(tmp, "fake.log")
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_openai_chat.py"), log],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fake_port = int(fake.stdout.readline().split()[1])
    ws = os.path.join(tmp, "ws")
    os.makedirs(ws)
    with open(os.path.join(ws, "notes.txt"), "w") as f:
        f.write("alpha\nsecond line\n")
    cfg = os.path.join(tmp, "config", "opencode")
    os.makedirs(cfg)
    with open(os.path.join(cfg, "opencode.json"), "w") as f:
        json.dump({"$schema": "https://opencode.ai/config.json",
                   "permission": {"bash": "ask", "edit": "allow", "read": "allow"},
                   "provider": {"fake": {"npm": "@ai-sdk/openai-compatible", "name": "Fake",
                                         "options": {"baseURL": f"http://127.0.0.1:{fake_port}/v1",
                                                     "apiKey": "sk-fake"},
                                         "models": {"fake-model": {"name": "fake-model"}}}}}, f)
    proxy = f"http://127.0.0.1:{fake_port}"
    env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
               XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_STATE_HOME=os.path.join(tmp, "state"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), OPENCODE_DB=os.path.join(tmp, "oc.db"),
               OPENCODE_DISABLE_MODELS_FETCH="1", OPENCODE_DISABLE_AUTOUPDATE="1",
               OPENCODE_SERVER_PASSWORD=PASSWORD, HTTP_PROXY=proxy, HTTPS_PROXY=proxy,
               http_proxy=proxy, https_proxy=proxy, NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    port = free_port()
    serve = subprocess.Popen([OPENCODE, "serve", "--hostname", "127.0.0.1", "--port", str(port), "--pure"],
                             cwd=ws, env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "serve.err"), "wb"),
                             start_new_session=True)
    try:
        for _ in range(200):
            try:
                st, _ = request(port, "GET", "/doc")
                if st == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        turns = [("plain", "Say hello", None), ("shell", "RUN_SHELL now", "once"),
                 ("shell_denied", "RUN_SHELL again", "reject"), ("read", "READ_FILE notes.txt", None),
                 ("edit", "EDIT_FILE notes.txt", None), ("child", "SPAWN_CHILD please", None),
                 ("model_500", "FAIL now", None), ("model_401", "UNAUTH now", None)]
        wanted = sys.argv[2:]
        for name, text, answer in turns:
            if not wanted or name in wanted:
                run_turn(port, out_dir, name, text, answer=answer)
        if not wanted or "question_aborted" in wanted:
            run_turn(port, out_dir, "question_aborted", "ASK_QUESTION please", abort_on_question=True)
    finally:
        os.killpg(serve.pid, signal.SIGTERM)
        serve.wait(10)
        fake.stdin.close()
        fake.wait(10)
        shutil.copy(log, os.path.join(out_dir, "fake_requests.log"))
        print("temp:", tmp)


if __name__ == "__main__":
    main()
