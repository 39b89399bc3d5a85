#!/usr/bin/env python3
"""Whether the package's Depends alone bring the GStreamer plug-ins the web view loads to play a
preview. The machine that builds the package has more installed than a user's computer (the
WebKit development package and its recommendations), so a preview that plays here proves
nothing by itself: this reads the plug-in files mapped into the shell's processes while the
preview plays, finds the Debian package of each (dpkg -S) and checks that every such package is
among the package's Depends or what they depend on in turn (apt-cache depends --recurse,
Recommends and Suggests left out, as apt-get install --no-install-recommends does).

Usage: preview_packages.py DEPENDS_FILE PID   (PID: the shell; its descendants are read too)
Prints one line per plug-in and its package; exits 1 with a sentence naming each missing
package, 2 when no plug-in was loaded at all, 3 when apt-cache cannot answer.
"""
import os
import re
import subprocess
import sys

PLUGIN = re.compile(r"(/\S*/gstreamer-1\.0/libgst[^/\s]*\.so)$")


def plugin_files(maps_texts):
    """The GStreamer plug-in files named in the texts of /proc/PID/maps files."""
    found = set()
    for text in maps_texts:
        for line in text.splitlines():
            m = PLUGIN.search(line.strip())
            if m:
                found.add(m.group(1))
    return sorted(found)


def depends_roots(field):
    """The package names of a Depends field: the first choice of each group, as apt picks it."""
    names = []
    for group in field.split(","):
        first = group.split("|")[0].strip()
        name = re.split(r"[\s(:]", first, maxsplit=1)[0]
        if name:
            names.append(name)
    return names


def closure_from(apt_cache_text):
    """Every package apt-cache depends --recurse lists as an entry (the unindented lines)."""
    out = set()
    for line in apt_cache_text.splitlines():
        if not line or line[0].isspace():
            continue
        out.add(line.strip().strip("<>").split(":")[0])
    return out


def owners_from(dpkg_text):
    """{path: package} from the lines dpkg -S prints ("pkg:arch: /path", "a, b: /path")."""
    out = {}
    for line in dpkg_text.splitlines():
        if ": " not in line or line.startswith("dpkg-query:"):
            continue
        packages, path = line.split(": ", 1)
        out[path.strip()] = [p.strip().split(":")[0] for p in packages.split(",")]
    return out


def missing_sentence(missing):
    """The sentence check_package fails with: each package, the plug-ins it holds."""
    parts = ["%s (for %s)" % (pkg, ", ".join(os.path.basename(f) for f in files)) for pkg, files in sorted(missing.items())]
    noun = "package is" if len(parts) == 1 else "packages are"
    return ("the preview needs GStreamer plug-ins whose %s not brought by the package's Depends: %s"
            % (noun, "; ".join(parts)))


def missing_packages(plugins, owners, closure):
    """{package: [plug-in files]} for the plug-ins no package of the closure holds."""
    missing = {}
    for path in plugins:
        packages = owners.get(path, [])
        if not any(p in closure for p in packages):
            key = " or ".join(packages) if packages else "no package (%s)" % path
            missing.setdefault(key, []).append(path)
    return missing


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def main(argv):
    depends_file, pid = argv[1], int(argv[2])
    maps = []
    for p in descendants(pid):
        try:
            with open("/proc/%d/maps" % p) as f:
                maps.append(f.read())
        except OSError:
            pass
    plugins = plugin_files(maps)
    if not plugins:
        print("preview_packages: no GStreamer plug-in is loaded in process %d or its children" % pid)
        return 2
    dpkg = subprocess.run(["dpkg", "-S"] + plugins, capture_output=True, text=True)
    owners = owners_from(dpkg.stdout)
    roots = depends_roots(open(depends_file).read())
    apt = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                          "--no-breaks", "--no-replaces", "--no-enhances"] + roots,
                         capture_output=True, text=True)
    if apt.returncode != 0:
        print("preview_packages: apt-cache depends failed: " + apt.stderr.strip(), file=sys.stderr)
        return 3
    closure = closure_from(apt.stdout) | set(roots)
    for path in plugins:
        print("%s %s" % (path, ",".join(owners.get(path, ["?"]))))
    missing = missing_packages(plugins, owners, closure)
    if missing:
        print(missing_sentence(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
