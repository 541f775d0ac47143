#!/usr/bin/env python3
"""Stands in for the pinned codex where a test names a Codex executable, and records what
passes on its JSON-RPC link, for check_codex_wire.mjs to hold against the CLI's own schema.

Runs node_modules/.bin/codex of this folder (or $TW_CODEX_REAL) with the same arguments,
standard error passed through. With TW_CODEX_WIRE=FILE in the environment it appends, as
JSON lines: {"pid": P, "argv": [...]} once, then {"pid": P, "dir": "out", "line": L} for
every line written to codex and {"pid": P, "dir": "in", "line": L} for every line codex
writes. Lines pass on unchanged and at once; the wrapper ends when codex does, with its
status, and passes a SIGTERM on to it.
"""
import json
import os
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REAL = os.environ.get("TW_CODEX_REAL") or os.path.join(HERE, "node_modules", ".bin", "codex")
WIRE = os.environ.get("TW_CODEX_WIRE")
LOCK = threading.Lock()


def record(entry):
    if not WIRE:
        return
    entry["pid"] = os.getpid()
    with LOCK, open(WIRE, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def text(raw):
    return raw.decode("utf-8", "replace").rstrip("\r\n")


def main():
    child = subprocess.Popen([REAL] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    record({"argv": sys.argv[1:]})

    def to_codex():
        try:
            for raw in sys.stdin.buffer:
                record({"dir": "out", "line": text(raw)})
                child.stdin.write(raw)
                child.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            child.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=to_codex, daemon=True).start()
    try:
        for raw in child.stdout:
            record({"dir": "in", "line": text(raw)})
            sys.stdout.buffer.write(raw)
            sys.stdout.buffer.flush()
    except BrokenPipeError:
        pass
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
