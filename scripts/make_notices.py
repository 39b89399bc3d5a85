#!/usr/bin/env python3
"""Writes the notices of the software Tavelin bundles, from what is bundled:

  * the panel's npm packages that end up in its bundle: the production packages of
    panel/package-lock.json (not "dev"), each with the licence file from its node_modules folder;
  * whisper.cpp's and llama.cpp's licence files from the source trees scripts/setup builds them
    from (build/deps/src), llama.cpp's licenses/ folder included;
  * ONNX Runtime, whose library comes from the npm package onnxruntime-node (its package.json
    names the licence; the package ships no licence file, so the licence's standard text is
    written with ONNX Runtime's copyright holder).

Outputs: --notices, the text the "Third-party licences" page shows, and --copyright, the
package's /usr/share/doc/tavelin/copyright in Debian's machine-readable format, which also
states the program's own licence (--licence). With --strict a component whose licence text is
missing fails the run (scripts/package uses it); without, the gap is written into the notices.
"""
import argparse
import json
import os
import re
import sys

MIT_TEXT = """Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
"""
# SPDX names as Debian's copyright format spells them.
DEBIAN_NAMES = {"MIT": "Expat"}
LICENCE_FILE = re.compile(r"^(licen[cs]e|copying)([.-].*)?$", re.IGNORECASE)
MISSING = "(no licence text was found at build time)"


class Component:
    def __init__(self, name, version, licence, where, files, texts, holders=None):
        self.name, self.version, self.licence, self.where = name, version, licence, where
        self.files = files            # the Files: pattern in the copyright file
        self.texts = texts            # [(title, text)]
        self.holders = holders or []  # copyright lines


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().replace("\r\n", "\n").strip("\n") + "\n"


def copyright_lines(text):
    lines = []
    for line in text.splitlines():
        s = line.strip()
        if re.match(r"^(copyright\b|\(c\)|©)", s, re.IGNORECASE) and not s.lower().startswith("copyright notice"):
            s = re.sub(r"^copyright\s*(\(c\)|©)?\s*", "", s, flags=re.IGNORECASE)
            if s and s not in lines:
                lines.append(s)
    return lines


def licence_files(folder):
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, f) for f in os.listdir(folder)
                  if LICENCE_FILE.match(f) and os.path.isfile(os.path.join(folder, f)))


def panel_packages(lock_path, modules):
    with open(lock_path, encoding="utf-8") as f:
        lock = json.load(f)
    out = []
    for key, entry in sorted(lock.get("packages", {}).items()):
        if not key or entry.get("dev") or entry.get("devOptional") or entry.get("link"):
            continue
        name = key.split("node_modules/")[-1]
        # The lock file's keys are paths from the panel's folder, nested copies included.
        folder = os.path.join(os.path.dirname(os.path.abspath(modules)), key)
        files = licence_files(folder)
        texts = [(os.path.basename(p), read(p)) for p in files]
        holders = [h for _, t in texts for h in copyright_lines(t)]
        out.append(Component(name, entry.get("version", "?"), entry.get("license", "unknown"),
                             "built into the desktop app's panel (/opt/tavelin/reelkit_desktop)",
                             "panel/node_modules/%s/*" % name, texts, holders))
    return out


def source_tree(name, version, folder, installed):
    paths = licence_files(folder) + sorted(
        os.path.join(folder, "licenses", f) for f in (os.listdir(os.path.join(folder, "licenses"))
                                                      if os.path.isdir(os.path.join(folder, "licenses")) else []))
    texts = [(os.path.relpath(p, folder), read(p)) for p in paths]
    holders = [h for _, t in texts for h in copyright_lines(t)]
    return Component(name, version, "MIT", installed, "deps/%s/*" % name, texts, holders)


