"""Device -> relay -> workbench -> ack round trips through the running program: starts a
loopback TLS relay and build/tarnwheel --headless in private folders, saves the relay over
the program's own /ipc socket, pairs the test device from a pairing link and then times N
sealed messages, each from the device's send to the workbench's acknowledgement arriving
back at the device. Prints p50, p90, p99 and max in milliseconds.

  python3 bench/bridge/roundtrip.py [--program build/tarnwheel] [--n 500]"""
import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

here = os.path.dirname(os.path.abspath(__file__))
peers = os.path.join(here, "..", "..", "tests", "bridge")
sys.path.insert(0, peers)
import companion_protocol as proto  # noqa: E402
import device as fake_device  # noqa: E402


async def ipc(url, cmd, args, ids=iter(range(1, 1 << 30))):
    async with websockets.connect(url, ping_interval=None) as ws:
        i = next(ids)
        await ws.send(json.dumps({"id": i, "cmd": cmd, "args": args}))
        while True:
            m = json.loads(await ws.recv())
            if m.get("id") == i:
                if "err" in m:
                    raise RuntimeError(m["err"])
                return m["ok"]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "..", "build", "tarnwheel"))
    ap.add_argument("--n", type=int, default=500)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tw-bridge-bench-")
    subprocess.run([sys.executable, os.path.join(peers, "make_certs.py"), root], check=True)
    relay = subprocess.Popen([sys.executable, os.path.join(peers, "relay.py"), "--cert", os.path.join(root, "server.pem"),
                              "--key", os.path.join(root, "server.key"), "--token", "tok"], stdout=subprocess.PIPE, text=True)
    port = int(relay.stdout.readline())
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(root, "ca.pem"))
    for d in ("data", "config", "state", "home", "runtime"):
        os.makedirs(os.path.join(root, d), mode=0o700)
    env.update(XDG_DATA_HOME=os.path.join(root, "data"), XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_STATE_HOME=os.path.join(root, "state"), HOME=os.path.join(root, "home"),
               XDG_RUNTIME_DIR=os.path.join(root, "runtime"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    prog = subprocess.Popen([a.program, "--headless"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        page = prog.stdout.readline().strip()
        port_tok = page.split("//", 1)[1]
        hostport, token = port_tok.split("/?token=")
        url = f"ws://{hostport}/ipc?token={token}"
        relay_url = f"wss://127.0.0.1:{port}/"
        await ipc(url, "bridge_set_relay", {"relayUrl": relay_url, "relayToken": "tok"})
        for _ in range(100):
            if await ipc(url, "bridge_status", {}) == "online":
                break
            await asyncio.sleep(0.1)
        link = await ipc(url, "bridge_begin_pairing", {})

        dev = fake_device.Device(relay_url, os.path.join(root, "ca.pem"), "tok")
        acks = asyncio.Queue()
        paired = asyncio.Event()
        original = dev.on_frame

        async def on_frame(frame):
            if frame.get("t") == "msg" and frame["c"]["kind"] == "ack":
                await acks.put((frame["c"]["seq"], time.perf_counter()))
            elif frame.get("t") == "msg" and frame["c"]["seq"] == 0:
                paired.set()
            await original(frame)

        dev.on_frame = on_frame
        fake_device.emit = lambda **kw: None
        asyncio.get_running_loop().create_task(dev.connect_loop())
        while dev.ws is None:
            await asyncio.sleep(0.05)
        await dev.command({"cmd": "pair", "link": link})
        await asyncio.wait_for(paired.wait(), 20)

        times = []
        for _ in range(a.n):
            start = time.perf_counter()
            await dev.command({"cmd": "send", "text": '{"kind":"list_workspaces","request_id":"r"}'})
            while True:
                seq, at = await asyncio.wait_for(acks.get(), 10)
                if seq == dev.send_seq:
                    times.append((at - start) * 1000)
                    break
        times.sort()
        q = lambda p: times[min(len(times) - 1, int(p * len(times)))]
        print(json.dumps({"n": len(times), "p50_ms": round(q(0.50), 3), "p90_ms": round(q(0.90), 3),
                          "p99_ms": round(q(0.99), 3), "max_ms": round(times[-1], 3)}))
    finally:
        prog.terminate()
        prog.wait()
        relay.terminate()
        relay.wait()


if __name__ == "__main__":
    asyncio.run(main())
