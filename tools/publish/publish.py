#!/usr/bin/env python3
"""Publishes a launcher release as a static tree, and checks a served release.

  publish.py build --core DIR --bootstrapper EXE --base-url URL --version VERSION --out DIR
                   [--format zip|tar.gz] [--bootstrapper-version VERSION]
      DIR must hold kestrova.exe and resources/app.asar. Writes, under --out:
        api/updater/check                    the update check's answer (JSON)
        dist/launcher/kestrova-core.zip      the core archive (always: the default address)
        dist/launcher/kestrova-core.tar.gz   with --format tar.gz (the answer then names it)
        dist/launcher/app.asar               app.asar alone, for the fast update
        dist/launcher/latest.yml             the bootstrapper's size and SHA-512 (Base64)
        dist/launcher/kestrova.exe           the bootstrapper build
      Archives are deterministic: members largest first (then by name), fixed times and
      owners. The installer queues members in archive order, so the largest comes first and
      is not left to one extraction worker at the end.

      --signing-key FILE signs the answer and latest.yml (see release_signing.py).

  publish.py check BASE_URL [--ca FILE] [--public-key KEY]...
      Asks a served release everything the bootstrapper relies on and reports each point;
      exits 1 when any point fails. --ca adds a trusted CA (a test server's). With
      --public-key (the build setting's value; up to two, either may match) the signatures of
      the answer and of latest.yml must verify.

  publish.py keygen FILE
      Writes a new signing key to FILE (owner-only, never overwritten) and its public key to
      FILE.pub, and prints the value of the build setting KESTROVA_RELEASE_KEYS.
"""
import argparse
import base64
import gzip
import hashlib
import http.client
import io
import ipaddress
import json
import os
import re
import ssl
import sys
import tarfile
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_signing  # noqa: E402

FIXED_TIME = (1980, 1, 1, 0, 0, 0)
USER_AGENT = "Kestrova-Bootstrapper/2.0 (windows; 386)"
RANGES_MIN = 4194304


def fail(message):
    sys.exit(f"publish: {message}")


def core_files(core):
    """Every file of the core directory as (archive name, path), sorted by name."""
    out = []
    for dirpath, dirnames, filenames in os.walk(core):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, core).replace(os.sep, "/")
            out.append((rel, path))
    return sorted(out)


def packing_order(files):
    """Largest first, then by name. Neither format gets directory entries: extraction makes
    every member's parents."""
    return sorted(files, key=lambda f: (-os.path.getsize(f[1]), f[0]))


def file_mode(path):
    return 0o755 if os.access(path, os.X_OK) or path.lower().endswith(".exe") else 0o644


