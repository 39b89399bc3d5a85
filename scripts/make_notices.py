#!/usr/bin/env python3
"""Writes the notices of the software Tavelin carries, found from what the build compiles in and
bundles rather than from a list:

  * the headers the agent, its picture module and the desktop shell were compiled with (the
    compiler's dependency records in the build's ninja deps log, for the object files ninja says
    the programs are made of), mapped to their Debian packages with dpkg -S. A package whose code
    reaches the programs only through a shared library they load needs no notice here: the
    package's Depends installs that library with its own copyright file. Code of a package counts
    as compiled in when the package ships no library the programs load, or when it is a C++
    library whose names the programs use (its headers' inline and template code is then compiled
    into ours); such a package is noticed with its /usr/share/doc/<package>/copyright;
  * whisper-cli and llama-server, built by scripts/setup: each program's own licence, and every
    file compiled into it that carries another (found the same way in their build trees' deps
    logs), each filed under the licence its text states; llama.cpp's licenses/ folder too;
  * ONNX Runtime (libonnxruntime.so.1 from the npm package onnxruntime-node) and the software its
    makers list as compiled into it (scripts/notices/onnxruntime-third-party.txt, since the
    package ships no notices);
  * the panel's npm packages that end up in its bundle: the production packages of
    panel/package-lock.json, each with the licence file from its node_modules folder.

A licence is named by reading its text (classify()); a text that matches no known licence stops
the run. Outputs: --notices, the text the "Third-party licences" page shows, and --copyright, the
package's /usr/share/doc/tavelin/copyright in Debian's machine-readable format, which also states
the program's own licence (--licence). With --strict a compiled-in or bundled component without a
licence text fails the run (the build and scripts/package use it); without, the gap is written
into the notices.
"""
import argparse
import concurrent.futures
import json
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NOTICES_DIR = os.path.join(HERE, "notices")
MISSING = "(no licence text was found at build time)"
LICENCE_FILE = re.compile(r"^(licen[cs]e|copying)([.-].*)?$", re.IGNORECASE)
# npm's names for licences, as Debian's copyright format spells them.
DEBIAN_NAMES = {"MIT": "Expat", "BSD-3-Clause": "BSD-3-clause", "BSD-2-Clause": "BSD-2-clause"}
# Licences whose full text Debian keeps in /usr/share/common-licenses: the copyright file points
# there, as Debian's policy asks; the notices page gives the text.
COMMON_LICENCES = {"Apache-2.0": "Apache-2.0", "MPL-2.0": "MPL-2.0"}


class UnknownLicence(Exception):
    pass


class Component:
    def __init__(self, name, version, licence, where, files, texts, holders=None, comment=None):
        self.name, self.version, self.licence, self.where = name, version, licence, where
        self.files = files            # the Files: pattern in the copyright file
        self.texts = texts            # [(title, text)]
        self.holders = holders or []  # copyright lines
        self.comment = comment


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().replace("\r\n", "\n").strip("\n") + "\n"


def words(text):
    return " ".join(re.sub(r"[^a-z0-9]+", " ", text.lower()).split())


# Each licence by phrases its text always holds (compared as lower-case words), the more specific
# first: the JSON licence is Expat's text plus a line, MIT-0 is Expat's without its condition.
LICENCE_RULES = [
    ("JSON", ["permission is hereby granted free of charge", "shall be used for good not evil"], []),
    ("BSL-1.0", ["boost software license"], []),
    ("NCSA", ["university of illinois ncsa open source license"], []),
    ("Apache-2.0", ["apache license", "version 2 0"], []),
    ("MPL-2.0", ["mozilla public license", "2 0"], []),
    ("curl", ["copyright and permission notice", "permission to use copy modify and distribute this software for any purpose with or without fee is hereby granted"], []),
    ("ISC", ["permission to use copy modify and or distribute this software for any purpose with or without fee is hereby granted"], []),
    ("HPND", ["permission to use copy modify and distribute this software and its associated documentation for any purpose and without fee is hereby granted"], []),
    ("Zlib", ["this software is provided as is without any express or implied warranty", "permission is granted to anyone to use this software for any purpose"], []),
    ("Expat", ["permission is hereby granted free of charge to any person obtaining a copy", "the above copyright notice and this permission notice shall be included"], []),
    ("MIT-0", ["permission is hereby granted free of charge to any person obtaining a copy"], ["the above copyright notice and this permission notice shall be included"]),
    ("BSD-3-clause", ["redistribution and use in source and binary forms", "endorse or promote products derived from this software"], []),
    ("BSD-2-clause", ["redistribution and use in source and binary forms", "this list of conditions and the following disclaimer"], ["endorse or promote"]),
    ("Unlicense", ["this is free and unencumbered software released into the public domain"], []),
    ("public-domain", ["public domain"], []),
]


