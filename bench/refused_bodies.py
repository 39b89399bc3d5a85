#!/usr/bin/python3
"""Refused bodies against the built agent: a client without the token opens RATE connections a
second, each sending the head of a POST /api/export that announces 100,000,000 bytes (past the
body cap, so it is refused from its head), then either nothing (silent) or bytes without end
(endless), while probes on fresh connections ask /health ten times a second and a search five
times a second, each with a 5 s limit. Prints how many probes were answered, how many refused
connections were made, and how many bytes their clients got to send.

    /usr/bin/python3 bench/refused_bodies.py [silent|endless|none] [rate] [seconds] [agent]

mode defaults to silent, rate to 150, seconds to 30; agent defaults to build/bin/reelkit-agent,
started on a free port with a scratch data folder and stopped at the end. With RK_BENCH_STRACE=1
the agent runs under strace, which counts the bytes it reads from all its connections (the
refused ones and the probes); strace slows the agent, so the probe figures of such a run are
not the agent's.
"""
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from agent_proc import agent_env, free_port, wait_token  # noqa: E402

HEAD = (b"POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Content-Length: 100000000\r\n\r\n")


def ask(port, request, answered, key):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(5)
            s.sendall(request)
            ok = s.recv(65536).startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    with answered["lock"]:
        answered[key][0 if ok else 1] += 1


def probes(port, token, stop, answered):
    health = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    search = ("GET /api/search?q=a+quiet+street&limit=20 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: %s\r\n"
              "Connection: close\r\n\r\n" % token).encode()
    tick = 0
    threads = []
    while not stop.is_set():
        asked = [("health", health)] + ([("search", search)] if tick % 2 == 0 else [])
        for key, request in asked:
            t = threading.Thread(target=ask, args=(port, request, answered, key))
            t.start()
            threads.append(t)
        tick += 1
        stop.wait(0.1)
    for t in threads:
        t.join()


def attacker(port, mode, rate, stop, counts):
    """Opens `rate` connections a second; silent ones are held open for 15 s, endless ones are
    written to until the agent ends them."""
    sel = selectors.DefaultSelector()
    chunk = b"x" * 65536
    held = []  # (socket, close_at) of silent connections
    next_open = time.time()
    while not stop.is_set():
        now = time.time()
        while next_open <= now:
            next_open += 1.0 / rate
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(HEAD)
                s.setblocking(False)
            except OSError:
                counts["failed"] += 1
                continue
            counts["opened"] += 1
            if mode == "endless":
                sel.register(s, selectors.EVENT_WRITE)
            else:
                held.append((s, now + 15))
        while held and held[0][1] <= now:
            held.pop(0)[0].close()
        for key, _ in sel.select(timeout=max(0.0, min(next_open - time.time(), 0.05))):
            s = key.fileobj
            try:
                counts["sent"] += s.send(chunk)
            except OSError:
                sel.unregister(s)
                s.close()
        if mode != "endless":
            time.sleep(max(0.0, min(next_open - time.time(), 0.05)))
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    for s, _ in held:
        s.close()


def main():
    args = sys.argv[1:]
    mode = args[0] if args else "silent"
    rate = float(args[1]) if len(args) > 1 else 150.0
    seconds = float(args[2]) if len(args) > 2 else 30.0
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    agent = args[3] if len(args) > 3 else os.path.join(root, "build", "bin", "reelkit-agent")
    traced = os.environ.get("RK_BENCH_STRACE") == "1"
    with tempfile.TemporaryDirectory() as scratch:
        port = free_port()
        env = agent_env(scratch, port)
        trace = os.path.join(scratch, "trace")
        command = [agent, "serve"]
        if traced:
            command = ["strace", "-f", "-qq", "-e", "trace=recvfrom,read", "-e", "signal=none", "-o", trace] + command
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            token = wait_token(scratch)
            for _ in range(600):
                answered = {"lock": threading.Lock(), "health": [0, 0]}
                ask(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", answered, "health")
                if answered["health"][0]:
                    break
                time.sleep(0.1)
            answered = {"lock": threading.Lock(), "health": [0, 0], "search": [0, 0]}
            counts = {"opened": 0, "failed": 0, "sent": 0}
            stop = threading.Event()
            attack = threading.Thread(target=attacker, args=(port, mode, rate, stop, counts))
            if mode != "none":
                attack.start()
                time.sleep(2)  # the attack under way before the first probe
            probing = threading.Thread(target=probes, args=(port, token, stop, answered))
            probing.start()
            time.sleep(seconds)
            stop.set()
            probing.join()
            if mode != "none":
                attack.join()
            load = os.getloadavg()[0]
            print("%s refused bodies, %.0f a second, %.0f s of probes, load %.1f" % (mode, rate, seconds, load))
            for key in ("health", "search"):
                ok, failed = answered[key]
                print("  %-7s answered %d of %d (%.1f %%)" % (key, ok, ok + failed, 100.0 * ok / max(1, ok + failed)))
            print("  refused connections opened: %d (%d could not connect); their clients sent %.1f MB after "
                  "their heads" % (counts["opened"], counts["failed"], counts["sent"] / 1e6))
        finally:
            # Under strace the agent is strace's child, and the stop is the agent's to take.
            pids = [proc.pid]
            if traced:
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    pids = [int(p) for p in f.read().split()] or pids
            for pid in pids:
                os.kill(pid, signal.SIGTERM)
            proc.wait(timeout=120)
        if traced:
            total = 0
            with open(trace, errors="replace") as f:
                for line in f:
                    m = re.search(r"\brecvfrom\(.*\) = (\d+)$", line)
                    if m:
                        total += int(m.group(1))
            print("  the agent read %.1f MB from its sockets (all connections, strace)" % (total / 1e6))


if __name__ == "__main__":
    main()
