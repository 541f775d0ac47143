"""What the fake model APIs of this folder share.

- RefusingHandler answers 403, and logs the attempt, to everything a fake does not serve: a
  proxy CONNECT, a request for another host, a GET or HEAD, a POST to another path. So an
  agent CLI that tries to leave the machine shows up in the log instead of hanging. A fake
  serves its POSTs in post(path, raw, body) and refuses the paths it does not know.
- log() appends one JSON line to LOG_FILE, the fake's first argument.
- serve() prints "PORT <n>" once it listens on 127.0.0.1 and serves until standard input
  closes, so a fake never outlives the test that started it.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def log(entry):
    with LOG_LOCK, open(sys.argv[1], "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class RefusingHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse(self):
        log({"refused": self.command, "path": self.path, "host": self.headers.get("Host")})
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def do_CONNECT(self):
        self.refuse()

    def do_GET(self):
        self.refuse()

    def do_HEAD(self):
        self.refuse()

    def do_POST(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            return self.refuse()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        return self.post(self.path.split("?")[0], raw, body)

    def post(self, path, raw, body):
        self.refuse()

    def json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()
