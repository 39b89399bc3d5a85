"""Starting the built agent on a scratch data folder for the Python benches."""
import json
import os
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent_env(scratch, port):
    """An agent of its own in `scratch`: no watchdog, no warm-up search and no resumed scans, so
    that what a bench measures is what its clients do."""
    return dict(os.environ, RK_DATA_DIR=os.path.join(scratch, "data"), HOME=scratch, RK_PORT=str(port),
                RK_WATCHDOG="0", RK_WARM_SEARCH="0", RK_RESUME_SCANS="0")


def wait_token(scratch, tries=600):
    """The agent's token once it has written agent.json (tries of 0.1 s)."""
    info = os.path.join(scratch, "data", "agent.json")
    for _ in range(tries):
        if os.path.exists(info) and os.path.getsize(info) > 0:
            break
        time.sleep(0.1)
    return json.load(open(info))["token"]
