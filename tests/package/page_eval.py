#!/usr/bin/env python3
"""Runs a script file in the page of the shell's test driver (its test-eval action on the session
bus) and prints the answer it records in RECORD as JSON; with SNAPSHOT, then writes the page as
it is drawn to that PNG file (its test-snapshot action). Usage: page_eval.py SCRIPT RECORD [SNAPSHOT]"""
import json
import subprocess
import sys
import time

script, record = sys.argv[1], sys.argv[2]
snapshot = sys.argv[3] if len(sys.argv) > 3 else None
body = open(script, encoding="utf-8").read()
body = "\n".join(line for line in body.splitlines() if not line.lstrip().startswith("//"))


def lines():
    try:
        with open(record, encoding="utf-8") as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def act(action, text, event):
    """Activates a test action with a text and waits for the event it records."""
    before = len(lines())
    literal = '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    subprocess.run(["gdbus", "call", "--session", "--dest", "com.reelkit.desktop", "--object-path",
                    "/com/reelkit/desktop", "--method", "org.gtk.Actions.Activate", action,
                    "[<%s>]" % literal, "{}"], check=True, stdout=subprocess.DEVNULL)
    for _ in range(1200):  # the answer comes when the page's promise settles; bounded at 2 minutes
        got = [l for l in lines()[before:] if l.get("event") == event]
        if got:
            return got[0]
        time.sleep(0.1)
    sys.exit("page_eval: no %s answer from the page" % event)


def ask():
    return act("test-eval", body, "eval")


# The driver records its tray once it has started and holds its name on the bus.
for _ in range(1200):
    if any(l.get("event") == "tray" for l in lines()):
        break
    time.sleep(0.1)
else:
    sys.exit("page_eval: the shell's driver never started")
# Until the panel has loaded, the page has no bridge yet: ask again, a bounded number of times.
for _ in range(300):
    answer = ask()
    if "__TAURI__" not in answer.get("error", ""):
        break
    time.sleep(0.2)
if snapshot:
    shot = act("test-snapshot", snapshot, "snapshot")
    if not shot.get("ok"):
        sys.exit("page_eval: no snapshot of the page: %s" % shot.get("error"))
print(json.dumps(answer))