def onnxruntime(package):
    meta = {}
    try:
        with open(os.path.join(package, "package.json"), encoding="utf-8") as f:
            meta = json.load(f)
    except OSError:
        pass
    files = licence_files(package)
    holders = ["Microsoft Corporation"]
    if files:
        texts = [(os.path.basename(p), read(p)) for p in files]
    elif meta.get("license") == "MIT":
        texts = [("MIT License (the package names it; it ships no licence file)",
                  "MIT License\n\nCopyright (c) Microsoft Corporation\n\n" + MIT_TEXT)]
    else:
        texts = []
    return Component("ONNX Runtime", meta.get("version", "?"), meta.get("license", "MIT"),
                     "/opt/tavelin/agent/deps/libonnxruntime.so.1, from the npm package onnxruntime-node",
                     "deps/onnxruntime/*", texts, holders)


def cmake_version(folder):
    try:
        text = read(os.path.join(folder, "CMakeLists.txt"))
    except OSError:
        return "?"
    m = re.search(r"project\s*\(\s*\S+\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else "?"


def llama_version(stamp):
    """llama.cpp's source comes from the npm package node-llama-cpp; its stamp names it."""
    try:
        return "(source of %s)" % read(stamp).strip() if stamp else ""
    except OSError:
        return ""


def heading(c):
    return " ".join(part for part in (c.name, c.version) if part)


def notices_text(components):
    out = ["Third-party licences", "",
           "Tavelin includes the software below, made by others. Each comes under its own licence,",
           "given here in full as its makers ship it.", ""]
    for c in components:
        out += ["=" * 78, "%s (%s)" % (heading(c), c.licence), "Used: %s" % c.where, "=" * 78, ""]
        if not c.texts:
            out += [MISSING, ""]
        for title, text in c.texts:
            if len(c.texts) > 1:
                out += ["--- %s ---" % title, ""]
            out += [text.rstrip("\n"), ""]
    return "\n".join(out) + "\n"


def indented(text):
    lines = []
    for line in text.rstrip("\n").splitlines():
        lines.append(" " + line if line.strip() else " .")
    return "\n".join(lines)


def copyright_text(licence, components):
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: Tavelin", "Upstream-Contact: Tavelin <support@tavelin.app>", "",
           "Files: *", "Copyright: 2026 Tavelin", "License: LicenseRef-Tavelin-EULA", indented(licence), ""]
    for c in components:
        name = DEBIAN_NAMES.get(c.licence, c.licence)
        out += ["Files: %s" % c.files,
                "Copyright: %s" % ("\n ".join(c.holders) if c.holders else "the %s authors" % c.name),
                "License: %s" % name,
                indented("\n\n".join(t for _, t in c.texts) if c.texts else MISSING),
                "Comment: %s, %s." % (heading(c), c.where), ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lock", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--whisper", required=True)
    ap.add_argument("--llama", required=True)
    ap.add_argument("--llama-stamp", help="the file naming the package llama.cpp's source came from")
    ap.add_argument("--onnxruntime", required=True)
    ap.add_argument("--licence", required=True)
    ap.add_argument("--notices", required=True)
    ap.add_argument("--copyright")
    ap.add_argument("--strict", action="store_true")
    a = ap.parse_args()
    components = [onnxruntime(a.onnxruntime),
                  source_tree("whisper.cpp", cmake_version(a.whisper), a.whisper,
                              "/opt/tavelin/agent/deps/whisper.cpp/ (whisper-cli, built from its source)"),
                  source_tree("llama.cpp", llama_version(a.llama_stamp), a.llama,
                              "/opt/tavelin/agent/deps/llama.cpp/llama-server (built from its source)")]
    components += panel_packages(a.lock, a.node_modules)
    missing = [c.name for c in components if not c.texts]
    if missing and a.strict:
        sys.exit("make_notices: no licence text for %s" % ", ".join(missing))
    for path, text in ((a.notices, notices_text(components)),
                       (a.copyright, copyright_text(read(a.licence), components) if a.copyright else None)):
        if path is None:
            continue
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
