#!/usr/bin/env python3
"""scripts/test run on a copy of the tree whose steps are stand-ins: every step runs after
earlier ones failed, each ends with a line giving its result and time, the summary lists every
step, and the exit status is non-zero exactly when a step failed.

Usage: test_script_test.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", ".."))

# Logs how it was called, then fails when that call starts with a line of $STEP_FAILS.
STAND_IN = """#!/bin/sh
line="$(basename "$0") $*"
echo "$line" >> "$STEP_LOG"
while IFS= read -r f; do
  case "$line" in "$f"*) exit 7 ;; esac
done < "$STEP_FAILS"
exit 0
"""

# The steps in their order: (the name scripts/test prints, how its stand-in is called).
STEPS = [
    ("setup", "setup"),
    ("build", "build"),
    ("C++ tests", "ctest --test-dir"),
    ("panel build", "npm run build"),
    ("panel lint", "npx eslint ."),
    ("panel unit tests", "npx vitest run"),
    ("panel browser tests", "node tests/browser/run.mjs"),
    ("panel characters browser tests", "node tests/browser/characters.mjs"),
    ("panel offline browser tests", "node tests/browser/offline.mjs"),
    ("package", "check_package"),
    ("fuzz smoke", "fuzz --smoke"),
    ("SQLite variants", "sqlite_variants_test"),
    ("sanitized tests", "sanitize"),
]


class TestScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rk-test-script-")
        root = os.path.join(self.tmp, "root")
        for d in ("scripts", "tests/package", "panel", "bin"):
            os.makedirs(os.path.join(root, d))
        for f in ("scripts/test", "scripts/test_steps"):
            shutil.copy(os.path.join(SOURCE, f), os.path.join(root, f))
        stand_ins = ["scripts/setup", "scripts/build", "scripts/fuzz", "scripts/sqlite_variants_test",
                     "scripts/sanitize", "tests/package/check_package"] + \
                    ["bin/" + p for p in ("ctest", "npm", "npx", "node")]
        for f in stand_ins:
            path = os.path.join(root, f)
            with open(path, "w") as out:
                out.write(STAND_IN)
            os.chmod(path, 0o755)
        self.root = root

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_test(self, fails):
        log = os.path.join(self.tmp, "calls")
        fails_file = os.path.join(self.tmp, "fails")
        with open(fails_file, "w") as f:
            f.write("".join(line + "\n" for line in fails))
        env = dict(os.environ, STEP_LOG=log, STEP_FAILS=fails_file,
                   RK_BUILD_DIR=os.path.join(self.tmp, "build"),
                   PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        done = subprocess.run(["bash", os.path.join(self.root, "scripts", "test")], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        with open(log) as f:
            calls = f.read().splitlines()
        return done, calls

    def check(self, fails, failed_steps):
        done, calls = self.run_test(fails)
        out = done.stdout
        # Every step was called, in order, whatever failed before it.
        self.assertEqual(len(calls), len(STEPS), calls)
        for (name, call), line in zip(STEPS, calls):
            self.assertTrue(line.startswith(call), (name, line))
        for name, _ in STEPS:
            want = "FAILED \\(exit 7\\)" if name in failed_steps else "passed"
            # One line when the step ends, one in the summary.
            self.assertRegex(out, re.compile("^test: %s: %s in \\d+ s$" % (re.escape(name), want), re.M))
            self.assertRegex(out, re.compile("^test:   %s +%s +\\d+ s$" % (re.escape(name), want), re.M))
        lines = out.rstrip("\n").splitlines()
        self.assertEqual(lines[-1], "test: %d passed, %d failed" % (len(STEPS) - len(failed_steps),
                                                                   len(failed_steps)))
        return done.returncode

    def test_every_step_runs_after_failures_and_the_run_fails(self):
        rc = self.check(["build", "npx eslint", "check_package"], {"build", "panel lint", "package"})
        self.assertNotEqual(rc, 0)

    def test_a_failing_last_step_fails_the_run(self):
        self.assertNotEqual(self.check(["sanitize"], {"sanitized tests"}), 0)

    def test_a_run_with_every_step_passing_succeeds(self):
        self.assertEqual(self.check([], set()), 0)


if __name__ == "__main__":
    unittest.main()