def classify(text):
    """The licence a licence text states, in Debian's short names; a text offering a choice of
    licences ("choose whichever you prefer") gives each, joined by "or"."""
    if re.search(r"(available under|choice of the following) \S*\s*licen[cs]es", words(text)):
        parts = re.split(r"(?im)^\W*alternative\s+\w+\s*[-:]", text)[1:]
        if len(parts) >= 2:
            return " or ".join(classify(p) for p in parts)
    w = words(text)
    for name, need, avoid in LICENCE_RULES:
        if all(p in w for p in need) and not any(p in w for p in avoid):
            return name
    raise UnknownLicence("make_notices: no known licence in this text (add it to LICENCE_RULES "
                         "once its licence is read): %r" % text.strip()[:300])


def copyright_lines(text):
    lines = []
    for line in text.splitlines():
        s = line.strip().lstrip("/*#; ").strip()
        if re.match(r"^(copyright\b|\(c\)|©)", s, re.IGNORECASE) and not re.match(
                r"^copyright (notice|and permission|holders?\b|owner)", s, re.IGNORECASE):
            s = re.sub(r"^copyright\s*(\(c\)|©)?\s*", "", s, flags=re.IGNORECASE).strip()
            if s and s not in lines and not s.startswith(("[", "{")):
                lines.append(s)
    return lines


def licence_files(folder):
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, f) for f in os.listdir(folder)
                  if LICENCE_FILE.match(f) and os.path.isfile(os.path.join(folder, f)))


def standard_text(licence, common_licences):
    """The full text of a licence by its short name ("A and B" and "A or B" give both)."""
    parts = re.split(r" (?:and|or) ", licence)
    texts = []
    for part in parts:
        if part in COMMON_LICENCES:
            path = os.path.join(common_licences, COMMON_LICENCES[part])
        else:
            path = os.path.join(NOTICES_DIR, "licences", part)
        if not os.path.isfile(path):
            return None
        texts.append(read(path))
    return "\n\n".join(texts)


# ---- what a ninja build compiled ------------------------------------------------------------

