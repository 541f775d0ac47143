#!/usr/bin/env python3
"""Runs an MCP server on standard input and output and records what its client asks it,
for tests that must see whether a tool call reached the server.

Usage: mcp_wire.py LOG_FILE COMMAND [ARG...]
Starts COMMAND with its arguments, standard error passed through, and passes every line
on unchanged and at once in both directions. Each line the client writes is appended to
LOG_FILE as it is (one JSON-RPC message a line). Ends when the server does, with its
status, and passes a SIGTERM on to it.
"""
import os
import signal
import subprocess
import sys
import threading


def main():
    log, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())

    def to_server():
        try:
            for raw in sys.stdin.buffer:
                with open(log, "ab") as f:
                    f.write(raw if raw.endswith(b"\n") else raw + b"\n")
                child.stdin.write(raw)
                child.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            child.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=to_server, daemon=True).start()
    try:
        for raw in iter(child.stdout.readline, b""):
            sys.stdout.buffer.write(raw)
            sys.stdout.buffer.flush()
    except BrokenPipeError:
        pass
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
