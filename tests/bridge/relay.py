"""A loopback relay for the bridge tests: challenge, hello check (token, key, signature),
welcome, subscriptions by binding, "msg" forwarded to the other subscribers of its
binding, a buffer for bindings nobody is listening on, ping, and a silence drop. TLS with
the given certificate. Prints its port as the first line on standard output."""
import argparse
import asyncio
import collections
import json
import os
import ssl
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import companion_protocol as proto  # noqa: E402


class Relay:
    def __init__(self, token, silence):
        self.token = token
        self.silence = silence
        self.clients = {}  # websocket -> set of bindings
        self.buffer = collections.defaultdict(list)  # binding -> [frame text]
        self.log = open(os.environ["RELAY_LOG"], "a") if os.environ.get("RELAY_LOG") else None

    def note(self, what):
        if self.log:
            self.log.write(what + "\n")
            self.log.flush()

    async def deliver_buffered(self, ws, binding):
        for text in self.buffer.pop(binding, []):
            await ws.send(text)

    async def serve(self, ws):
        nonce = os.urandom(32)
        await ws.send(json.dumps({"t": "challenge", "c": {"nonce": proto.b64(nonce)}}))
        try:
            hello = json.loads(await asyncio.wait_for(ws.recv(), self.silence))
        except Exception:  # noqa: BLE001
            return
        c = hello.get("c", {}) if hello.get("t") == "hello" else {}
        if c.get("token") != self.token or not proto.verify_hello(nonce, c):
            self.note("refused " + str(c.get("device_id")))
            await ws.close()
            return
        subs = set(c["subscriptions"])
        self.clients[ws] = subs
        self.note("hello " + c["device_id"] + " " + ",".join(c["subscriptions"]))
        waiting = sum(len(self.buffer.get(b, [])) for b in subs)
        await ws.send(json.dumps({"t": "welcome", "c": {"buffered": waiting}}))
        for b in list(subs):
            await self.deliver_buffered(ws, b)
        try:
            while True:
                text = await asyncio.wait_for(ws.recv(), self.silence)
                frame = json.loads(text)
                t = frame.get("t")
                if t == "ping":
                    await ws.send('{"t":"pong"}')
                elif t == "subscribe":
                    b = frame["c"]["binding_id"]
                    subs.add(b)
                    self.note("subscribe " + b)
                    await self.deliver_buffered(ws, b)
                elif t == "unsubscribe":
                    subs.discard(frame["c"]["binding_id"])
                elif t == "msg":
                    env = frame["c"]
                    self.note("msg %s %s %d" % (env["kind"], env["binding_id"], env["seq"]))
                    targets = [w for w, s in self.clients.items() if w is not ws and env["binding_id"] in s]
                    if not targets:
                        self.buffer[env["binding_id"]].append(text)
                    for w in targets:
                        try:
                            await w.send(text)
                        except Exception:  # noqa: BLE001
                            pass
        except Exception:  # noqa: BLE001 - timeouts and closes end the client
            pass
        finally:
            self.clients.pop(ws, None)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--silence", type=float, default=90.0)
    a = ap.parse_args()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    relay = Relay(a.token, a.silence)
    async with websockets.serve(relay.serve, "127.0.0.1", a.port, ssl=ctx, ping_interval=None,
                                max_size=64 << 20) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
