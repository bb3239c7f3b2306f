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


class ToolTest(unittest.TestCase):
    """A launcher core and a bootstrapper build to publish, in a temporary directory."""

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


class Build(ToolTest):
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


class Decisions(unittest.TestCase):
    """publish.py check decides as a keyed bootstrapper decides: the table is shared with
    tests/unit/release_signature_test.cpp."""

    def test_shared_table(self):
        key = release_signing.load_public_key(open(KEY1 + ".pub").read())
        rows = list(table_rows("decisions.txt"))
        now = int(rows[0].split("|")[1])
        for line in rows[1:]:
            kind, verdict, body, what = line.split("|", 3)
            raw = base64.b64decode(body)
            if kind == "answer":
                problems = publish.answer_problems(raw, [key], now)
            else:
                problems = publish.manifest_problems(raw, [key])
            self.assertEqual(not problems, verdict == "accept", f"{kind}, {what}: {problems}")


class ReleaseRules(ToolTest):
    """The serial only grows, a failed build leaves the published tree, resign signs only a tree
    that still is what its signatures say, and keygen never overwrites."""

    def published(self, out):
        with open(os.path.join(out, "api", "updater", "check"), "rb") as f:
            answer = f.read()
        with open(os.path.join(out, "dist", "launcher", "kestrova-core.zip"), "rb") as f:
            return answer, f.read()

    def test_serials_grow_within_2_to_the_53(self):
        out = os.path.join(self.tmp.name, "out")
        rows = [
            ("9007199254740992", False), ("9223372036854775807", False), ("-1", False),
            ("9007199254740991", True),
        ]
        for serial, ok in rows:
            r = self.build(os.path.join(self.tmp.name, f"fresh{serial}"), "--version", "1.0",
                           "--signing-key", KEY1, "--release-serial", serial)
            self.assertEqual(r.returncode == 0, ok, f"{serial}: {r.stderr}")
        steps = [("42", True), ("42", False), ("41", False), ("43", True)]
        for serial, ok in steps:
            r = self.build(out, "--version", "1.0", "--signing-key", KEY1, "--release-serial", serial)
            self.assertEqual(r.returncode == 0, ok, f"{serial}: {r.stderr}")
            self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(json.load(open(os.path.join(out, "api", "updater", "check")))["releaseSerial"], 43)

    def test_a_failed_build_leaves_the_published_tree(self):
        out = os.path.join(self.tmp.name, "out")
        r = self.build(out, "--version", "1.0", "--signing-key", KEY1, "--release-serial", "42")
        self.assertEqual(r.returncode, 0, r.stderr)
        before = self.published(out)
        os.symlink("nowhere", os.path.join(self.core, "dangling"))
        r = self.build(out, "--version", "2.0", "--signing-key", KEY1, "--release-serial", "43")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(self.published(out), before)
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["boot.exe", "core", "out"])
        # An --out that is a file is refused before anything is written.
        os.unlink(os.path.join(self.core, "dangling"))
        with open(os.path.join(self.tmp.name, "a-file"), "w") as f:
            f.write("kept")
        r = self.build(os.path.join(self.tmp.name, "a-file"), "--version", "2.0")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("Traceback", r.stderr)

    def test_keygen_never_overwrites(self):
        for existing in ("key.pem", "key.pem.pub"):
            d = tempfile.mkdtemp(dir=self.tmp.name)
            with open(os.path.join(d, existing), "w") as f:
                f.write("kept")
            r = self.run_tool("keygen", os.path.join(d, "key.pem"))
            self.assertNotEqual(r.returncode, 0, existing)
            self.assertEqual(os.listdir(d), [existing], "no half-made pair")
            self.assertEqual(open(os.path.join(d, existing)).read(), "kept")

    def test_resign_signs_only_what_it_can_vouch_for(self):
        def edit_answer(change):
            def apply(out):
                path = os.path.join(out, "api", "updater", "check")
                a = json.load(open(path))
                change(a)
                json.dump(a, open(path, "w"))
            return apply

        def replace_archive(out):
            with open(os.path.join(out, "dist", "launcher", "kestrova-core.zip"), "ab") as f:
                f.write(b"x")

        def attacker_core(out):
            # Another archive, with the answer's hash and size changed to match it.
            path = os.path.join(out, "dist", "launcher", "kestrova-core.zip")
            with open(path, "wb") as f:
                f.write(b"PK attacker")
            edit_answer(lambda a: a.update(launcherHash=publish.digest(path, "sha256").hexdigest(),
                                           launcherSize=os.path.getsize(path)))(out)

        def edit_manifest(out):
            path = os.path.join(out, "dist", "launcher", "latest.yml")
            text = open(path).read().replace("version: 4.8.0", "version: 4.8.1")
            open(path, "w").write(text)

        def resign_with(serial):
            key = release_signing.load_private_key(KEY1)

            def apply(out):
                path = os.path.join(out, "api", "updater", "check")
                a = json.load(open(path))
                a["releaseSerial"] = serial
                publish.write_answer(path, a, key)
            return apply

        rows = [
            ("nothing changed", lambda out: None, True),
            ("the version edited", edit_answer(lambda a: a.update(launcherVersion="0.9")), False),
            ("the signature removed", edit_answer(lambda a: a.pop("signature")), False),
            ("the archive replaced", replace_archive, False),
            ("an attacker's core named", attacker_core, False),
            ("latest.yml edited", edit_manifest, False),
            ("a serial beyond 2^53, signed", resign_with(2 ** 63 - 1), False),
        ]
        for what, change, ok in rows:
            out = os.path.join(self.tmp.name, what.replace(" ", "-"))
            r = self.build(out, "--version", "1.0", "--signing-key", KEY1, "--release-serial", "42",
                           "--expires-in-days", "7")
            self.assertEqual(r.returncode, 0, r.stderr)
            change(out)
            before = self.published(out)
            r = self.run_tool("resign", out, "--signing-key", KEY1)
            self.assertEqual(r.returncode == 0, ok, f"{what}: {r.stderr}")
            self.assertNotIn("Traceback", r.stderr, what)
            if not ok:
                self.assertEqual(self.published(out), before, what)
        # Without --expires-in-days the expiry stays.
        out = os.path.join(self.tmp.name, "nothing-changed")
        answer = json.load(open(os.path.join(out, "api", "updater", "check")))
        self.assertGreater(answer["expires"], 0)
        key = release_signing.load_private_key(KEY1).public_key()
        self.assertTrue(release_signing.verify(key, release_signing.update_text(answer), answer["signature"]))
        # Rotating: a tree signed with key 1 is signed with key 2 when key 1 is named.
        key2 = os.path.join(SIGNING, "test-only-release-key-2.pem")
        self.assertNotEqual(self.run_tool("resign", out, "--signing-key", key2).returncode, 0)
        r = self.run_tool("resign", out, "--signing-key", key2, "--public-key", open(KEY1 + ".pub").read().strip())
        self.assertEqual(r.returncode, 0, r.stderr)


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
