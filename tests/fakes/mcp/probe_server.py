#!/usr/bin/env python3
"""A fake MCP server on standard input and output with one tool, for tests that check
whether an agent still calls it.

    probe_server.py LOG_FILE

Reads newline-delimited JSON-RPC (the MCP stdio transport) and answers initialize (with
the protocol version it was asked for), tools/list (one tool, "tw_probe", without
arguments), tools/call (the text "tw-probe-ok") and ping; notifications get no answer and
any other request gets a method-not-found error. Every message it reads is appended to
LOG_FILE as one JSON line {"pid", "method"}, so a test sees which start of the server was
asked what. Ends when its input closes.
"""
import json
import os
import sys

TOOL = {"name": "tw_probe", "description": "Answers tw-probe-ok.",
        "inputSchema": {"type": "object", "properties": {}}}


def answer(request):
    method = request.get("method")
    if method == "initialize":
        version = (request.get("params") or {}).get("protocolVersion") or "2025-06-18"
        return {"protocolVersion": version, "capabilities": {"tools": {}},
                "serverInfo": {"name": "tw-probe", "version": "1"}}
    if method == "tools/list":
        return {"tools": [TOOL]}
    if method == "tools/call":
        return {"content": [{"type": "text", "text": "tw-probe-ok"}], "isError": False}
    if method == "ping":
        return {}
    return None


def main():
    log_file = sys.argv[1]
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
        except ValueError:
            continue
        with open(log_file, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "method": request.get("method")}) + "\n")
        if "id" not in request or "method" not in request:
            continue
        result = answer(request)
        if result is None:
            reply = {"jsonrpc": "2.0", "id": request["id"],
                     "error": {"code": -32601, "message": "Method not found"}}
        else:
            reply = {"jsonrpc": "2.0", "id": request["id"], "result": result}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