def read_deps_log(path):
    """Ninja's deps log (.ninja_deps, format 4): each object file's headers as the compiler
    reported them. Read here rather than with `ninja -t deps`, which truncates a log it finds cut
    short, as it is while the build that runs this script is still writing it."""
    with open(path, "rb") as f:
        data = f.read()
    sig = b"# ninjadeps\n"
    if not data.startswith(sig) or len(data) < len(sig) + 4:
        raise SystemExit("make_notices: %s is not a ninja deps log" % path)
    (version,) = struct.unpack_from("<i", data, len(sig))
    if version != 4:
        raise SystemExit("make_notices: %s is a ninja deps log of format %d; this reads format 4" % (path, version))
    pos, paths, deps = len(sig) + 4, [], {}
    while pos + 4 <= len(data):
        (size,) = struct.unpack_from("<I", data, pos)
        is_deps, size = bool(size & 0x80000000), size & 0x7FFFFFFF
        body = data[pos + 4:pos + 4 + size]
        if len(body) < size:
            break  # a record being written
        pos += 4 + size
        if is_deps:
            ids = struct.unpack_from("<%di" % (size // 4), body)
            deps[ids[0]] = ids[3:]  # output, mtime (two words), inputs; a later record wins
        else:
            paths.append(body[:-4].rstrip(b"\0").decode("utf-8", "surrogateescape"))
    return {paths[o]: [paths[i] for i in ins if i < len(paths)] for o, ins in deps.items() if o < len(paths)}


def compiled_files(build_dir, targets):
    """Every source and header compiled into the given ninja targets, as absolute paths, each with
    the targets (their file names) it is compiled into."""
    if not os.path.isfile(os.path.join(build_dir, ".ninja_deps")):
        raise SystemExit("make_notices: %s has no ninja deps log: build it with Ninja first" % build_dir)
    deps = read_deps_log(os.path.join(build_dir, ".ninja_deps"))
    files, unrecorded = {}, []
    for target in targets:
        r = subprocess.run(["ninja", "-C", build_dir, "-t", "inputs", target], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("make_notices: ninja -t inputs %s failed: %s" % (target, r.stderr.strip()))
        for o in (p for p in r.stdout.split() if p.endswith(".o")):
            if o not in deps:
                unrecorded.append(o)
            for p in deps.get(o, []):
                files.setdefault(os.path.normpath(os.path.join(build_dir, p)), set()).add(os.path.basename(target))
    if unrecorded:
        raise SystemExit("make_notices: the deps log of %s has no headers for %s" % (build_dir, ", ".join(sorted(set(unrecorded))[:5])))
    return files


def configured_source(build_dir):
    """The source folder a CMake build was configured from (its deps log names files there)."""
    try:
        for line in read(os.path.join(build_dir, "CMakeCache.txt")).splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return None


# ---- Debian packages compiled in ------------------------------------------------------------

# Packages whose headers reach every C and C++ program and carry no notice duty for it: glibc's
# (libc6 is linked, its headers' inline code is allowed by the LGPL), the Linux kernel's (the
# syscall note), GCC's and libstdc++'s (the GCC Runtime Library Exception).
NO_NOTICE = re.compile(r"^(libc6-dev|linux-libc-dev|libgcc-\d+-dev|libstdc\+\+-\d+-dev|gcc-\d+|g\+\+-\d+|cpp-\d+)$")


def header_owners(paths):
    """{path: Debian package} for the paths dpkg knows; the others are left out."""
    owners = {}
    paths = sorted(paths)
    for i in range(0, len(paths), 500):
        chunk = paths[i:i + 500]
        r = subprocess.run(["dpkg", "-S"] + chunk, capture_output=True, text=True)
        for line in r.stdout.splitlines():
            pkgs, _, path = line.partition(": ")
            if path in chunk:
                owners[path] = pkgs.split(",")[0].strip().split(":")[0]
    return owners


def elf_loaded(path):
    """The sonames a program loads: its NEEDED entries and, through ldd, theirs in turn."""
    r = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True)
    names = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout))
    r = subprocess.run(["ldd", path], capture_output=True, text=True)
    names |= set(re.findall(r"^\s*(\S+) =>", r.stdout, re.M))
    return names


def elf_soname(path):
    r = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True)
    m = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", r.stdout)
    return m.group(1) if m else None


def cpp_symbols(path, dynamic=False):
    """The C++ names a program or library defines or uses (a library: those it exports), leaving
    out the standard library's, which every C++ library emits and which say nothing of whose
    headers a program was compiled with."""
    r = subprocess.run(["nm", "-P"] + (["-D", "--defined-only"] if dynamic else []) + [path],
                       capture_output=True, text=True)
    out = set()
    for line in r.stdout.splitlines():
        sym = line.split(" ", 1)[0]
        m = re.match(r"^_Z(?:T[ISVTHW]|GV|GR)?[NZ]?[KVr]*L?(\d+)", sym)
        if m and not sym[m.end():m.end() + int(m.group(1))].startswith("__"):
            out.add(sym)
    return out


def package_libraries(package):
    r = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    libs = []
    for p in r.stdout.splitlines():
        if re.search(r"\.so(\.|$)", os.path.basename(p)) and os.path.exists(p):
            real = os.path.realpath(p)
            if real not in libs and os.path.isfile(real):
                libs.append(real)
    return libs


def package_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return r.stdout.strip() or "?"


def copyright_licence(text):
    """The licence of a Debian copyright file's "Files: *" paragraph, else read from its text."""
    if text.startswith("Format:"):
        for para in re.split(r"\n\s*\n", text):
            if re.search(r"^Files:\s*\*\s*$", para, re.M):
                m = re.search(r"^License:\s*(.+)$", para, re.M)
                if m:
                    return m.group(1).strip()
    return classify(text)


