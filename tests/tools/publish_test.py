"""The publishing tool's own rules: it reads the answer as the bootstrapper decodes it (the
cases mirror tests/unit/update_check_test.cpp), checks every value before it writes, refuses a
bootstrapper version that is not the build's, and re-signs a tree without touching archives."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "publish"))
import publish  # noqa: E402
import release_signing  # noqa: E402

SIGNING = os.path.join(ROOT, "tests", "fixtures", "signing")
KEY1 = os.path.join(SIGNING, "test-only-release-key-1.pem")


class DecodeAnswer(unittest.TestCase):
    def test_table(self):
        rows = [
            (b'{"launcherVersion":"1","LAUNCHERVERSION":"2"}', {"launcherVersion": "2"}),
            (b'{"LauncherVersion":"2.1.0"}', {"launcherVersion": "2.1.0"}),
            (b'{"launcherVersion":"1","launcherVersion":null}', {"launcherVersion": "1"}),
            (b' \n{"launcherVersion":"1"} {"launcherVersion":"x"}', {"launcherVersion": "1"}),
            (b"null xyz", {}),
            (b'[{"launcherVersion":"1"}]', None),
            (b'"2.1.0"', None),
            (b'{"launcherUrl":"a\\u0000b"}', None),
            (b'{"launcherVersion":"2.1.0\\n"}', None),
            (b'{"launcherHash":"\\ud800"}', None),
            (b'{"launcherHash":"\xe9"}', None),
            (b'{"notes":"r\xe9sum\xe9","launcherVersion":"1"}', {"launcherVersion": "1"}),
            (b'{"launcherSize":1.0}', None),
            (b'{"launcherSize":"12"}', None),
            (b'{"asarSize":9223372036854775808}', None),
            (b'{"asarSize":NaN}', None),
            (b'{"launcherSize":true}', None),
            (b'{"releaseSerial":"7","expires":1.5,"launcherVersion":"1"}', {"launcherVersion": "1"}),
            (b'{"releaseSerial":7,"expires":9}', {"releaseSerial": 7, "expires": 9}),
            (b'{"signature":{"v":[1]},"SIGNATURE":"\\ud800"}', {}),
            (b'{"signature":"QUJD\\u0000"}', {}),
            (b'{"x":{"launcherVersion":"nested"}}', {}),
        ]
        for raw, want in rows:
            self.assertEqual(publish.decode_answer(raw), want, raw)


class Build(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.core = os.path.join(t, "core")
        os.makedirs(os.path.join(self.core, "resources"))
        with open(os.path.join(self.core, "kestrova.exe"), "wb") as f:
            f.write(b"MZ core")
        with open(os.path.join(self.core, "resources", "app.asar"), "wb") as f:
            f.write(b"asar")
        self.exe = os.path.join(t, "boot.exe")
        with open(self.exe, "wb") as f:
            f.write(b"MZ\0\0" + publish.VERSION_STAMP + b"4.8.0\0rest")

    def run_tool(self, *args):
        return subprocess.run([sys.executable, os.path.join(ROOT, "tools", "publish", "publish.py"),
                               *args], capture_output=True, text=True)

    def build(self, out, *extra):
        return self.run_tool("build", "--core", self.core, "--bootstrapper", self.exe,
                             "--base-url", "https://dist.example", "--out", out, *extra)

    def test_values_are_checked_before_anything_is_written(self):
        for extra in (["--version", "1.0\n"], ["--version", "1.0\r"], ["--version", " 1.0"],
                      ["--version", "1.0", "--bootstrapper-version", "4.7.1"],
                      ["--version", "1.0", "--bootstrapper-version", "4.8.0 "],
                      ["--version", "1.0", "--release-serial", "0"]):
            out = os.path.join(self.tmp.name, "out")
            r = self.build(out, "--signing-key", KEY1, *extra)
            self.assertNotEqual(r.returncode, 0, extra)
            self.assertFalse(os.path.exists(out), f"{extra}: {r.stderr}")

    def test_signed_release_carries_serial_and_expiry_and_resign_keeps_archives(self):
        out = os.path.join(self.tmp.name, "out")
        r = self.build(out, "--version", "1.0", "--signing-key", KEY1, "--release-serial", "42",
                       "--expires-in-days", "7")
        self.assertEqual(r.returncode, 0, r.stderr)
        check = os.path.join(out, "api", "updater", "check")
        answer = json.load(open(check))
        self.assertEqual(answer["releaseSerial"], 42)
        self.assertGreater(answer["expires"], 0)
        key = release_signing.load_private_key(KEY1).public_key()
        self.assertTrue(release_signing.verify(key, release_signing.update_text(answer),
                                               answer["signature"]))
        manifest = release_signing.read_manifest(open(os.path.join(out, "dist", "launcher", "latest.yml")).read())
        self.assertEqual(manifest["version"], "4.8.0")
        archive = os.path.join(out, "dist", "launcher", "kestrova-core.zip")
        before = (os.stat(archive).st_mtime_ns, open(archive, "rb").read())
        r = self.run_tool("resign", out, "--signing-key", KEY1, "--expires-in-days", "30")
        self.assertEqual(r.returncode, 0, r.stderr)
        again = json.load(open(check))
        self.assertEqual(again["releaseSerial"], 42)
        self.assertGreater(again["expires"], answer["expires"] + 20 * 86400)
        self.assertTrue(release_signing.verify(key, release_signing.update_text(again),
                                               again["signature"]))
        self.assertEqual((os.stat(archive).st_mtime_ns, open(archive, "rb").read()), before)


def table_rows(name):
    """The rows of a table shared with the bootstrapper's tests (tests/fixtures/release)."""
    with open(os.path.join(ROOT, "tests", "fixtures", "release", name), encoding="utf-8",
              newline="") as f:
        for line in f.read().split("\n"):
            line = line[:-1] if line.endswith("\r") else line
            if line and not line.startswith("#"):
                yield line


class VersionOrder(unittest.TestCase):
    def test_shared_table(self):
        for line in table_rows("version_order.txt"):
            a, b = line.split("|", 1)[0], line.split("|")[1]
            want = line.rsplit("|", 1)[1]
            want = None if want == "none" else int(want)
            self.assertEqual(release_signing.compare_versions(a, b), want, line)
            if want is not None:
                self.assertEqual(release_signing.compare_versions(b, a), -want, line)


class KeyCheck(unittest.TestCase):
    def test_points(self):
        good = open(KEY1 + ".pub").read().strip()
        self.assertIsNone(release_signing.check_key_text(good))
        point = bytearray(base64.b64decode(good))
        point[40] ^= 1  # Y no longer fits X
        self.assertIn("not a point", release_signing.check_key_text(base64.b64encode(point).decode()))
        self.assertIsNotNone(release_signing.check_key_text(good[:-2] + "=="))


if __name__ == "__main__":
    unittest.main()
