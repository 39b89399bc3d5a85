#!/usr/bin/env python3
"""scripts/make_notices.py on small made-up trees, and on the real build when its folder is given:

  * the panel's production packages (nested ones too) are listed with their own licence texts and
    its development packages are not; the programs' licence files come from their source trees;
  * each file of llama.cpp's licenses/ folder is filed under the licence its text states, and a
    text of no known licence stops the run;
  * ONNX Runtime comes with the third-party software its makers list as compiled into it;
  * what a program is compiled with is read from its ninja deps log: a header-only library from a
    Debian package is noticed with the package's copyright file, a library the program links is
    not, and a compiled-in header with no notice (its package's copyright file missing, or no
    package or tree of ours holding it) fails a strict run;
  * a component without a licence text, or a file taken from build/deps that no notice covers,
    fails a strict run; a lenient one marks the missing text;
  * in the real build: the rule's inputs include the node_modules, the deps and the programs, so
    that a change there writes the notices again, and the written copyright file names what the
    programs compile in.

Usage: notices_test.py [BUILD_DIR]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "make_notices.py")
APACHE = open("/usr/share/common-licenses/Apache-2.0", encoding="utf-8").read()
MIT = open(os.path.join(ROOT, "scripts", "notices", "licences", "Expat"), encoding="utf-8").read()
BSD3 = open(os.path.join(ROOT, "scripts", "notices", "licences", "BSD-3-clause"), encoding="utf-8").read()
BSD2 = open(os.path.join(ROOT, "scripts", "notices", "licences", "BSD-2-clause"), encoding="utf-8").read()
ZLIB = open(os.path.join(ROOT, "scripts", "notices", "licences", "Zlib"), encoding="utf-8").read()
ISC = open(os.path.join(ROOT, "scripts", "notices", "licences", "ISC"), encoding="utf-8").read()
BOOST = open(os.path.join(ROOT, "scripts", "notices", "licences", "BSL-1.0"), encoding="utf-8").read()
MPL = open("/usr/share/common-licenses/MPL-2.0", encoding="utf-8").read()

passed, failures = 0, []


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def stanza(copyright_file, files):
    """The stanza of a Files: pattern, up to the next blank line."""
    at = copyright_file.find("Files: %s\n" % files)
    if at == -1:
        return ""
    end = copyright_file.find("\n\n", at)
    return copyright_file[at:end if end != -1 else len(copyright_file)]


# The llama.cpp licenses/ folder: each file with the licence it should be filed under.
LLAMA_LICENCES = [
    ("LICENSE-jsonhpp", "MIT License\n\nCopyright (c) 2013-2025 Niels Lohmann\n\n" + MIT, "Expat"),
    ("LICENSE-apache", "Copyright 2024 Some Authors\n\n" + APACHE, "Apache-2.0"),
    ("LICENSE-bsd3", "Copyright (c) 2019 BSD People\n\n" + BSD3, "BSD-3-clause"),
    ("LICENSE-bsd2", "Copyright (c) 2012-2021 Yann Collet\n\n" + BSD2, "BSD-2-clause"),
    ("LICENSE-mpl", MPL, "MPL-2.0"),
    ("LICENSE-zlib", "Copyright (C) 1995 Jean-loup Gailly and Mark Adler\n\n" + ZLIB, "Zlib"),
    ("LICENSE-isc", "Copyright (c) 2016 Nicola Iarocci\n\n" + ISC, "ISC"),
    ("LICENSE-boost", BOOST, "BSL-1.0"),
    ("LICENSE-unlicense", "This is free and unencumbered software released into the public domain.\n", "Unlicense"),
]


def made_up_tree(t):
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
    write(os.path.join(t, "whisper/LICENSE"), "MIT License\n\nCopyright (c) 2023 The ggml authors\n\n" + MIT)
    write(os.path.join(t, "whisper/CMakeLists.txt"), "project(whisper.cpp VERSION 1.9.1)\n")
    write(os.path.join(t, "llama/LICENSE"), "MIT License\n\nCopyright (c) 2023-2026 The ggml authors\n\n" + MIT)
    for name, text, _ in LLAMA_LICENCES:
        write(os.path.join(t, "llama/licenses", name), text)
    write(os.path.join(t, "ort/package.json"), json.dumps({"version": "1.31.1", "license": "MIT"}))
    write(os.path.join(t, "eula.txt"), "Our licence\n\nSecond paragraph\n")
    os.makedirs(os.path.join(t, "out"), exist_ok=True)


def run(t, *extra):
    out = os.path.join(t, "out")
    return subprocess.run([sys.executable, SCRIPT, "--lock", os.path.join(t, "panel", "package-lock.json"),
                           "--node-modules", os.path.join(t, "panel", "node_modules"), "--whisper",
                           os.path.join(t, "whisper"), "--llama", os.path.join(t, "llama"), "--onnxruntime",
                           os.path.join(t, "ort"), "--licence", os.path.join(t, "eula.txt"), "--notices",
                           os.path.join(out, "notices.txt"), "--copyright", os.path.join(out, "copyright"),
                           *extra], capture_output=True, text=True)


def outputs(t):
    """The notices and the copyright file a run wrote ("" for one it did not write)."""
    texts = []
    for name in ("notices.txt", "copyright"):
        path = os.path.join(t, "out", name)
        texts.append(open(path, encoding="utf-8").read() if os.path.exists(path) else "")
        if os.path.exists(path):
            os.remove(path)
    return tuple(texts)


def test_bundled_components():
    with tempfile.TemporaryDirectory() as t:
        made_up_tree(t)
        r = run(t, "--strict")
        check(r.returncode == 0, "a complete tree passes strictly: " + r.stderr)
        notices, copyright_file = outputs(t)
        for part in ("shipped 1.2.3 (Expat)", "shipped text", "inner 0.1.0 (ISC)", "inner text", "whisper.cpp 1.9.1 (Expat)",
                     "ONNX Runtime 1.31.1 (Expat)", "Copyright (c) Microsoft Corporation", "Permission is hereby granted"):
            check(part in notices, "the notices lack " + part)
        for part in ("tooling", "maybe"):
            check(part not in notices, "a development package is listed: " + part)
        for text in ("Files: *\nCopyright: 2026 Tavelin\nLicense: LicenseRef-Tavelin-EULA\n Our licence\n .\n Second paragraph\n",
                     "Files: panel/node_modules/shipped/*\nCopyright: 2024 Shipped Authors\nLicense: Expat\n",
                     "Files: panel/node_modules/inner/*\nCopyright: Inner People\nLicense: ISC\n",
                     "Files: deps/llama.cpp/*\nCopyright: 2023-2026 The ggml authors\nLicense: Expat\n",
                     "Files: deps/whisper.cpp/*\nCopyright: 2023 The ggml authors\nLicense: Expat\n"):
            check(text in copyright_file, "the copyright file lacks:\n" + text)
        check(copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
              "the copyright file is not in Debian's format")

        # What the package takes from build/deps: a program a notice covers passes, a file none
        # covers fails.
        write(os.path.join(t, "deps/whisper.cpp/1.9.1/whisper-cli"), "")
        shutil.copy("/bin/true", os.path.join(t, "deps/whisper.cpp/1.9.1/whisper-cli"))
        r = run(t, "--strict", "--bundled", os.path.join(t, "deps/whisper.cpp/1.9.1/whisper-cli"))
        check(r.returncode == 0, "a bundled program with its notice fails: " + r.stderr)
        write(os.path.join(t, "deps/libmystery.so.2"), "")
        r = run(t, "--strict", "--bundled", os.path.join(t, "deps/libmystery.so.2"))
        check(r.returncode != 0 and "libmystery.so.2" in r.stderr, "a bundled file no notice covers passes: " + r.stderr)

        os.remove(os.path.join(t, "panel/node_modules/shipped/node_modules/inner/LICENCE.md"))
        r = run(t, "--strict")
        check(r.returncode != 0 and "inner" in r.stderr, "a missing licence passes strictly: %s" % r.stderr)
        r = run(t)
        check(r.returncode == 0, "a lenient run fails: " + r.stderr)
        check("(no licence text was found at build time)" in outputs(t)[0], "a lenient run does not mark the missing text")


def test_llama_licences_by_their_text():
    with tempfile.TemporaryDirectory() as t:
        made_up_tree(t)
        r = run(t, "--strict")
        check(r.returncode == 0, "the llama.cpp licences tree fails: " + r.stderr)
        notices, copyright_file = outputs(t)
        for name, _, licence in LLAMA_LICENCES:
            s = stanza(copyright_file, "deps/llama.cpp/licenses/%s" % name)
            check("\nLicense: %s\n" % licence in s, "%s is not filed under %s:\n%s" % (name, licence, s[:300]))
            check("llama.cpp: licenses/%s (%s)" % (name, licence) in notices, "the notices do not name %s as %s" % (name, licence))
        # Debian points to its own copy of the Apache licence rather than repeating it; the notices
        # page gives it whole.
        s = stanza(copyright_file, "deps/llama.cpp/licenses/LICENSE-apache")
        check("/usr/share/common-licenses/Apache-2.0" in s and "TERMS AND CONDITIONS" not in s,
              "the Apache licence is repeated in the copyright file")
        check(notices.count("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION") >= 1,
              "the notices lack the Apache licence's text")

        write(os.path.join(t, "llama/licenses/LICENSE-odd"), "You may use this code if you send a postcard.\n")
        r = run(t)
        check(r.returncode != 0 and "no known licence" in r.stderr and "postcard" in r.stderr,
              "a licence of unknown text is filed anyway: rc %d %s" % (r.returncode, r.stderr))


def test_onnxruntime_notices():
    with tempfile.TemporaryDirectory() as t:
        made_up_tree(t)
        r = run(t, "--strict")
        check(r.returncode == 0, "ONNX Runtime's notices fail: " + r.stderr)
        notices, copyright_file = outputs(t)
        for name, licence, holder in (("protocolbuffers/protobuf", "BSD-3-clause", "2008 Google Inc."),
                                      ("abseil-cpp", "Apache-2.0", "The Abseil Authors"),
                                      ("google/re2", "BSD-3-clause", "2009 The RE2 Authors"),
                                      ("google/flatbuffers", "Apache-2.0", "2014 Google Inc."),
                                      ("onnx (Open Neural Network Exchange)", "Apache-2.0", "Facebook, Inc. and Microsoft Corporation"),
                                      ("Eigen", "MPL-2.0", "the Eigen authors"),
                                      ("pytorch/cpuinfo", "BSD-2-clause", "2010-2012 Marat Dukhan"),
                                      ("dawn", "BSD-3-clause", "2017-2023 The Dawn & Tint Authors")):
            check("ONNX Runtime: %s (%s)" % (name, licence) in notices, "the notices lack ONNX Runtime's %s" % name)
            check("Copyright (c) %s" % holder in notices, "the notices lack %s's copyright" % name)
        s = stanza(copyright_file, "deps/onnxruntime/third-party/abseil-cpp/*")
        check("\nLicense: Apache-2.0\n" in s and "/usr/share/common-licenses/Apache-2.0" in s,
              "abseil's stanza is wrong:\n" + s)
        check("Redistribution and use in source and binary forms" in stanza(copyright_file, "deps/onnxruntime/third-party/google-re2/*"),
              "re2's stanza lacks its licence text")


SOURCE = """#include <nlohmann/json.hpp>
#include <zlib.h>
#include "own.h"
#include "kept.h"
int main() {
  nlohmann::json j = {{"a", own()}};
  return static_cast<int>(j.dump().size()) + static_cast<int>(zlibVersion()[0]) + kept();
}
"""
NINJA = """rule cxx
  command = g++ -std=c++17 -O1 -MD -MF $out.d -I src -I {vendor} -c $in -o $out
  depfile = $out.d
  deps = gcc
