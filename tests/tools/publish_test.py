"""The publishing tool's own rules: it reads the answer as the bootstrapper decodes it (the
cases mirror tests/unit/update_check_test.cpp), checks every value before it writes, refuses a
bootstrapper version that is not the build's, re-signs a tree without touching archives, and
writes a member index that an independent reader agrees with and that check verifies against
the served archive."""
import base64
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "publish"))
import core_index  # noqa: E402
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
            (b'{"launcherIndexUrl":"u","LAUNCHERINDEXHASH":"h","indexSignature":"s"}',
             {"launcherIndexUrl": "u", "launcherIndexHash": "h", "indexSignature": "s"}),
            (b'{"launcherIndexUrl":5}', None),
            (b'{"launcherIndexHash":["a"]}', None),
            (b'{"launcherIndexUrl":"a\\u0001"}', None),
            (b'{"indexSignature":{"v":1},"launcherIndexUrl":null}', {}),
            (b'{"indexSignature":"QUJD\\u001f"}', {}),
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
        self.assertEqual(answer["launcherIndexUrl"],
                         "https://dist.example/dist/launcher/kestrova-core.zip.index")
        self.assertTrue(release_signing.verify(key, release_signing.update_text_v3(answer),
                                               answer["indexSignature"]))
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
        self.assertTrue(release_signing.verify(key, release_signing.update_text_v3(again),
                                               again["indexSignature"]))
        self.assertEqual(again["launcherIndexHash"], answer["launcherIndexHash"])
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
    tests/unit/release_signature_test.cpp. An answer is refused, accepted with its member index
    (accept-index) or accepted without it (accept: the index fields are dropped)."""

    def test_shared_table(self):
        key = release_signing.load_public_key(open(KEY1 + ".pub").read())
        rows = list(table_rows("decisions.txt"))
        now = int(rows[0].split("|")[1])
        verdicts = set()
        for line in rows[1:]:
            kind, verdict, body, what = line.split("|", 3)
            raw = base64.b64decode(body)
            verdicts.add((kind, verdict))
            if kind == "answer":
                problems = publish.answer_problems(raw, [key], now)
                got = "refuse" if problems else "accept"
                if not problems:
                    problems = publish.index_signature_problems(publish.decode_answer(raw), [key])
                    got = "accept" if problems else "accept-index"
            else:
                problems = publish.manifest_problems(raw, [key])
                got = "refuse" if problems else "accept"
            self.assertEqual(got, verdict, f"{kind}, {what}: {problems}")
        self.assertEqual(verdicts, {("answer", "accept-index"), ("answer", "accept"),
                                    ("answer", "refuse"), ("manifest", "accept"),
                                    ("manifest", "refuse")})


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

        def index_path(out):
            return os.path.join(out, "dist", "launcher", "kestrova-core.zip.index")

        def replace_index(out):
            with open(index_path(out), "ab") as f:
                f.write(b"x")

        def signed_index(text, **change):
            """Writes `text` as the index and signs an answer naming it (and `change`)."""
            def apply(out):
                with open(index_path(out), "wb") as f:
                    f.write(text(out))
                path = os.path.join(out, "api", "updater", "check")
                a = json.load(open(path))
                a.update(launcherIndexHash=publish.digest(index_path(out), "sha256").hexdigest(), **change)
                publish.write_answer(path, a, release_signing.load_private_key(KEY1))
            return apply

        def other_archive(out):
            data, _ = raw_zip([{"name": b"kestrova.exe", "data": b"MZ other", "method": 0}])
            return core_index.index_text(io.BytesIO(data))

        def same_index(out):
            return open(index_path(out), "rb").read()

        rows = [
            ("nothing changed", lambda out: None, True),
            ("the member index replaced", replace_index, False),
            ("the member index and its hash changed",
             lambda out: (replace_index(out), edit_answer(lambda a: a.update(
                 launcherIndexHash=publish.digest(index_path(out), "sha256").hexdigest()))(out)), False),
            ("the index signature removed", edit_answer(lambda a: a.pop("indexSignature")), False),
            ("an index of another archive, signed so", signed_index(other_archive), False),
            ("the index named outside /dist/launcher/, signed so",
             signed_index(same_index, launcherIndexUrl="https://dist.example/elsewhere/kestrova-core.zip.index"),
             False),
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


# --- the member index ------------------------------------------------------------------

def raw_zip(members):
    """A zip written byte by byte, so that every field is known: each member a dict with
    name (bytes), data, method (0 or 8), and optionally local_extra, central_extra, descriptor
    (None, "plain" or "signed"), made_by, external. Returns the archive and, per member, its
    record's (offset, length)."""
    out, central, records = bytearray(), bytearray(), []
    for m in members:
        data, method = m["data"], m["method"]
        packed = data
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        crc = zlib.crc32(data)
        descriptor = m.get("descriptor")
        flags = 0x08 if descriptor else 0
        local_extra, central_extra = m.get("local_extra", b""), m.get("central_extra", b"")
        offset = len(out)
        sizes = (0, 0, 0) if descriptor else (crc, len(packed), len(data))
        out += struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, flags, method, 0, 0x21, *sizes,
                           len(m["name"]), len(local_extra)) + m["name"] + local_extra + packed
        if descriptor == "signed":
            out += b"PK\x07\x08"
        if descriptor:
            out += struct.pack("<III", crc, len(packed), len(data))
        records.append((offset, len(out) - offset))
        central += struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", m.get("made_by", 0x031e), 20,
                               flags, method, 0, 0x21, crc, len(packed), len(data), len(m["name"]),
                               len(central_extra), 0, 0, 0, m.get("external", 0o100644 << 16),
                               offset) + m["name"] + central_extra
    start = len(out)
    out += central + struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(members), len(members),
                                 len(central), start, 0)
    return bytes(out), records


