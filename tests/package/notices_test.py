#!/usr/bin/env python3
"""scripts/make_notices.py on a small made-up tree: the panel's production packages (nested ones
too) are listed with their own licence texts and its development packages are not; the programs'
licence files come from their source trees; ONNX Runtime's from its package's licence name; a
package without a licence text fails a strict run and is marked in a lenient one."""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "make_notices.py")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as t:
        panel = os.path.join(t, "panel")
        lock = {"packages": {
            "": {"name": "reelkit-panel"},
            "node_modules/shipped": {"version": "1.2.3", "license": "MIT"},
            "node_modules/shipped/node_modules/inner": {"version": "0.1.0", "license": "ISC"},
            "node_modules/tooling": {"version": "9.9.9", "license": "MIT", "dev": True},
            "node_modules/maybe": {"version": "2.0.0", "license": "MIT", "devOptional": True},
        }}
        write(os.path.join(panel, "package-lock.json"), json.dumps(lock))
        write(os.path.join(panel, "node_modules/shipped/LICENSE"), "MIT License\n\nCopyright (c) 2024 Shipped Authors\n\nshipped text\n")
        write(os.path.join(panel, "node_modules/shipped/node_modules/inner/LICENCE.md"), "ISC License\n\nCopyright (c) Inner People\n\ninner text\n")
        write(os.path.join(panel, "node_modules/tooling/LICENSE"), "tooling text\n")
        write(os.path.join(t, "whisper/LICENSE"), "MIT License\n\nCopyright (c) 2023 The ggml authors\n\nwhisper text\n")
        write(os.path.join(t, "whisper/CMakeLists.txt"), "project(whisper.cpp VERSION 1.9.1)\n")
        write(os.path.join(t, "llama/LICENSE"), "llama text\n")
        write(os.path.join(t, "llama/licenses/LICENSE-jsonhpp"), "Copyright (c) 2013-2025 Niels Lohmann\n\njson text\n")
        write(os.path.join(t, "ort/package.json"), json.dumps({"version": "1.31.1", "license": "MIT"}))
        write(os.path.join(t, "eula.txt"), "Our licence\n\nSecond paragraph\n")
        out = os.path.join(t, "out")
        os.makedirs(out)

        def run(*extra):
            return subprocess.run([sys.executable, SCRIPT, "--lock", os.path.join(panel, "package-lock.json"),
                                   "--node-modules", os.path.join(panel, "node_modules"), "--whisper",
                                   os.path.join(t, "whisper"), "--llama", os.path.join(t, "llama"), "--onnxruntime",
                                   os.path.join(t, "ort"), "--licence", os.path.join(t, "eula.txt"), "--notices",
                                   os.path.join(out, "notices.txt"), "--copyright", os.path.join(out, "copyright"),
                                   *extra], capture_output=True, text=True)

        r = run("--strict")
        check(r.returncode == 0, "a complete tree passes strictly: " + r.stderr)
        notices = open(os.path.join(out, "notices.txt"), encoding="utf-8").read()
        copyright_file = open(os.path.join(out, "copyright"), encoding="utf-8").read()
        for part in ("shipped 1.2.3 (MIT)", "shipped text", "inner 0.1.0 (ISC)", "inner text", "whisper.cpp 1.9.1 (MIT)",
                     "whisper text", "llama text", "json text", "ONNX Runtime 1.31.1 (MIT)",
                     "Copyright (c) Microsoft Corporation", "Permission is hereby granted"):
            check(part in notices, "the notices lack " + part)
        for part in ("tooling", "maybe"):
            check(part not in notices, "a development package is listed: " + part)
        for stanza in ("Files: *\nCopyright: 2026 Tavelin\nLicense: LicenseRef-Tavelin-EULA\n Our licence\n .\n Second paragraph\n",
                       "Files: panel/node_modules/shipped/*\nCopyright: 2024 Shipped Authors\nLicense: Expat\n",
                       "Files: panel/node_modules/inner/*\nCopyright: Inner People\nLicense: ISC\n",
                       "Files: deps/llama.cpp/*\nCopyright: 2013-2025 Niels Lohmann\nLicense: Expat\n"):
            check(stanza in copyright_file, "the copyright file lacks:\n" + stanza)
        check(copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
              "the copyright file is not in Debian's format")

        os.remove(os.path.join(panel, "node_modules/shipped/node_modules/inner/LICENCE.md"))
        r = run("--strict")
        check(r.returncode != 0 and "inner" in r.stderr, "a missing licence passes strictly: %s" % r.stderr)
        r = run()
        check(r.returncode == 0, "a lenient run fails: " + r.stderr)
        check("(no licence text was found at build time)" in open(os.path.join(out, "notices.txt")).read(),
              "a lenient run does not mark the missing text")

    for f in failures:
        print("FAILED:", f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