rule link
  command = g++ $in -o $out -lz
build main.o: cxx src/main.cpp
build prog: link main.o
build tool.o: cxx src/tool.cpp
build tool: link tool.o
"""
# A second program: the notices name, for each package, only the programs compiled with it.
TOOL_SOURCE = """#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include "own.h"
int main(int argc, char** argv) {
  CLI::App app{"tool"};
  CLI11_PARSE(app, argc, argv);
  return static_cast<int>(nlohmann::json::array({own()}).size());
}
"""


def test_compiled_in_headers():
    if not shutil.which("g++") or not shutil.which("ninja") or not os.path.exists("/usr/include/nlohmann/json.hpp") \
            or not os.path.exists("/usr/include/zlib.h") or not os.path.exists("/usr/include/CLI/CLI.hpp"):
        check(False, "the compiled-in test needs g++, ninja, nlohmann-json3-dev, libcli11-dev and zlib1g-dev (scripts/setup installs them)")
        return
    with tempfile.TemporaryDirectory() as t:
        made_up_tree(t)
        b = os.path.join(t, "prog")
        vendor = os.path.join(t, "elsewhere")  # outside the build tree and the sources
        write(os.path.join(b, "build.ninja"), NINJA.replace("{vendor}", vendor))
        write(os.path.join(b, "src/main.cpp"), SOURCE)
        write(os.path.join(b, "src/tool.cpp"), TOOL_SOURCE)
        write(os.path.join(b, "src/own.h"), "inline int own() { return 1; }\n")
        write(os.path.join(vendor, "kept.h"), "inline int kept() { return 2; }\n")
        r = subprocess.run(["ninja", "-C", b], capture_output=True, text=True)
        if r.returncode != 0:
            check(False, "the small program does not build: " + r.stdout + r.stderr)
            return
        program = ["--build", b, "--target", "prog", "--elf", os.path.join(b, "prog"), "--target", "tool",
                   "--elf", os.path.join(b, "tool"), "--source", os.path.join(b, "src")]

        # The vendored header is ours once its tree is: then only the Debian packages are left.
        r = run(t, "--strict", *program, "--source", vendor)
        check(r.returncode == 0, "a program compiled with a header-only package fails: " + r.stderr)
        notices, copyright_file = outputs(t)
        s = stanza(copyright_file, "compiled-in/nlohmann-json3-dev/*")
        check("\nLicense: Expat\n" in s and "Niels Lohmann" in s, "nlohmann/json is not noticed:\n" + s[:400])
        check("/usr/include/nlohmann/" in s, "the stanza does not say which headers were compiled in:\n" + s[:400])
        # Each package names the programs it is compiled into, and only those.
        for package, into in (("nlohmann-json3-dev", "prog, tool"), ("libcli11-dev", "tool")):
            s = stanza(copyright_file, "compiled-in/%s/*" % package)
            check("compiled into %s from the headers of the Debian package %s " % (into, package) in s,
                  "%s does not say it is compiled into %s alone:\n%s" % (package, into, s[-400:]))
            check("compiled into %s from the headers of the Debian package %s " % (into, package) in notices,
                  "the notices do not say %s is compiled into %s alone" % (package, into))
        check("compiled-in/zlib1g-dev/*" not in copyright_file, "zlib, which the program links, is noticed")
        check("compiled-in/libstdc++" not in copyright_file and "compiled-in/libc6-dev" not in copyright_file,
              "the compiler's and the C library's headers are noticed")

        # A header-only package nobody listed, its notice missing: the build fails naming it.
        empty_docs = os.path.join(t, "docs")
        os.makedirs(empty_docs)
        r = run(t, "--strict", *program, "--source", vendor, "--doc-root", empty_docs)
        check(r.returncode != 0 and "nlohmann-json3-dev" in r.stderr and "zlib1g-dev" not in r.stderr,
              "a compiled-in package without a notice passes: rc %d %s" % (r.returncode, r.stderr))

        # A header that neither a package nor a tree of ours holds: the build fails naming it.
        r = run(t, "--strict", *program)
        check(r.returncode != 0 and "elsewhere/kept.h" in r.stderr,
              "a compiled-in header of no known origin passes: rc %d %s" % (r.returncode, r.stderr))


def test_real_build(build):
    r = subprocess.run(["ninja", "-C", build, "-t", "query", "bin/third-party-licences.txt"], capture_output=True, text=True)
    check(r.returncode == 0, "ninja does not know the notices: " + r.stderr)
    query = r.stdout
    inputs = query.split("outputs:")[0]
    for want in ("panel/node_modules/.package-lock.json", "tests/node/node_modules/.package-lock.json",
                 "tests/node/node_modules/onnxruntime-node/package.json", "deps/libonnxruntime.so.1",
                 "deps/llama.cpp/llama-server", "/whisper-cli", "scripts/make_notices.py",
                 "scripts/notices/onnxruntime-third-party.txt", "bin/reelkit-agent", "/var/lib/dpkg/status"):
        check(want in inputs, "a change of %s does not write the notices again:\n%s" % (want, inputs))
    if os.path.exists(os.path.join(build, "bin", "reelkit_desktop")):
        check("bin/reelkit_desktop" in inputs, "a change of the desktop shell does not write the notices again")
    path = os.path.join(build, "generated", "copyright")
    copyright_file = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    for files, licence in (("compiled-in/nlohmann-json3-dev/*", "Expat"), ("compiled-in/libcli11-dev/*", "BSD-3-clause"),
                           ("compiled-in/libeigen3-dev/*", "MPL-2"), ("compiled-in/libcpp-httplib-dev/*", "Expat"),
                           ("deps/onnxruntime/*", "Expat"), ("deps/onnxruntime/third-party/abseil-cpp/*", "Apache-2.0"),
                           ("deps/llama.cpp/*", "Expat"), ("deps/llama.cpp/vendor/cpp-httplib/*", "Expat"),
                           # single headers compiled into llama-server stating their own licences
                           ("deps/llama.cpp/vendor/stb/stb_image.h", "Expat or Unlicense"),
                           ("deps/llama.cpp/vendor/nlohmann/json.hpp", "Expat"),
                           ("deps/whisper.cpp/*", "Expat")):
        s = stanza(copyright_file, files)
        check(("\nLicense: %s\n" % licence) in s, "the built copyright file lacks %s under %s:\n%s" % (files, licence, s[:300]))
    check("no licence text was found" not in copyright_file, "the built copyright file has a component without its text")
    # The command line, ONNX and protobuf headers are the agent's alone.
    for package in ("libcli11-dev", "libonnx-dev", "libprotobuf-dev"):
        s = stanza(copyright_file, "compiled-in/%s/*" % package)
        if s:
            check("compiled into reelkit-agent from " in s, "%s names other programs than the agent:\n%s" % (package, s[-300:]))


def main():
    test_bundled_components()
    test_llama_licences_by_their_text()
    test_onnxruntime_notices()
    test_compiled_in_headers()
    if len(sys.argv) > 1:
        test_real_build(sys.argv[1])
    for f in failures:
        print("FAILED:", f)
    print("%d passed, %d failed" % (passed, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
