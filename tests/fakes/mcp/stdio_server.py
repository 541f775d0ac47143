#!/usr/bin/env python3
"""A fake MCP server on standard input and output, for the health probe's tests.

    stdio_server.py MODE [PIDFILE]

json        reads one JSON line, answers its initialize with one JSON line (as the SDKs do)
header      reads one JSON line, answers with a Content-Length header block
error       answers with a JSON-RPC error object
env         answers like json when FAKE_TOKEN is "t" in its environment, else with an error
exit        exits at once
silent      reads its input and never answers
longheader  writes 2,000 bytes with no line break
launcher    starts `stdio_server.py json PIDFILE` as its child and waits for it, as npx does;
            the child writes its process id to PIDFILE
"""
import json
import os
import subprocess
import sys
import time


def read_request():
    line = sys.stdin.buffer.readline()
    return json.loads(line) if line.strip() else {"id": None}


def reply(req):
    return {"jsonrpc": "2.0", "id": req.get("id"), "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                             "serverInfo": {"name": "fake", "version": "1"}}}


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    if len(sys.argv) > 2 and mode == "json":
        with open(sys.argv[2], "w") as f:
            f.write(str(os.getpid()))
    if mode == "exit":
        return
    if mode == "longheader":
        out.write(b"h" * 2000)
        out.flush()
        time.sleep(30)
        return
    if mode == "launcher":
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "json", sys.argv[2]])
        child.wait()
        return
    req = read_request()
    if mode == "silent":
        time.sleep(60)
        return
    if mode == "error" or (mode == "env" and os.environ.get("FAKE_TOKEN") != "t"):
        out.write(json.dumps({"jsonrpc": "2.0", "id": req.get("id"), "error": {"code": -32600, "message": "no"}}).encode() + b"\n")
    elif mode == "header":
        body = json.dumps(reply(req)).encode()
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    else:
        out.write(json.dumps(reply(req)).encode() + b"\n")
    out.flush()
    # A real server stays up until its input closes or it is ended.
    time.sleep(60)


if __name__ == "__main__":
    main()
