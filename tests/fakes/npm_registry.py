#!/usr/bin/env python3
"""A loopback npm registry for the Pi package tests.

  npm_registry.py CONFIG.json

CONFIG: {"packages": {"<name>": {"latest": "1.0.0", "versions": {"1.0.0": "<folder>"}}},
         "answers": {"<name>": {"status": 404} | {"body": "<raw text>"} | {"hang": true}}}

Each package folder is packed into an npm tarball (everything under "package/") when the
registry starts. Serves the package document (GET /<name>, the scope's "/" as "/" or %2f),
/-/package/<name>/dist-tags and the tarballs. Prints "PORT <n>" once listening; every
request is appended to CONFIG.log as one line "<method> <path>".
"""
import base64, hashlib, io, json, os, sys, tarfile, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = sys.argv[1]
with open(CONFIG) as f:
    conf = json.load(f)
LOG = CONFIG + ".log"
tarballs = {}


def pack(folder):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                full = os.path.join(dirpath, name)
                tar.add(full, arcname="package/" + os.path.relpath(full, folder))
    return buf.getvalue()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def document(self, name):
        pkg = conf.get("packages", {}).get(name)
        if pkg is None:
            return None
        port = self.server.server_address[1]
        versions = {}
        for version, folder in pkg["versions"].items():
            key = f"{name}-{version}"
            if key not in tarballs:
                tarballs[key] = pack(folder)
            data = tarballs[key]
            with open(os.path.join(folder, "package.json")) as f:
                manifest = json.load(f)
            manifest.update({"name": name, "version": version})
            manifest["dist"] = {
                "tarball": f"http://127.0.0.1:{port}/-/tarballs/{urllib.parse.quote(key, safe='')}.tgz",
                "shasum": hashlib.sha1(data).hexdigest(),
                "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
            }
            versions[version] = manifest
        return {"name": name, "dist-tags": {"latest": pkg["latest"]}, "versions": versions}

    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(f"GET {self.path}\n")
        path = urllib.parse.unquote(self.path.split("?")[0])
        if path.startswith("/-/tarballs/"):
            key = path[len("/-/tarballs/"):-len(".tgz")]
            if key in tarballs:
                return self.reply(200, tarballs[key], "application/octet-stream")
            return self.reply(404, "{}")
        tags = path.startswith("/-/package/") and path.endswith("/dist-tags")
        name = path[len("/-/package/"):-len("/dist-tags")] if tags else path[1:]
        answer = conf.get("answers", {}).get(name)
        if answer:
            if answer.get("hang"):
                time.sleep(3600)
            if "status" in answer:
                return self.reply(answer["status"], answer.get("body", "{}"))
            return self.reply(200, answer["body"])
        doc = self.document(name)
        if doc is None:
            return self.reply(404, json.dumps({"error": "Not found"}))
        self.reply(200, json.dumps(doc["dist-tags"] if tags else doc))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
