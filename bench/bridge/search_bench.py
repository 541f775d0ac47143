"""A device's file search through the running program against `fd | fzf --filter`.

Generates a source tree of kernel-like shape (50,000 files, the scan's cap, in nested
folders of C sources, headers, Makefiles and Kconfig files), starts a loopback TLS relay
and build/tarnwheel --headless in private folders, opens the tree as a workspace, pairs
the test device and times search_files requests from the device's send to the reply
arriving back at it: the first one (the scan included), then each query with the file
list kept. The anchor runs `fdfind --type f | fzf --filter QUERY` in the root for each query.
Prints one JSON line per query and a summary.

  /usr/bin/python3 bench/bridge/search_bench.py [--program build/tarnwheel] [--files 50000] [--rounds 5]"""
import argparse
import asyncio
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
peers = os.path.join(here, "..", "..", "tests", "bridge")
sys.path.insert(0, peers)
import device as fake_device  # noqa: E402
from roundtrip import ipc  # noqa: E402

TOP = ["arch", "drivers", "fs", "net", "kernel", "mm", "sound", "include", "lib", "tools", "crypto", "block",
       "security", "scripts", "Documentation", "samples", "virt", "init", "ipc", "io_uring"]
WORDS = ["core", "main", "dev", "ops", "irq", "dma", "pci", "usb", "net", "eth", "phy", "mac", "intel", "amd", "arm",
         "gpu", "drm", "i915", "nouveau", "ext4", "btrfs", "xfs", "nfs", "sched", "fair", "rt", "mem", "page", "slab",
         "vm", "tcp", "ipv4", "ipv6", "route", "sock", "filter", "bpf", "trace", "event", "perf", "power", "acpi",
         "clk", "gpio", "i2c", "spi", "mmc", "scsi", "ata", "nvme", "input", "hid", "media", "video", "audio", "codec"]
QUERIES = ["mr", "e1000main", "schedfair", "drm/i915", "Kconfig", "nvmecore.c", "zzzq", "include/linux/page"]


def make_tree(root, n, seed=7):
    rng = random.Random(seed)
    made = 0
    folders = []
    while made < n:
        depth = rng.randint(1, 4)
        parts = [rng.choice(TOP)] + [rng.choice(WORDS) + (str(rng.randint(0, 99)) if rng.random() < 0.2 else "")
                                     for _ in range(depth)]
        folder = os.path.join(root, *parts)
        os.makedirs(folder, exist_ok=True)
        folders.append(folder)
        for _ in range(rng.randint(5, 40)):
            if made >= n:
                break
            kind = rng.random()
            if kind < 0.05:
                name = "Makefile"
            elif kind < 0.08:
                name = "Kconfig"
            else:
                name = "_".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))) + rng.choice([".c", ".c", ".h", ".S", ".rst"])
            path = os.path.join(folder, name)
            if os.path.exists(path):
                continue
            with open(path, "w") as f:
                f.write("x")
            made += 1
    for extra in ("drivers/net/ethernet/intel/e1000/e1000_main.c", "kernel/sched/fair.c", "drivers/nvme/host/core.c",
                  "drivers/gpu/drm/i915/i915_drv.c", "include/linux/pagemap.h"):
        os.makedirs(os.path.join(root, os.path.dirname(extra)), exist_ok=True)
        open(os.path.join(root, extra), "w").close()
    return made + 5


def anchor(root, query):
    start = time.perf_counter()
    # Paths relative to the root, as the device's search matches them.
    fd = subprocess.Popen(["fdfind", "--type", "f", "--hidden", "--no-ignore"], cwd=root, stdout=subprocess.PIPE)
    out = subprocess.run(["fzf", "--filter", query], stdin=fd.stdout, stdout=subprocess.PIPE, text=True)
    fd.wait()
    ms = (time.perf_counter() - start) * 1000
    return ms, len(out.stdout.splitlines())


def quantile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "..", "build", "tarnwheel"))
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    if not shutil.which("fdfind") or not shutil.which("fzf"):
        sys.exit("fdfind and fzf are needed (scripts/setup installs fd-find and fzf)")
    root = tempfile.mkdtemp(prefix="tw-search-bench-")
    tree = os.path.join(root, "linux")
    total = make_tree(tree, a.files)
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
        hostport, token = page.split("//", 1)[1].split("/?token=")
        url = f"ws://{hostport}/ipc?token={token}"
        relay_url = f"wss://127.0.0.1:{port}/"
        ws_id = (await ipc(url, "open_workspace", {"path": tree}))["id"]
        await ipc(url, "bridge_set_relay", {"relayUrl": relay_url, "relayToken": "tok"})
        for _ in range(100):
            if await ipc(url, "bridge_status", {}) == "online":
                break
            await asyncio.sleep(0.1)
        link = await ipc(url, "bridge_begin_pairing", {})

        dev = fake_device.Device(relay_url, os.path.join(root, "ca.pem"), "tok")
        replies = asyncio.Queue()
        paired = asyncio.Event()

        def emit(**kw):
            if kw.get("event") == "paired":
                paired.set()
            elif kw.get("event") == "data":
                replies.put_nowait((json.loads(kw["text"]), time.perf_counter()))

        fake_device.emit = emit
        asyncio.get_running_loop().create_task(dev.connect_loop())
        while dev.ws is None:
            await asyncio.sleep(0.05)
        await dev.command({"cmd": "pair", "link": link})
        await asyncio.wait_for(paired.wait(), 20)

        async def search(query, rid):
            start = time.perf_counter()
            await dev.command({"cmd": "send", "text": json.dumps(
                {"t": "search_files", "request_id": rid, "workspace_id": ws_id, "query": query, "limit": 50})})
            while True:
                msg, at = await asyncio.wait_for(replies.get(), 60)
                if msg.get("m") == "reply" and msg.get("requestId") == rid:
                    return (at - start) * 1000, len(msg["data"]["files"])

        cold_ms, _ = await search("mr", "cold")
        rows = []
        n = 0
        for q in QUERIES:
            ours, theirs = [], []
            for _ in range(a.rounds):
                n += 1
                ms, hits = await search(q, f"r{n}")
                ours.append(ms)
                ams, ahits = anchor(tree, q)
                theirs.append(ams)
            row = {"query": q, "ours_p50_ms": round(quantile(ours, 0.5), 2), "anchor_p50_ms": round(quantile(theirs, 0.5), 2),
                   "ours_hits": hits, "anchor_hits": ahits}
            rows.append(row)
            print(json.dumps(row))
        print(json.dumps({"files": total, "first_search_with_scan_ms": round(cold_ms, 1),
                          "ours_p50_over_queries_ms": round(quantile([r["ours_p50_ms"] for r in rows], 0.5), 2),
                          "anchor_p50_over_queries_ms": round(quantile([r["anchor_p50_ms"] for r in rows], 0.5), 2)}))
    finally:
        prog.terminate()
        prog.wait()
        relay.terminate()
        relay.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
