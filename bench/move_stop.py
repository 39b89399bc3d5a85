#!/usr/bin/env python3
"""The agent's stop while a data move removes its originals, against the goal of a few seconds.

For each stop signal (TERM, INT) and run: a fresh agent on a scratch data folder gets THUMBS
thumbnails, is asked to move its data, and once the removal at the old place is under way (one of
the thumbnail folders gone) gets the signal; the time from the signal to the end of the process is
printed. The next start goes on with the removal before it serves, and is stopped the same way
once that is under way, and timed. The start after it is checked: it finishes the removal, serves
the moved data, and every thumbnail is at the new place. BUSY processes spin beside it all, for a
loaded machine.

    bench/move_stop.py build/bin/reelkit-agent [--runs 5] [--thumbs 20000] [--busy 12]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(port, token, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"X-RK-Token": token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def start(agent, data, port):
    env = dict(os.environ, RK_DATA_DIR=data, RK_PORT=str(port), RK_WATCHDOG="0", RK_LOW_PRIORITY="0")
    p = subprocess.Popen([agent, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        try:
            a = json.load(open(os.path.join(data, "agent.json")))
            if a.get("pid") == p.pid and call(port, a["token"], "GET", "/api/storage")[0] == 200:
                return p, a["token"]
        except (OSError, ValueError, KeyError, urllib.error.URLError):
            pass
        if p.poll() is not None:
            raise SystemExit(f"the agent ended at its start (status {p.returncode})")
        time.sleep(0.02)
    p.kill()
    raise SystemExit("the agent didn't start")


def files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            try:
                out[os.path.relpath(p, root)] = os.path.getsize(p)
            except OSError:
                pass
    return out


def one_stop(agent, base, sig, thumbs):
    data, target = f"{base}/data", f"{base}/big/Reelkit"
    port = free_port()
    p, token = start(agent, data, port)
    try:
        for i in range(thumbs):
            folder = f"{data}/thumbs/{i % 100}"
            os.makedirs(folder, exist_ok=True)
            with open(f"{folder}/{i}.jpg", "wb") as f:
                f.write(b"jpeg %d" % i)
        made = files(f"{data}/thumbs")
        status, answer = call(port, token, "POST", "/api/storage/move", {"folder": f"{base}/big"})
        if status != 202:
            raise SystemExit(f"the move was refused: {status} {answer}")
        # Under way: one folder of thumbnails already gone.
        while p.poll() is None and all(os.path.isdir(f"{data}/thumbs/{k}") for k in range(100)):
            time.sleep(0.001)
        if p.poll() is not None:
            raise SystemExit("the move ended before the removal could be stopped")
        t = time.monotonic()
        p.send_signal(sig)
        p.wait()
        took = time.monotonic() - t
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    left = len(files(f"{data}/thumbs"))
    kept_record = os.path.exists(f"{data}/move.json")
    # The next start goes on with the removal before it serves; it is stopped in its turn once
    # that is under way (a folder of what was left gone).
    folders = [e.path for e in os.scandir(f"{data}/thumbs") if e.is_dir()]
    env = dict(os.environ, RK_DATA_DIR=data, RK_PORT=str(port), RK_WATCHDOG="0", RK_LOW_PRIORITY="0")
    resumed = subprocess.Popen([agent, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    while resumed.poll() is None and all(os.path.isdir(f) for f in folders):
        time.sleep(0.001)
    t = time.monotonic()
    resumed.send_signal(sig)
    resumed.wait()
    resumed_took = time.monotonic() - t
    left_after_resumed = len(files(f"{data}/thumbs"))
    p2, token2 = start(agent, data, port)
    use = call(port, token2, "GET", "/api/storage")[1]
    moved = files(f"{target}/thumbs")
    cleared = not os.path.exists(f"{data}/thumbs") and not os.path.exists(f"{data}/index.db")
    p2.send_signal(signal.SIGTERM)
    p2.wait()
    whole = moved == made and cleared and use.get("storage_dir") == target and not os.path.exists(f"{data}/move.json")
    return took, p.returncode, left, kept_record, resumed_took, resumed.returncode, left_after_resumed, whole


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--thumbs", type=int, default=20000)
    ap.add_argument("--busy", type=int, default=12)
    args = ap.parse_args()
    busy = [subprocess.Popen(["sha1sum", "/dev/zero"], stdout=subprocess.DEVNULL) for _ in range(args.busy)]
    worst, all_whole = 0.0, True
    try:
        for sig in (signal.SIGTERM, signal.SIGINT):
            for run in range(args.runs):
                base = tempfile.mkdtemp(prefix="rk-move-stop-")
                try:
                    took, code, left, kept, r_took, r_code, r_left, whole = one_stop(args.agent, base, sig, args.thumbs)
                finally:
                    shutil.rmtree(base, ignore_errors=True)
                worst, all_whole = max(worst, took, r_took), all_whole and whole
                print(f"{signal.Signals(sig).name} run {run + 1}: stopped in {took:.2f} s (status {code}), "
                      f"{left} of {args.thumbs} originals left (record kept: {kept}); the start resuming the removal "
                      f"stopped in {r_took:.2f} s (status {r_code}), {r_left} left; the start after it finished the "
                      f"removal and kept every file: {whole}", flush=True)
    finally:
        for b in busy:
            b.kill()
            b.wait()
    print(f"load average {open('/proc/loadavg').read().split()[:3]}; worst stop {worst:.2f} s; "
          f"every next start whole: {all_whole}")


if __name__ == "__main__":
    main()
