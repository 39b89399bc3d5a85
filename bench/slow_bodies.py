#!/usr/bin/python3
"""Slow request bodies against the built agent: 16 clients with the agent's token POST
/api/export announcing 100,000 bytes and send one byte every 0.5 s, while /health is asked ten
times a second. Prints the worst /health time, how many /health requests failed, and when and
how each slow client's connection ended (the body deadline answers 408).

    /usr/bin/python3 bench/slow_bodies.py [seconds] [agent]
seconds (default 15) is how long /health is asked; agent defaults to build/bin/reelkit-agent,
started on a free port with a scratch data folder and stopped at the end.

Stalled bodies: clients with the token announce a 40,000,000-byte /api/export body, send
39,000,000 bytes of it at once and stall. Prints the agent's resident memory before and at its
peak, the /health times while they stall, and how and when each client's connection ended.

    /usr/bin/python3 bench/slow_bodies.py stalled [clients] [agent]
clients defaults to 48.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from agent_proc import agent_env, free_port, wait_token  # noqa: E402

CLIENTS = 16


def slow_client(port, token, ended, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: %s\r\n"
               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n" % token).encode())
    s.settimeout(0.5)
    started, got = time.time(), b""
    while time.time() - started < 60:
        try:
            s.send(b" ")
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        except socket.timeout:
            continue
        except OSError:
            break
    s.close()
    ended[i] = (round(time.time() - started, 1), got.split(b"\r\n")[0].decode(errors="replace") or "(no answer)")


ANNOUNCED = 40000000
SENT = 39000000


def stalled_client(port, token, ended, i, body):
    """Announces ANNOUNCED bytes, sends SENT of them as fast as the agent takes them, then stalls
    until the agent answers or closes (at most 40 s). Reads while sending, so that an answer
    given early is seen before the agent's close resets the connection."""
    started, got, sent = time.time(), b"", 0
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: %s\r\n"
                   "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (token, ANNOUNCED)).encode())
        s.setblocking(False)
        view = memoryview(body)
        while time.time() - started < 40:
            want_write = [s] if sent < SENT else []
            readable, writable, _ = select.select([s], want_write, [], 0.5)
            if readable:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                if b"\r\n\r\n" in got:
                    break
            if writable:
                sent += s.send(view[sent:min(SENT, sent + 1048576)])
        s.close()
    except OSError as e:
        if not got:
            got = ("(%s)" % e.__class__.__name__).encode()
    ended[i] = (round(time.time() - started, 1), got.split(b"\r\n")[0].decode(errors="replace") or "(no answer)",
                sent)


def rss_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def health_once(port):
    t0 = time.time()
    try:
        h = socket.create_connection(("127.0.0.1", port), timeout=5)
        h.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        ok = h.recv(4096).startswith(b"HTTP/1.1 200")
        h.close()
    except OSError:
        ok = False
    return ok, (time.time() - t0) * 1000


def stalled(port, token, pid, clients):
    body = b" " * SENT
    base = rss_kib(pid, "VmRSS")
    ended = {}
    threads = [threading.Thread(target=stalled_client, args=(port, token, ended, i, body)) for i in range(clients)]
    for t in threads:
        t.start()
    times, failed = [], 0
    while any(t.is_alive() for t in threads):
        ok, ms = health_once(port)
        failed += 0 if ok else 1
        times.append(ms)
        time.sleep(0.1)
    for t in threads:
        t.join()
    times.sort()
    print("%d clients announce %d bytes of /api/export, send %d and stall" % (clients, ANNOUNCED, SENT))
    print("agent memory: %.0f MB before, %.0f MB at its peak" % (base / 1024, rss_kib(pid, "VmHWM") / 1024))
    print("health: %d asked, %d failed, median %.1f ms, worst %.1f ms" %
          (len(times), failed, times[len(times) // 2] if times else 0, times[-1] if times else 0))
    outcomes = {}
    for seconds_open, first_line, sent in ended.values():
        outcomes.setdefault(first_line, []).append((seconds_open, sent))
    for first_line, rows in sorted(outcomes.items()):
        print("%3d clients: %-40s after %4.1f to %4.1f s, %5.1f to %5.1f MB sent" %
              (len(rows), first_line, min(r[0] for r in rows), max(r[0] for r in rows),
               min(r[1] for r in rows) / 1e6, max(r[1] for r in rows) / 1e6))


def main():
    mode_stalled = len(sys.argv) > 1 and sys.argv[1] == "stalled"
    args = sys.argv[2:] if mode_stalled else sys.argv[1:]
    seconds = float(args[0]) if args and not mode_stalled else 15.0
    clients = int(args[0]) if args and mode_stalled else 48
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    agent = args[1] if len(args) > 1 else os.path.join(root, "build", "bin", "reelkit-agent")
    with tempfile.TemporaryDirectory() as scratch:
        port = free_port()
        env = agent_env(scratch, port)
        proc = subprocess.Popen([agent, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            token = wait_token(scratch, tries=300)
            if mode_stalled:
                for _ in range(100):
                    if health_once(port)[0]:
                        break
                    time.sleep(0.1)
                stalled(port, token, proc.pid, clients)
                return
            ended = {}
            clients = [threading.Thread(target=slow_client, args=(port, token, ended, i)) for i in range(CLIENTS)]
            for c in clients:
                c.start()
            time.sleep(1)
            worst, failed, asked = 0.0, 0, 0
            until = time.time() + seconds
            while time.time() < until:
                t0 = time.time()
                try:
                    h = socket.create_connection(("127.0.0.1", port), timeout=2)
                    h.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    failed += 0 if h.recv(4096).startswith(b"HTTP/1.1 200") else 1
                    h.close()
                except OSError:
                    failed += 1
                worst, asked = max(worst, (time.time() - t0) * 1000), asked + 1
                time.sleep(0.1)
            print("health: %d asked, %d failed, worst %.1f ms" % (asked, failed, worst))
            for c in clients:
                c.join()
            for seconds_open, first_line in sorted(ended.values()):
                print("slow client ended after %5.1f s: %s" % (seconds_open, first_line))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
