#!/usr/bin/python3
"""Slow request bodies against the built agent: 16 clients with the agent's token POST
/api/export announcing 100,000 bytes and send one byte every 0.5 s, while /health is asked ten
times a second. Prints the worst /health time, how many /health requests failed, and when and
how each slow client's connection ended (the body deadline answers 408).

    /usr/bin/python3 bench/slow_bodies.py [seconds] [agent]
seconds (default 15) is how long /health is asked; agent defaults to build/bin/reelkit-agent,
started on a free port with a scratch data folder and stopped at the end.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 16


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 15.0
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    agent = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build", "bin", "reelkit-agent")
    with tempfile.TemporaryDirectory() as scratch:
        port = free_port()
        env = dict(os.environ, RK_DATA_DIR=os.path.join(scratch, "data"), HOME=scratch, RK_PORT=str(port),
                   RK_WATCHDOG="0", RK_WARM_SEARCH="0", RK_RESUME_SCANS="0")
        proc = subprocess.Popen([agent, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            info = os.path.join(scratch, "data", "agent.json")
            for _ in range(300):
                if os.path.exists(info) and os.path.getsize(info) > 0:
                    break
                time.sleep(0.1)
            token = json.load(open(info))["token"]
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