def zipinfo_entries(path):
    """What `zipinfo -v` (Info-ZIP) reads of each central directory entry, and where it says
    the central directory begins."""
    text = subprocess.run(["zipinfo", "-v", path], capture_output=True, text=True,
                          errors="replace", check=True).stdout
    start = int(re.search(r"offset in bytes from the beginning of the zipfile\s+is (\d+)", text).group(1))
    entries = []
    for block in text.split("Central directory entry #")[1:]:
        def field(label):
            return re.search(re.escape(label) + r":\s+(\S+)", block).group(1)
        entries.append({
            "offset": int(field("offset of local header from start of archive")),
            "crc": int(field("32-bit CRC value (hex)"), 16),
            "compressed": int(field("compressed size")),
            "size": int(field("uncompressed size")),
            "method": {"deflated": 8, "none": 0}[field("compression method")],
            "descriptor": field("extended local header") == "yes",
        })
    return entries, start


class MemberIndex(ToolTest):
    """The index agrees with Info-ZIP's reading of the archive, and with archives whose every
    byte is known; the records tile the archive up to its central directory."""

    def assert_agrees_with_zipinfo(self, path):
        with open(path, "rb") as f:
            data = f.read()
        index = core_index.index_text(io.BytesIO(data))
        size, sha, members = core_index.parse_index(index)
        self.assertEqual((size, sha), (len(data), hashlib.sha256(data).hexdigest()))
        entries, start = zipinfo_entries(path)
        self.assertEqual(len(members), len(entries))
        end = 0
        for m, e in zip(members, entries):
            self.assertEqual({k: m[k] for k in ("offset", "crc", "compressed", "size", "method")},
                             {k: e[k] for k in ("offset", "crc", "compressed", "size", "method")})
            self.assertEqual(bool(m["flags"] & 8), e["descriptor"])
            # These archives hold their records back to back, the central directory after them.
            self.assertEqual(m["offset"], end, m["name"])
            end = m["offset"] + m["length"]
        self.assertEqual(end, start)
        self.assertEqual(core_index.index_problems(index, io.BytesIO(data)), [])
        return members

    def test_a_published_zip(self):
        with open(os.path.join(self.core, "with space %.txt"), "wb") as f:
            f.write(b"x" * 5000)
        with open(os.path.join(self.core, "resources", "\u00fc.bin"), "wb") as f:
            f.write(os.urandom(3000))
        out = os.path.join(self.tmp.name, "out")
        r = self.build(out, "--version", "1.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        dist = os.path.join(out, "dist", "launcher")
        members = self.assert_agrees_with_zipinfo(os.path.join(dist, "kestrova-core.zip"))
        self.assertEqual([m["name"] for m in members],
                         [b"with space %.txt", "resources/\u00fc.bin".encode(), b"kestrova.exe",
                          b"resources/app.asar"])
        self.assertEqual({m["sha256"] for m in members if m["name"] == b"kestrova.exe"},
                         {hashlib.sha256(b"MZ core").hexdigest()})
        raw = open(os.path.join(dist, "kestrova-core.zip.index"), "rb").read()
        self.assertIn(b" with space %25.txt\n", raw)
        self.assertTrue(raw.startswith(b"kestrova-core-index-v1\narchive ") and raw.endswith(b"\nend\n"))
        answer = json.load(open(os.path.join(out, "api", "updater", "check")))
        self.assertEqual(answer["launcherIndexHash"], hashlib.sha256(raw).hexdigest())
        self.assertNotIn("indexSignature", answer)  # unsigned release

    def test_a_tar_gz_release_has_no_index(self):
        out = os.path.join(self.tmp.name, "out")
        r = self.build(out, "--version", "1.0", "--format", "tar.gz", "--signing-key", KEY1)
        self.assertEqual(r.returncode, 0, r.stderr)
        answer = json.load(open(os.path.join(out, "api", "updater", "check")))
        self.assertFalse({"launcherIndexUrl", "launcherIndexHash", "indexSignature"} & set(answer))
        self.assertFalse(os.path.exists(os.path.join(out, "dist", "launcher", "kestrova-core.zip.index")))

    def test_data_descriptors_from_python_and_info_zip(self):
        class Stream:  # not seekable: zipfile writes a data descriptor after each member
            def __init__(self):
                self.data = bytearray()

            def write(self, b):
                self.data += b
                return len(b)

            def flush(self):
                pass
        stream = Stream()
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a b.txt", b"hello " * 1000)
            z.writestr("empty", b"")
            z.writestr("stored", b"raw", compress_type=zipfile.ZIP_STORED)
        path = os.path.join(self.tmp.name, "python.zip")
        with open(path, "wb") as f:
            f.write(stream.data)
        members = self.assert_agrees_with_zipinfo(path)
        self.assertTrue(all(m["flags"] & 8 for m in members))
        # Info-ZIP with -fd: descriptors, and local extra fields longer than the central ones
        # (its timestamps carry the access time only in the local header).
        src = os.path.join(self.tmp.name, "src")
        os.makedirs(os.path.join(src, "d"))
        with open(os.path.join(src, "d", "100% x.bin"), "wb") as f:
            f.write(os.urandom(20000))
        path = os.path.join(self.tmp.name, "infozip.zip")
        subprocess.run(["zip", "-q", "-r", "-fd", path, "."], cwd=src, check=True)
        members = self.assert_agrees_with_zipinfo(path)
        self.assertEqual([m["name"] for m in members], [b"d/", b"d/100% x.bin"])
        with open(path, "rb") as f:
            data = f.read()
        m = members[1]
        name_len, extra_len = struct.unpack_from("<HH", data, m["offset"] + 26)
        self.assertGreater(extra_len, len(m["extra"]))
        self.assertEqual(m["length"], 30 + name_len + extra_len + m["compressed"] + 16)

    def test_archives_whose_every_byte_is_known(self):
        members = [
            {"name": b"dir with space/", "data": b"", "method": 0, "external": 0o40755 << 16 | 0x10},
            {"name": b"100% sure.txt", "data": b"percent " * 100, "method": 8},
            {"name": b"caf\xe9 \x01\x7f.txt", "data": b"not UTF-8", "method": 0},
            {"name": b"long local extra", "data": b"e" * 3000, "method": 8,
             "local_extra": b"\xfe\xca\x10\x00" + bytes(range(16)), "central_extra": b"\xfe\xca\x00\x00",
             "descriptor": "plain"},
            {"name": b"signed descriptor", "data": b"s" * 10, "method": 8, "descriptor": "signed",
             "made_by": 0x0014, "external": 0x20},
        ]
        data, records = raw_zip(members)
        names = [b"dir with space/", b"100%25 sure.txt", b"caf\xe9 %01%7F.txt", b"long local extra",
                 b"signed descriptor"]
        want = [b"kestrova-core-index-v1",
                f"archive {len(data)} {hashlib.sha256(data).hexdigest()}".encode()]
        for m, (offset, length), name in zip(members, records, names):
            packed_size = len(zlib.compress(m["data"], 9)) - 6 if m["method"] == 8 else len(m["data"])
            want.append(" ".join(str(v) for v in (
                "member", offset, length, m["method"], f"{zlib.crc32(m['data']):08x}", packed_size,
                len(m["data"]), m.get("made_by", 0x031e), 8 if m.get("descriptor") else 0,
                m.get("external", 0o100644 << 16), hashlib.sha256(m["data"]).hexdigest(),
                m.get("central_extra", b"").hex() or "-")).encode() + b" " + name)
        want.append(b"end")
        index = core_index.index_text(io.BytesIO(data))
        self.assertEqual(index.split(b"\n"), want + [b""])
        self.assertEqual([m["name"] for m in core_index.parse_index(index)[2]],
                         [m["name"] for m in members])
        self.assertEqual(core_index.index_problems(index, io.BytesIO(data)), [])
        path = os.path.join(self.tmp.name, "known.zip")
        with open(path, "wb") as f:
            f.write(data)
        self.assert_agrees_with_zipinfo(path)

    def test_an_index_that_does_not_hold_is_found_out(self):
        data, _ = raw_zip([
            {"name": b"a", "data": b"a" * 1000, "method": 8},
            {"name": b"b", "data": b"b" * 1000, "method": 8, "descriptor": "signed"},
        ])
        good = core_index.index_text(io.BytesIO(data))
        lines = good.split(b"\n")

        def member(i, field, value):
            parts = lines[2 + i].split(b" ", 12)
            parts[1 + core_index.MEMBER_FIELDS.index(field)] = value
            return b"\n".join(lines[:2 + i] + [b" ".join(parts)] + lines[3 + i:])

        first = core_index.parse_index(good)[2][0]
        rows = [
            ("a wrong offset", member(1, "offset", str(first["length"] + 1).encode()), "records"),
            ("a record overlapping the one before", member(1, "offset", b"0"), "records"),
            ("a wrong length", member(0, "length", str(first["length"] - 1).encode()), "records"),
            ("a wrong content digest", member(0, "sha256", b"0" * 64), "content"),
            ("a wrong CRC-32", member(0, "crc", b"00000000"), "content"),
            ("a wrong size", member(0, "size", b"999"), "content"),
            ("a name that is not the archive's", member(0, "name", b"c"), "listing"),
            ("a member left out", b"\n".join(lines[:3] + lines[4:]), "listing"),
            ("another archive", good.replace(hashlib.sha256(data).hexdigest().encode(), b"1" * 64), "archive"),
            ("no final line end", good[:-1], "format"),
            ("a raw control byte in a name", member(0, "name", b"a\x01"), "format"),
            ("a lone %", member(0, "name", b"a%4"), "format"),
        ]
        for what, index, point in rows:
            problems = dict(core_index.index_problems(index, io.BytesIO(data)))
            self.assertIn(point, problems, what)
        # Each point alone: the records of the first row hold their CRC-32 and digests.
        self.assertNotIn("content", dict(core_index.index_problems(rows[0][1], io.BytesIO(data))))


class ServedIndex(ToolTest):
    """publish.py check against the test server: a good index passes, and each way an index can
    be wrong fails its own point."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.core, "big.bin"), "wb") as f:
            f.write(os.urandom(200000))
        self.out = os.path.join(self.tmp.name, "out")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "distserver", "distserver.py"),
             "--root", self.out, "--check-file", os.path.join(self.out, "api", "updater", "check"),
             "--parent-pid", str(os.getpid())], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.terminate)
        self.base = f"http://127.0.0.1:{json.loads(self.server.stdout.readline())['ports']['http']}"
        r = self.build(self.out, "--version", "1.0", "--signing-key", KEY1, "--release-serial", "42")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The addresses of the answer name the test server.
        check = os.path.join(self.out, "api", "updater", "check")
        answer = json.load(open(check))
        for key in ("launcherUrl", "asarUrl", "launcherIndexUrl"):
            answer[key] = answer[key].replace("https://dist.example", self.base)
        publish.write_answer(check, answer, release_signing.load_private_key(KEY1))
        self.pristine = os.path.join(self.tmp.name, "pristine")
        shutil.copytree(self.out, self.pristine)

    def check(self, *keys):
        args = [a for k in keys for a in ("--public-key", open(k + ".pub").read().strip())]
        return self.run_tool("check", self.base, *args)

    def test_each_fault_fails_its_point(self):
        index_path = os.path.join(self.out, "dist", "launcher", "kestrova-core.zip.index")
        check_path = os.path.join(self.out, "api", "updater", "check")
        key = release_signing.load_private_key(KEY1)
        key2 = release_signing.load_private_key(os.path.join(SIGNING, "test-only-release-key-2.pem"))

        def served_index(change, signer=key):
            """The index changed, and the answer naming its new digest signed by `signer`."""
            def apply():
                lines = open(index_path, "rb").read().split(b"\n")
                parts = lines[2].split(b" ", 12)
                change(parts)
                lines[2] = b" ".join(parts)
                with open(index_path, "wb") as f:
                    f.write(b"\n".join(lines))
                answer = json.load(open(check_path))
                answer["launcherIndexHash"] = publish.digest(index_path, "sha256").hexdigest()
                publish.write_answer(check_path, answer, key)
                if signer is not key:
                    answer = json.load(open(check_path))
                    answer["indexSignature"] = release_signing.sign(
                        signer, release_signing.update_text_v3(answer))
                    json.dump(answer, open(check_path, "w"))
            return apply

        def set_field(field, value):
            def change(parts):
                parts[1 + core_index.MEMBER_FIELDS.index(field)] = value(parts)
            return change

        def edit_unsigned():
            with open(index_path, "ab") as f:
                f.write(b"x")

        # An edited member line also differs from the central directory: "listing" fails too.
        records, content, listing = ("FAIL member index: every record lies where it says",
                                     "FAIL member index: every member's content",
                                     "FAIL member index lists the central directory's members")
        rows = [
            ("nothing changed", lambda: None, []),
            ("a wrong offset", served_index(set_field("offset", lambda p: str(int(p[1]) + 1).encode())),
             [records, listing]),
            ("a wrong length", served_index(set_field("length", lambda p: str(int(p[2]) - 1).encode())),
             [records, listing]),
            ("a wrong digest", served_index(set_field("sha256", lambda p: b"0" * 64)),
             [content, listing]),
            ("the index changed, not its hash", edit_unsigned,
             ["FAIL member index SHA-256 matches", "FAIL member index is one (kestrova"]),
            ("the index signed by another key", served_index(lambda parts: None, signer=key2),
             ["FAIL member index is one a keyed bootstrapper uses"]),
        ]
        for what, change, failures in rows:
            shutil.rmtree(self.out)
            shutil.copytree(self.pristine, self.out)
            change()
            r = self.check(KEY1)
            self.assertNotIn("Traceback", r.stderr, what)
            fails = [line for line in r.stdout.split("\n") if line.startswith("FAIL")]
            self.assertEqual(len(fails), len(failures), f"{what}: {r.stdout}")
            for line, failure in zip(fails, failures):
                self.assertTrue(line.startswith(failure), f"{what}: {line}")
            if not failures:
                self.assertEqual(r.returncode, 0, f"{what}: {r.stdout}")
                self.assertIn("ok   member index: every member's content", r.stdout)
                self.assertIn("ok   member index is one a keyed bootstrapper uses", r.stdout)
                self.assertRegex(r.stdout, r"ok   core archive record \d+-\d+ as a byte range: status 206")
            else:
                self.assertEqual(r.returncode, 1, f"{what}: {r.stdout}")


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
