#!/usr/bin/env python3
"""The reading of check_package's preview check (preview_packages.py): plug-in files out of
/proc/PID/maps, the packages of dpkg -S and apt-cache depends, and the sentence naming a package
the Depends do not bring."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import preview_packages as pp  # noqa: E402

LIB = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/"

MAPS = f"""\
7f1c2a000000-7f1c2a010000 r--p 00000000 08:01 1234 {LIB}libgstlibav.so
7f1c2a010000-7f1c2a050000 r-xp 00010000 08:01 1234 {LIB}libgstlibav.so
7f1c2b000000-7f1c2b020000 r-xp 00000000 08:01 99 {LIB}libgstopengl.so
7f1c2c000000-7f1c2c020000 r-xp 00000000 08:01 98 /usr/lib/x86_64-linux-gnu/libgstreamer-1.0.so.0.2200.0
7f1c2d000000-7f1c2d001000 rw-p 00000000 00:00 0
7f1c2e000000-7f1c2e001000 r--p 00000000 08:01 97 {LIB}libgstplayback.so (deleted)
"""

DPKG = f"""\
gstreamer1.0-libav:amd64: {LIB}libgstlibav.so
gstreamer1.0-gl:amd64: {LIB}libgstopengl.so
gstreamer1.0-plugins-base:amd64: {LIB}libgstplayback.so
dpkg-query: no path found matching pattern /nowhere/gstreamer-1.0/libgstlost.so
"""

APT = """\
tavelin-deps
gstreamer1.0-libav
  Depends: libavcodec59
    libavcodec-extra59
  Depends: libgstreamer1.0-0
libavcodec59
  Depends: libc6
libgstreamer1.0-0
  Depends: libc6
<libc6:i386>
libwebkit2gtk-4.1-0
  Depends: gstreamer1.0-plugins-base
gstreamer1.0-plugins-base
"""


class PreviewPackages(unittest.TestCase):
    def test_plugin_files_are_the_mapped_plugins_only(self):
        self.assertEqual(pp.plugin_files([MAPS, f"1-2 r-xp 0 0:0 1 {LIB}libgstlibav.so\n"]),
                         [LIB + "libgstlibav.so", LIB + "libgstopengl.so"])

    def test_depends_roots_take_the_first_choice_of_each_group(self):
        cases = [
            ("ffmpeg, libc6 (>= 2.34), libwebkit2gtk-4.1-0", ["ffmpeg", "libc6", "libwebkit2gtk-4.1-0"]),
            ("pkexec | policykit-1, gstreamer1.0-libav:any", ["pkexec", "gstreamer1.0-libav"]),
            ("", []),
        ]
        for field, want in cases:
            with self.subTest(field=field):
                self.assertEqual(pp.depends_roots(field), want)

    def test_the_closure_is_every_listed_entry(self):
        self.assertEqual(pp.closure_from(APT), {"tavelin-deps", "gstreamer1.0-libav", "libavcodec59", "libgstreamer1.0-0",
                                                "libc6", "libwebkit2gtk-4.1-0", "gstreamer1.0-plugins-base"})

    def test_owners_strip_the_architecture(self):
        owners = pp.owners_from(DPKG + f"a:amd64, b: {LIB}libgstshared.so\n")
        self.assertEqual(owners[LIB + "libgstlibav.so"], ["gstreamer1.0-libav"])
        self.assertEqual(owners[LIB + "libgstshared.so"], ["a", "b"])
        self.assertEqual(len(owners), 4)

    def test_a_plugin_whose_package_the_depends_do_not_bring_is_named(self):
        closure = pp.closure_from(APT)
        owners = pp.owners_from(DPKG)
        cases = [
            ("all brought", [LIB + "libgstlibav.so", LIB + "libgstplayback.so"], {}),
            ("the GL plug-in", [LIB + "libgstlibav.so", LIB + "libgstopengl.so"], {"gstreamer1.0-gl": [LIB + "libgstopengl.so"]}),
            ("a file no package holds", ["/opt/x/gstreamer-1.0/libgstx.so"],
             {"no package (/opt/x/gstreamer-1.0/libgstx.so)": ["/opt/x/gstreamer-1.0/libgstx.so"]}),
        ]
        for name, plugins, want in cases:
            with self.subTest(name):
                self.assertEqual(pp.missing_packages(plugins, owners, closure), want)

    def test_the_sentence(self):
        self.assertEqual(
            pp.missing_sentence({"gstreamer1.0-gl": [LIB + "libgstopengl.so"]}),
            "the preview needs GStreamer plug-ins whose package is not brought by the package's Depends: "
            "gstreamer1.0-gl (for libgstopengl.so)")
        self.assertEqual(
            pp.missing_sentence({"b": [LIB + "libgstb.so"], "a": [LIB + "libgsta.so", LIB + "libgsta2.so"]}),
            "the preview needs GStreamer plug-ins whose packages are not brought by the package's Depends: "
            "a (for libgsta.so, libgsta2.so); b (for libgstb.so)")


if __name__ == "__main__":
    unittest.main()
