"""The benchmark programs and the schema snapshot read their command lines before they make
anything: --help prints the usage and exits 0; an unknown option or a value that is not a
number where one belongs prints the usage and exits 2. Each runs in an empty folder, with an
empty temporary folder, and must leave both empty.

Arguments: NAME=PROGRAM, each followed by the bad-number arguments for it after a second "=",
e.g. bench_search=/b/bench_search=--lines,many.
"""
import os
import subprocess
import sys
import tempfile
import unittest

# A safety net only: each run ends at once; one that does not is working on what it misread.
LIMIT_S = 120

PROGRAMS = []
for arg in sys.argv[1:]:
    name, path, bad = arg.split("=", 2)
    PROGRAMS.append((name, path, bad.split(",")))


class CommandLines(unittest.TestCase):
    def run_in_empty_folders(self, command):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, TMPDIR=tmp)
            try:
                done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=LIMIT_S)
            except subprocess.TimeoutExpired:
                self.fail("%s did not end: it went on working" % " ".join(command))
            self.assertEqual(os.listdir(cwd), [], "%s made files in its folder" % " ".join(command))
            self.assertEqual(os.listdir(tmp), [], "%s made temporary files" % " ".join(command))
            return done

    def test_help_prints_the_usage(self):
        for name, path, _ in PROGRAMS:
            with self.subTest(name):
                done = self.run_in_empty_folders([path, "--help"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("sage", done.stdout)

    def test_unknown_options_and_bad_numbers_are_refused(self):
        for name, path, bad in PROGRAMS:
            for args in (["--no-such-option", "1"], bad):
                with self.subTest(name, args=args):
                    done = self.run_in_empty_folders([path] + args)
                    self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                    self.assertIn("sage", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