def write_zip(files, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, path in packing_order(files):
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.create_system = 3  # Unix, so the mode bits below are read
            info.external_attr = (0o100000 | file_mode(path)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read())


def write_tar_gz(files, out):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, path in packing_order(files):
            info = tarfile.TarInfo(name)
            info.size = os.path.getsize(path)
            info.mode = file_mode(path)
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            with open(path, "rb") as f:
                t.addfile(info, f)
    with open(out, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as g:
            g.write(raw.getvalue())


def digest(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h


def build(args):
    core = args.core
    for needed in ("kestrova.exe", os.path.join("resources", "app.asar")):
        if not os.path.isfile(os.path.join(core, needed)):
            fail(f"the launcher core directory {core} has no {needed.replace(os.sep, '/')}")
    if not os.path.isfile(args.bootstrapper):
        fail(f"the bootstrapper build {args.bootstrapper} does not exist")
    base = args.base_url.rstrip("/")
    dist = os.path.join(args.out, "dist", "launcher")
    api = os.path.join(args.out, "api", "updater")
    os.makedirs(dist, exist_ok=True)
    os.makedirs(api, exist_ok=True)

    files = core_files(core)
    zip_path = os.path.join(dist, "kestrova-core.zip")
    write_zip(files, zip_path)
    archive, archive_name = zip_path, "kestrova-core.zip"
    if args.format == "tar.gz":
        archive_name = "kestrova-core.tar.gz"
        archive = os.path.join(dist, archive_name)
        write_tar_gz(files, archive)

    asar = os.path.join(dist, "app.asar")
    with open(os.path.join(core, "resources", "app.asar"), "rb") as src, open(asar, "wb") as dst:
        dst.write(src.read())
    exe = os.path.join(dist, "kestrova.exe")
    with open(args.bootstrapper, "rb") as src, open(exe, "wb") as dst:
        dst.write(src.read())

    exe_size = os.path.getsize(exe)
    exe_sha512 = base64.b64encode(digest(exe, "sha512").digest()).decode()
    signing_key = release_signing.load_private_key(args.signing_key) if args.signing_key else None
    with open(os.path.join(dist, "latest.yml"), "w", newline="\n") as f:
        f.write(f"version: {args.bootstrapper_version}\n"
                f"files:\n"
                f"  - url: kestrova.exe\n"
                f"    sha512: {exe_sha512}\n"
                f"    size: {exe_size}\n"
                f"path: kestrova.exe\n"
                f"sha512: {exe_sha512}\n")
        if signing_key:
            text = release_signing.manifest_text(args.bootstrapper_version, "kestrova.exe",
                                                 exe_sha512, exe_size)
            f.write(f"signature: {release_signing.sign(signing_key, text)}\n")

    answer = {
        "launcherVersion": args.version,
        "launcherUrl": f"{base}/dist/launcher/{archive_name}",
        "launcherHash": digest(archive, "sha256").hexdigest(),
        "launcherSize": os.path.getsize(archive),
        "asarUrl": f"{base}/dist/launcher/app.asar",
        "asarHash": digest(asar, "sha256").hexdigest(),
        "asarSize": os.path.getsize(asar),
        # No Java runtime is published with the launcher core.
        "javaUrl": "",
        "javaHash": "",
    }
    if signing_key:
        answer["signature"] = release_signing.sign(signing_key, release_signing.update_text(answer))
    with open(os.path.join(api, "check"), "w") as f:
        json.dump(answer, f, indent=2)
        f.write("\n")
    print(f"published {args.version} to {args.out}: {archive_name}, app.asar, kestrova.exe")


# --- check ---------------------------------------------------------------------------

class Checker:
    def __init__(self, base, ca, public_keys=()):
        self.base = base.rstrip("/")
        self.public_keys = [release_signing.load_public_key(k) for k in public_keys]
        self.context = ssl.create_default_context()
        if ca:
            self.context.load_verify_locations(ca)
        self.failures = 0

    def report(self, ok, what):
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures += 1
        return ok

    @staticmethod
    def loopback(host):
        if host == "localhost":
            return True
        try:
            return ipaddress.ip_address(host).is_loopback
        except ValueError:
            return False

    def request(self, method, url, headers=None, limit=None):
        """Follows redirects like the bootstrapper: 9 are followed, a 10th fails. Returns
        (status, headers, body, hops) or raises."""
        for hops in range(10):
            parts = urllib.parse.urlsplit(url)
            if parts.scheme == "http" and not self.loopback(parts.hostname or ""):
                raise RuntimeError(f"plain http to {parts.hostname} is refused: {url}")
            if parts.scheme == "https":
                conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=30,
                                                   context=self.context)
            elif parts.scheme == "http":
                conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=30)
            else:
                raise RuntimeError(f"not an http address: {url}")
            path = parts.path or "/"
            if parts.query:
                path += "?" + parts.query
            h = {"User-Agent": USER_AGENT, "Accept-Encoding": "identity"}
            h.update(headers or {})
            conn.request(method, path, headers=h)
            resp = conn.getresponse()
            if resp.status in (301, 302, 303, 307, 308) and resp.getheader("Location"):
                url = urllib.parse.urljoin(url, resp.getheader("Location"))
                resp.read()
                conn.close()
                continue
            body = b"" if method == "HEAD" else (resp.read(limit) if limit else resp.read())
            conn.close()
            return resp.status, resp, body, hops
        raise RuntimeError(f"10 redirects in a row from {url}")

    def fetch(self, what, url):
        try:
            status, _, body, hops = self.request("GET", url)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            self.report(False, f"{what} reachable: {e}")
            return None
        if not self.report(status == 200, f"{what} answers 200 ({url}, {hops} redirects): {status}"):
            return None
        if not url.startswith("https://"):
            print(f"note {what} is served over plain http (accepted for a loopback test server only)")
        return body

    def check_ranges(self, what, url, body):
        try:
            status, resp, _, _ = self.request("HEAD", url)
            ranges = "bytes" in (resp.getheader("Accept-Ranges") or "").lower()
            length = resp.getheader("Content-Length")
            large = len(body) >= RANGES_MIN
            text = f"{what} HEAD: status {status}, Accept-Ranges {'bytes' if ranges else 'missing'}, length {length}"
            if large:
                self.report(status == 200 and ranges and length == str(len(body)), text)
            else:
                print(f"note {text} (under 4 MiB: downloaded as one stream)")
            n = min(len(body), 1000)
            if n:
                status, _, part, _ = self.request("GET", url, {"Range": f"bytes=0-{n - 1}"})
                self.report(status == 206 and part == body[:n], f"{what} byte range 0-{n - 1}: status {status}")
        except Exception as e:  # noqa: BLE001
            self.report(False, f"{what} HEAD and ranges: {e}")

    def check_archive(self, url, body):
        try:
            if url.lower().endswith(".tar.gz"):
                with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as t:
                    names = [m.name for m in t.getmembers() if m.isfile()]
            else:
                with zipfile.ZipFile(io.BytesIO(body)) as z:
                    names = [n for n in z.namelist() if not n.endswith("/")]
        except Exception as e:  # noqa: BLE001
            self.report(False, f"core archive opens: {e}")
            return
        names = [n[2:] if n.startswith("./") else n for n in names]
        tops = {n.split("/", 1)[0] for n in names}
        if len(tops) == 1 and all("/" in n for n in names):
            top = tops.pop() + "/"
            names = [n[len(top):] for n in names]
        for needed in ("kestrova.exe", "resources/app.asar"):
            self.report(needed in names, f"core archive holds {needed}")

    def check_signature(self, what, signature, make_text):
        try:
            text = make_text()
        except (ValueError, TypeError, AttributeError) as e:
            self.report(False, f"{what} signature: {e}")
            return
        ok = any(release_signing.verify(k, text, signature) for k in self.public_keys)
        self.report(ok, f"{what} signature verifies under a given public key"
                        + ("" if signature else " (there is none)"))

    def run(self):
        answer_url = f"{self.base}/api/updater/check?os=windows&arch=386"
        raw = self.fetch("update check", answer_url)
        answer = {}
        if raw is not None:
            try:
                answer = json.loads(raw)
                ok = isinstance(answer, dict)
                for key in ("launcherSize", "asarSize"):
                    ok = ok and isinstance(answer.get(key, 0), int)
                self.report(ok, "update check answer decodes (object, integer sizes)")
            except ValueError as e:
                self.report(False, f"update check answer decodes: {e}")
                answer = {}
        default = f"{self.base}/dist/launcher/kestrova-core.zip"
        core_url = answer.get("launcherUrl") or default
        for what, url, hash_key, size_key in (("core archive", core_url, "launcherHash", "launcherSize"),
                                              ("app.asar", answer.get("asarUrl"), "asarHash", "asarSize")):
            if not url:
                self.report(False, f"{what}: the answer names no address")
                continue
            body = self.fetch(what, url)
            if body is None:
                continue
            self.check_ranges(what, url, body)
            expected = (answer.get(hash_key) or "").strip().lower()
            actual = hashlib.sha256(body).hexdigest()
            self.report(expected == actual, f"{what} SHA-256 matches the answer ({actual})")
            size = answer.get(size_key) or 0
            self.report(size == len(body), f"{what} size matches the answer ({len(body)})")
            if what == "core archive":
                self.check_archive(url, body)
        if core_url != default:
            self.fetch("default core archive", default)
        if self.public_keys and isinstance(answer, dict):
            self.check_signature("update check answer", answer.get("signature") or "",
                                 lambda: release_signing.update_text(answer))

        manifest = self.fetch("latest.yml", f"{self.base}/dist/launcher/latest.yml")
        exe = self.fetch("bootstrapper build", f"{self.base}/dist/launcher/kestrova.exe")
        if manifest is not None and exe is not None:
            size, sha = 0, ""
            for line in manifest[:16384].decode("utf-8", "replace").split("\n"):
                line = line.strip()
                value = line.split(":", 1)[1].strip() if ":" in line else ""
                if line.startswith("size:") and size == 0:
                    number = re.match(r"[+-]?[0-9]+", value)
                    size = int(number.group(0)) if number else 0
                elif line.startswith("sha512:") and not sha:
                    sha = value
            actual = base64.b64encode(hashlib.sha512(exe).digest()).decode()
            self.report(size == len(exe), f"latest.yml size matches the served kestrova.exe ({size} / {len(exe)})")
            self.report(sha == actual, "latest.yml sha512 matches the served kestrova.exe "
                                       "(a build signed after publishing fails here)")
        if self.public_keys and manifest is not None:
            m = release_signing.read_manifest(manifest.decode("utf-8", "replace"))
            self.check_signature("latest.yml", m["signature"], lambda: release_signing.manifest_text(
                m["version"], m["path"], m["sha512"], m["size"]))
        print(f"{'release check passed' if self.failures == 0 else f'{self.failures} check(s) failed'}")
        return 0 if self.failures == 0 else 1


def keygen(path):
    if os.path.exists(path):
        fail(f"{path} exists; a signing key is never overwritten")
    public = release_signing.keygen(path)
    print(f"private key: {path} (keep it offline; mode 0600)")
    print(f"public key:  {path}.pub")
    print(f"build setting: -DKESTROVA_RELEASE_KEYS={public}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="write a static distribution tree")
    b.add_argument("--core", required=True)
    b.add_argument("--bootstrapper", required=True)
    b.add_argument("--base-url", required=True)
    b.add_argument("--version", required=True)
    b.add_argument("--bootstrapper-version", default="4.7.1")
    b.add_argument("--out", required=True)
    b.add_argument("--format", choices=("zip", "tar.gz"), default="zip")
    b.add_argument("--signing-key", help="private key file made by keygen")
    c = sub.add_parser("check", help="check a served release")
    c.add_argument("base_url")
    c.add_argument("--ca")
    c.add_argument("--public-key", action="append", default=[],
                   help="a public key as printed by keygen (comma-separated or repeated)")
    k = sub.add_parser("keygen", help="make a signing key pair")
    k.add_argument("file")
    args = parser.parse_args()
    if args.command == "build":
        build(args)
        return 0
    if args.command == "keygen":
        return keygen(args.file)
    keys = [k for value in args.public_key for k in re.split(r"[,;\s]+", value) if k]
    return Checker(args.base_url, args.ca, keys).run()


if __name__ == "__main__":
    sys.exit(main())