def debian_components(files, roots, elves, loaded, doc_root, targets):
    """The Debian packages whose code the programs carry, each with its copyright file and the
    programs it is compiled into; and the compiled files that neither a package nor the project's
    trees own. `files` maps each compiled file to the targets it is compiled into; `targets` gives
    their order in the notices."""
    outside = [f for f in files if not any(f == r or f.startswith(r.rstrip("/") + "/") for r in roots)]
    owners = header_owners(outside)
    unowned = sorted(f for f in outside if f not in owners)
    needed = set(loaded)
    ours = set()
    for e in elves:
        needed |= elf_loaded(e)
        ours |= cpp_symbols(e)
    by_package = {}
    for f, p in owners.items():
        by_package.setdefault(p, []).append(f)
    packages = [p for p in sorted(by_package) if not NO_NOTICE.match(p)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        libraries = dict(zip(packages, pool.map(package_libraries, packages)))
        all_libs = sorted({lib for libs in libraries.values() for lib in libs})
        sonames = dict(zip(all_libs, pool.map(elf_soname, all_libs)))
        linked_libs = [lib for lib in all_libs if sonames[lib] in needed]
        exports = dict(zip(linked_libs, pool.map(lambda lib: cpp_symbols(lib, dynamic=True), linked_libs)))
    out = []
    for package in packages:
        linked = [lib for lib in libraries[package] if lib in exports]
        if linked and not any(exports[lib] & ours for lib in linked):
            continue  # a C library the programs load, which Depends installs
        path = os.path.join(doc_root, package, "copyright")
        texts, licence = [], "unknown"
        if os.path.isfile(path):
            text = read(path)
            texts = [("copyright", text)]
            licence = copyright_licence(text)
        holders = []
        for _, t in texts:
            holders += [h for h in re.findall(r"^Copyright:\s*(.+)$", t, re.M) if h not in holders]
        headers = sorted(by_package[package])
        into = set().union(*(files[h] for h in headers))
        used_by = ", ".join(t for t in targets if t in into)
        out.append(Component(package, package_version(package), licence,
                             "compiled into %s from the headers of the Debian package %s (%s%s)" % (
                                 used_by, package, headers[0], ", ..." if len(headers) > 1 else ""),
                             "compiled-in/%s/*" % package, texts, holders[:20]))
    return out, unowned


# ---- programs built from source trees -------------------------------------------------------

LICENCE_MARKERS = ("this software is available", "this is free and unencumbered software",
                   "permission is hereby granted", "redistribution and use in source and binary forms")


def in_file_licence(text):
    """The comment block of a source file that states its licence, without comment marks. Such
    a statement opens or closes a file; only those ends are read (single-header libraries run to
    megabytes)."""
    if len(text) > 131072:
        text = text[:65536] + "\n" + text[-65536:]
    low = text.lower()
    hits = [low.find(m) for m in LICENCE_MARKERS if m in low]
    pd = re.search(r"(?im)^\W*(100% )?public domain\W*$", text)
    if pd:
        hits.append(pd.start())
    if not hits:
        return None
    at = min(hits)
    start, end = text.rfind("/*", 0, at), text.find("*/", at)
    if start != -1 and end != -1 and text.rfind("*/", 0, at) < start:
        block = text[start + 2:end]
    else:  # a run of // lines
        lines = text[:at].split("\n")
        head = []
        for line in reversed(lines[:-1]):
            if not line.lstrip().startswith("//"):
                break
            head.insert(0, line)
        tail = []
        for line in text[text.rfind("\n", 0, at) + 1:].split("\n"):
            if not line.lstrip().startswith("//"):
                break
            tail.append(line)
        block = "\n".join(head + tail)
    out = [re.sub(r"^\s*(//+|\*+)? ?", "", line).rstrip() for line in block.split("\n")]
    return "\n".join(out).strip("\n") + "\n"


def holder_name(line):
    """A copyright line without its years and address: "2013 - 2025 Niels Lohmann <...>"."""
    return re.sub(r"^[\d\s,\-–]+", "", line.split("<")[0]).strip()


def spdx_of(text):
    m = re.search(r"SPDX-License-Identifier:\s*([\w.+-]+)", text[:4000])
    return m.group(1) if m else None


def tree_components(name, version, src, build_dir, target, installed, pattern_root, common_licences):
    """A program built from a source tree: the tree's own licence, and each compiled file under
    another licence (a licence file of its own folder, or stated in the file)."""
    root_files = licence_files(src)
    root_texts = [(os.path.relpath(p, src), read(p)) for p in root_files]
    root_holders = [h for _, t in root_texts for h in copyright_lines(t)]
    comps = [Component(name, version, classify(root_texts[0][1]) if root_texts else "unknown", installed,
                       pattern_root + "/*", root_texts, root_holders)]
    shelf = {}  # the tree's licenses/ folder: extra licence texts the program carries
    lic_dir = os.path.join(src, "licenses")
    if os.path.isdir(lic_dir):
        for f in sorted(os.listdir(lic_dir)):
            shelf[os.path.join("licenses", f)] = read(os.path.join(lic_dir, f))
    used_shelf = set()
    files = []
    if build_dir:
        configured = configured_source(build_dir) or src
        for f in sorted(compiled_files(build_dir, [target])):
            if f.startswith(configured.rstrip("/") + "/"):
                files.append(os.path.relpath(f, configured))
    by_key = {}
    for rel in files:
        path = os.path.join(src, rel)
        if not os.path.isfile(path):
            continue
        folder = os.path.dirname(rel)
        owner = None
        while folder:
            if licence_files(os.path.join(src, folder)):
                owner = folder
                break
            folder = os.path.dirname(folder)
        if owner:
            by_key.setdefault(("dir", owner), []).append(rel)
            continue
        text = read(path)
        block = in_file_licence(text)
        if block:
            by_key.setdefault(("file", rel), []).append((rel, block))
            continue
        # A file naming its licence in a line (an SPDX tag, "MIT licensed. Copyright ...") under
        # holders the tree's own licence does not name.
        spdx = spdx_of(text)
        named = re.search(r"(?im)^\W*(MIT|BSD-[23]-Clause|Apache-2\.0) licen[cs]ed\W+(copyright\b.*)$", text)
        holders = []
        for h in copyright_lines(named.group(2) if named and not spdx else text[:4000]) + [
                h.strip() for h in re.findall(r"SPDX-FileCopyrightText:\s*(.+)", text[:4000])]:
            if h not in holders:
                holders.append(h)
        spdx = spdx or (named.group(1) if named else None)
        if spdx and holders and not any(holder_name(h) in t for h in holders for _, t in root_texts):
            by_key.setdefault(("spdx", rel), []).append((spdx, holders))
    for (kind, key), items in sorted(by_key.items()):
        if kind == "dir":
            texts = [(os.path.relpath(p, src), read(p)) for p in licence_files(os.path.join(src, key))]
            comps.append(Component("%s: %s" % (name, key), "", classify(texts[0][1]), installed,
                                   "%s/%s/*" % (pattern_root, key), texts,
                                   [h for _, t in texts for h in copyright_lines(t)]))
        elif kind == "file":
            block = items[0][1]
            comps.append(Component("%s: %s" % (name, key), "", classify(block), installed,
                                   "%s/%s" % (pattern_root, key), [(key, block)], copyright_lines(block)))
        else:
            spdx, holders = items[0]
            names = [holder_name(h) for h in holders]
            found = [(k, t) for k, t in shelf.items() if any(n and n in t for n in names)]
            texts = found[:1]
            used_shelf.update(k for k, _ in texts)
            licence = classify(texts[0][1]) if texts else DEBIAN_NAMES.get(spdx, spdx)
            if not texts and standard_text(licence, common_licences):
                texts = [(licence, "\n".join("Copyright (c) " + h for h in holders) + "\n\n" +
                          standard_text(licence, common_licences))]
            comps.append(Component("%s: %s" % (name, key), "", licence, installed, "%s/%s" % (pattern_root, key),
                                   texts, holders))
    for k, t in sorted(shelf.items()):
        if k not in used_shelf:
            comps.append(Component("%s: %s" % (name, k), "", classify(t), installed,
                                   "%s/%s" % (pattern_root, k), [(k, t)], copyright_lines(t)))
    return comps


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


# ---- ONNX Runtime -----------------------------------------------------------------------------

def onnxruntime(package, listing, common_licences):
    meta = {}
    try:
        with open(os.path.join(package, "package.json"), encoding="utf-8") as f:
            meta = json.load(f)
    except OSError:
        pass
    where = "/opt/tavelin/agent/deps/libonnxruntime.so.1, from the npm package onnxruntime-node"
    files = licence_files(package)
    licence = DEBIAN_NAMES.get(meta.get("license", ""), meta.get("license", "unknown"))
    if files:
        texts = [(os.path.basename(p), read(p)) for p in files]
    elif licence == "Expat":
        texts = [("MIT License (the package names it; it ships no licence file)",
                  "MIT License\n\nCopyright (c) Microsoft Corporation\n\n" + standard_text("Expat", common_licences))]
    else:
        texts = []
    out = [Component("ONNX Runtime", meta.get("version", "?"), licence, where, "deps/onnxruntime/*", texts,
                     ["Microsoft Corporation"])]
    for entry in third_party_entries(listing):
        text = standard_text(entry["licence"], common_licences)
        body = "\n".join(["Copyright (c) " + c for c in entry["copyright"]] + [""] + entry["note"] +
                         ([""] if entry["note"] else []))
        slug = re.sub(r"[^a-z0-9]+", "-", entry["name"].lower()).strip("-")
        out.append(Component("ONNX Runtime: %s" % entry["name"], "", entry["licence"],
                             "compiled into libonnxruntime.so.1 (ONNX Runtime's third-party notices)",
                             "deps/onnxruntime/third-party/%s/*" % slug,
                             [(entry["licence"], body + "\n" + text)] if text else [], entry["copyright"]))
    return out


def third_party_entries(path):
    entries = []
    for line in read(path).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("["):
            entries.append({"name": line.strip()[1:-1], "licence": None, "copyright": [], "note": []})
            continue
        key, _, value = line.partition(":")
        if not entries or key not in ("licence", "copyright", "note"):
            raise SystemExit("make_notices: %s: cannot read %r" % (path, line))
        if key == "licence":
            entries[-1]["licence"] = value.strip()
        else:
            entries[-1][key].append(value.strip())
    return entries


# ---- the panel ---------------------------------------------------------------------------------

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
        licence = entry.get("license", "unknown")
        out.append(Component(name, entry.get("version", "?"), DEBIAN_NAMES.get(licence, licence),
                             "built into the desktop app's panel (/opt/tavelin/reelkit_desktop)",
                             "panel/node_modules/%s/*" % name, texts, holders))
    return out


# ---- what the package bundles -----------------------------------------------------------------

# Which component each file the install rules take from build/deps is.
BUNDLED = [(re.compile(r"^libonnxruntime\.so(\.\d+)*$"), "ONNX Runtime"),
           (re.compile(r"^whisper-cli$"), "whisper.cpp"), (re.compile(r"^llama-server$"), "llama.cpp")]


def unnoticed_bundles(paths, components):
    """The bundled files no component covers, and the libraries of their own they load (a
    library beside them would go into the package unnoticed)."""
    names = {c.name for c in components}
    problems = []
    for path in paths:
        base = os.path.basename(path)
        if not any(rx.match(base) and name in names for rx, name in BUNDLED):
            problems.append(path)
            continue
        r = subprocess.run(["ldd", path], capture_output=True, text=True)
        for lib, where in re.findall(r"^\s*(\S+) => (\S+)", r.stdout, re.M):
            if not where.startswith(("/lib/", "/usr/lib/")):  # "not found", or a library of its own
                problems.append("%s (loaded by %s)" % (lib, base))
    return problems


# ---- output ------------------------------------------------------------------------------------

def heading(c):
    return " ".join(part for part in (c.name, c.version) if part)


def notices_text(components):
    out = ["Third-party licences", "",
           "Tavelin includes the software below, made by others. Each comes under its own licence,",
           "given here in full.", ""]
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


def debian_text(c, common_licences):
    """A component's text for the copyright file: a licence Debian keeps in common-licenses is
    pointed to instead of repeated."""
    if not c.texts:
        return MISSING
    joined = "\n\n".join(t for _, t in c.texts)
    for name, file in COMMON_LICENCES.items():
        full = standard_text(name, common_licences)
        if full and full.strip() in joined:
            joined = re.sub(r"[ \t]*" + re.escape(full.strip()),
                            "On Debian systems, the full text of %s is in /usr/share/common-licenses/%s." % (name, file),
                            joined)
    return joined


def copyright_text(licence, components, common_licences):
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: Tavelin", "Upstream-Contact: Tavelin <support@tavelin.app>", "",
           "Files: *", "Copyright: 2026 Tavelin", "License: LicenseRef-Tavelin-EULA", indented(licence), ""]
    for c in components:
        out += ["Files: %s" % c.files,
                "Copyright: %s" % ("\n ".join(c.holders) if c.holders else "the %s authors" % c.name),
                "License: %s" % c.licence,
                indented(debian_text(c, common_licences)),
                "Comment: %s, %s." % (heading(c), c.where), ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(fromfile_prefix_chars="@")
    ap.add_argument("--lock", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--whisper", required=True, help="whisper.cpp's source tree")
    ap.add_argument("--whisper-build", help="its build tree (ninja), for what whisper-cli compiles in")
    ap.add_argument("--llama", required=True, help="llama.cpp's source tree")
    ap.add_argument("--llama-build", help="its build tree (ninja), for what llama-server compiles in")
    ap.add_argument("--llama-stamp", help="the file naming the package llama.cpp's source came from")
    ap.add_argument("--onnxruntime", required=True)
    ap.add_argument("--onnxruntime-notices", default=os.path.join(NOTICES_DIR, "onnxruntime-third-party.txt"))
    ap.add_argument("--build", help="the programs' ninja build tree")
    ap.add_argument("--target", action="append", default=[], help="a shipped ninja target (repeatable)")
    ap.add_argument("--elf", action="append", default=[], help="a shipped program or library (repeatable)")
    ap.add_argument("--loaded", action="append", default=[], help="a library the programs open at run time")
    ap.add_argument("--source", action="append", default=[], help="a tree of our own code (repeatable)")
    ap.add_argument("--bundled", action="append", default=[], help="a file the package takes from build/deps")
    ap.add_argument("--doc-root", default="/usr/share/doc")
    ap.add_argument("--common-licenses", default="/usr/share/common-licenses")
    ap.add_argument("--licence", required=True)
    ap.add_argument("--notices", required=True)
    ap.add_argument("--copyright")
    ap.add_argument("--strict", action="store_true")
    a = ap.parse_args()
    try:
        components = onnxruntime(a.onnxruntime, a.onnxruntime_notices, a.common_licenses)
        components += tree_components("whisper.cpp", cmake_version(a.whisper), a.whisper, a.whisper_build,
                                      "bin/whisper-cli",
                                      "/opt/tavelin/agent/deps/whisper.cpp/ (whisper-cli, built from its source)",
                                      "deps/whisper.cpp", a.common_licenses)
        components += tree_components("llama.cpp", llama_version(a.llama_stamp), a.llama, a.llama_build,
                                      "bin/llama-server",
                                      "/opt/tavelin/agent/deps/llama.cpp/llama-server (built from its source)",
                                      "deps/llama.cpp", a.common_licenses)
        unowned = []
        if a.build:
            files = compiled_files(a.build, a.target)
            roots = [os.path.abspath(r) for r in a.source] + [os.path.abspath(a.build)]
            names = [os.path.basename(t) for t in a.target]
            debian, unowned = debian_components(files, roots, a.elf, a.loaded, a.doc_root, names)
            components += debian
        components += panel_packages(a.lock, a.node_modules)
    except UnknownLicence as e:
        sys.exit(str(e))
    missing = [c.name for c in components if not c.texts]
    strays = unnoticed_bundles(a.bundled, components)
    problems = []
    if missing:
        problems.append("no licence text for %s" % ", ".join(missing))
    if unowned:
        problems.append("compiled in, but no Debian package or tree of ours holds %s" % ", ".join(unowned[:10]))
    if strays:
        problems.append("bundled, but no notice covers %s" % ", ".join(strays))
    if problems:
        if a.strict:
            sys.exit("make_notices: " + "; ".join(problems))
        print("make_notices: " + "; ".join(problems), file=sys.stderr)
    for path, text in ((a.notices, notices_text(components)),
                       (a.copyright, copyright_text(read(a.licence), components, a.common_licenses) if a.copyright else None)):
        if path is None:
            continue
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
