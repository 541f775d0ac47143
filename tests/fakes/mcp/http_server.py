#!/usr/bin/env python3
"""A fake streamable-HTTP MCP server on 127.0.0.1, for the health probe's tests.

Prints its port on the first line, then serves until killed. The path picks the answer:

/json       200 with the JSON-RPC result, only when the request accepts JSON and event
            streams (406 otherwise, as the SDK's servers do); checks the X-Key header
            when the request has one
/sse        200 text/event-stream: the result as one event, then the stream stays open
/error      200 with a JSON-RPC error
/500        500
/slow       sends nothing for 30 s
/endless    200 text/event-stream with comments only, never a message
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RESULT = {"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05", "capabilities": {}}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, status, payload, ctype="application/json"):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        accept = self.headers.get("Accept", "")
        if self.path == "/json":
            if "application/json" not in accept or "text/event-stream" not in accept:
                return self.body(406, {"error": "Not Acceptable"})
            if self.headers.get("X-Key", "secret") != "secret":
                return self.body(401, {"error": "bad key"})
            return self.body(200, dict(RESULT, id=request.get("id")))
        if self.path == "/error":
            return self.body(200, {"jsonrpc": "2.0", "id": 1, "error": {"code": -1, "message": "nope"}})
        if self.path == "/500":
            return self.body(500, {"error": "boom"})
        if self.path == "/slow":
            time.sleep(30)
            return
        if self.path in ("/sse", "/endless"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            if self.path == "/sse":
                self.wfile.write(b"event: message\ndata: " + json.dumps(RESULT).encode() + b"\n\n")
            self.wfile.flush()
            for _ in range(300):
                self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.body(404, {"error": "no such path"})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
