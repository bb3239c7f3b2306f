#!/usr/bin/env python3
"""Publishes a launcher release as a static tree, and checks a served release.

  publish.py build --core DIR --bootstrapper EXE --base-url URL --version VERSION --out DIR
                   [--format zip|tar.gz] [--bootstrapper-version VERSION]
      DIR must hold kestrova.exe and resources/app.asar. Writes, under --out:
        api/updater/check                    the update check's answer (JSON)
        dist/launcher/kestrova-core.zip      the core archive (always: the default address)
        dist/launcher/kestrova-core.zip.index  the zip's member index (zip format only; see
                                             core_index.py), named by the answer's
                                             launcherIndexUrl and launcherIndexHash, so that
                                             players fetch only the members that changed
        dist/launcher/kestrova-core.tar.gz   with --format tar.gz (the answer then names it)
        dist/launcher/app.asar               app.asar alone, for the fast update
        dist/launcher/latest.yml             the bootstrapper's size and SHA-512 (Base64)
        dist/launcher/kestrova.exe           the bootstrapper build
      Archives are deterministic: members largest first (then by name), fixed times and
      owners. The installer queues members in archive order, so the largest comes first and
      is not left to one extraction worker at the end.

      --signing-key FILE signs the answer and latest.yml (see release_signing.py): the
      answer's `signature`, and with a member index its `indexSignature` too. A signed
      answer carries --release-serial (default: the current UTC time in seconds; a keyed
      bootstrapper refuses a serial lower than one it accepted) and, with --expires-in-days N,
      an expiry time after which a keyed bootstrapper no longer trusts it (default: none).
      --bootstrapper-version defaults to the version the build carries; a different one is
      refused. The serial lies within 1 to 2^53 - 1 and above the serial of the answer already
      in --out. Every value is checked before anything is written; the tree is written beside
      --out and its files moved in at the end, the answer last.

  publish.py resign TREE --signing-key FILE [--expires-in-days N] [--public-key KEY]...
      Signs the answer and latest.yml of a published tree again (a new expiry, or a new key
      while rotating) without touching the archives; the release serial stays. Made for a
      schedule on the offline signing machine. Only a tree that is still what it says is
      signed: its signatures verify under --public-key (default: the signing key's own), the
      serial lies in range, every hash and size matches the tree's files and the member index
      describes the core archive. Without --expires-in-days the expiry stays as it is.

  publish.py check BASE_URL [--ca FILE] [--public-key KEY]...
      Asks a served release everything the bootstrapper relies on and reports each point;
      exits 1 when any point fails. The member index, when the answer names one, must match
      its SHA-256 and describe the served archive record by record. --ca adds a trusted CA (a
      test server's). With --public-key (the build setting's value; up to two, either may
      match) the signatures of the answer, of its member index and of latest.yml must verify.

  publish.py keygen FILE
      Writes a new signing key to FILE (owner-only) and its public key to FILE.pub, neither ever
      overwritten, and prints the value of the build setting KESTROVA_RELEASE_KEYS.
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
import shutil
import ssl
import sys
import tarfile
import tempfile
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_index  # noqa: E402
import release_signing  # noqa: E402

FIXED_TIME = (1980, 1, 1, 0, 0, 0)
INDEX_NAME = "kestrova-core.zip.index"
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


VERSION_STAMP = b"kestrova-bootstrapper-version:"


def build_version(path):
    """The version a bootstrapper build carries behind its stamp, or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(VERSION_STAMP)
    if at < 0:
        return None
    end = data.find(b"\0", at)
    return data[at + len(VERSION_STAMP):end].decode("ascii", "replace")


def check_text(what, value):
    """A value the bootstrapper reads back exactly as it was signed: no control characters,
    no white space around it (latest.yml's lines are trimmed when read)."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in value):
        fail(f"{what} {value!r} holds a control character")
    if value != value.strip():
        fail(f"{what} {value!r} has white space around it")


def validate_build_args(args):
    """Every value checked before anything is written, so a refused release leaves no tree."""
    core = args.core
    for needed in ("kestrova.exe", os.path.join("resources", "app.asar")):
        if not os.path.isfile(os.path.join(core, needed)):
            fail(f"the launcher core directory {core} has no {needed.replace(os.sep, '/')}")
    if not os.path.isfile(args.bootstrapper):
        fail(f"the bootstrapper build {args.bootstrapper} does not exist")
    if os.path.lexists(args.out) and not os.path.isdir(args.out):
        fail(f"--out {args.out} is not a directory")
    check_text("--version", args.version)
    if not args.version:
        fail("--version is empty")
    check_text("--base-url", args.base_url)
    carried = build_version(args.bootstrapper)
    if args.bootstrapper_version is None:
        if carried is None:
            if args.signing_key:
                fail(f"{args.bootstrapper} carries no version: is it a bootstrapper build?")
            args.bootstrapper_version = "4.7.1"
        else:
            args.bootstrapper_version = carried
    elif carried is not None and carried != args.bootstrapper_version:
        fail(f"--bootstrapper-version {args.bootstrapper_version} does not match the build, "
             f"which is {carried}")
    elif carried is None and args.signing_key:
        fail(f"{args.bootstrapper} carries no version: is it a bootstrapper build?")
    check_text("--bootstrapper-version", args.bootstrapper_version)
    # Bootstrappers with release keys compare it with their own: it must be a version to them.
    if release_signing.parse_version(args.bootstrapper_version) is None:
        fail(f"--bootstrapper-version {args.bootstrapper_version!r} is not a version such as 4.7.1")
    if args.release_serial is None:
        args.release_serial = int(time.time())
    if not 0 < args.release_serial <= release_signing.MAX_SERIAL:
        fail(f"--release-serial {args.release_serial} is not a release serial (1 to 2^53 - 1)")
    if args.signing_key:
        # Players refuse a serial that is not newer than the one they accepted, or the same
        # serial naming another release: a tree is only ever replaced by a newer one.
        published = published_serial(args.out)
        if published is not None and args.release_serial <= published:
            fail(f"--release-serial {args.release_serial} is not greater than {published}, the "
                 f"serial of the release already in {args.out}")
    if args.expires_in_days is not None and not 0 < args.expires_in_days <= 3650:
        fail("--expires-in-days must be between 1 and 3650")


def published_serial(tree):
    """The release serial of the answer already in `tree`, None when there is no answer or it
    carries none; fails when the answer cannot be read (its serial is then unknown)."""
    path = os.path.join(tree, "api", "updater", "check")
    if not os.path.exists(path):
        return None
    try:
        with open(path, "rb") as f:
            answer = decode_answer(f.read())
    except OSError as e:
        fail(f"{path}: {e}")
    if answer is None:
        fail(f"{path} is not an answer the bootstrapper reads, so its release serial is unknown")
    return answer.get("releaseSerial") or None


def format_utc(seconds):
    """"2026-12-15 20:30 UTC", or the number itself where the calendar ends."""
    try:
        return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))
    except (OverflowError, OSError, ValueError):
        return f"{seconds} (Unix seconds)"


def expiry(days):
    return int(time.time()) + days * 86400 if days else 0


def write_manifest(path, version, exe_sha512, exe_size, signing_key):
    with open(path, "w", newline="\n") as f:
        f.write(f"version: {version}\n"
                f"files:\n"
                f"  - url: kestrova.exe\n"
                f"    sha512: {exe_sha512}\n"
                f"    size: {exe_size}\n"
                f"path: kestrova.exe\n"
                f"sha512: {exe_sha512}\n")
        if signing_key:
            text = release_signing.manifest_text(version, "kestrova.exe", exe_sha512, exe_size)
            f.write(f"signature: {release_signing.sign(signing_key, text)}\n")


def write_answer(path, answer, signing_key):
    answer = {k: v for k, v in answer.items() if k not in ("signature", "indexSignature")}
    if signing_key:
        answer["signature"] = release_signing.sign(signing_key, release_signing.update_text(answer))
        # Bootstrappers that know no index verify `signature` alone; the others take the index
        # only under this one.
        if release_signing.has_index(answer):
            answer["indexSignature"] = release_signing.sign(
                signing_key, release_signing.update_text_v3(answer))
    with open(path, "w") as f:
        json.dump(answer, f, indent=2)
        f.write("\n")


def build(args):
    validate_build_args(args)
    signing_key = release_signing.load_private_key(args.signing_key) if args.signing_key else None
    # Written into a tree of its own beside --out, then moved in, the answer last: an error on
    # the way leaves the published release as it was.
    out = os.path.abspath(args.out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.build-", dir=parent)
    try:
        try:
            archive_name = write_tree(args, signing_key, staging)
        except OSError as e:
            fail(f"nothing was published: {e}")
        try:
            move_tree_in(staging, out)
        except OSError as e:
            fail(f"the release was not moved into {args.out} whole: {e}")
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"published {args.version} to {args.out}: {archive_name}, app.asar, kestrova.exe")


# Moved in last, in this order: a player who sees the new answer finds everything it names.
SIGNED_LAST = (os.path.join("dist", "launcher", "latest.yml"), os.path.join("api", "updater", "check"))


def move_tree_in(staging, out):
    """Moves every file of `staging` to the same place under `out` (one rename each, the
    files of SIGNED_LAST last); other files under `out` stay."""
    files = []
    for dirpath, _, filenames in os.walk(staging):
        for name in filenames:
            files.append(os.path.relpath(os.path.join(dirpath, name), staging))
    files.sort(key=lambda rel: (rel in SIGNED_LAST, SIGNED_LAST.index(rel) if rel in SIGNED_LAST else 0, rel))
    for rel in files:
        target = os.path.join(out, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.replace(os.path.join(staging, rel), target)


def write_tree(args, signing_key, root):
    """Writes the release into `root`; returns the core archive's name."""
    core = args.core
    base = args.base_url.rstrip("/")
    dist = os.path.join(root, "dist", "launcher")
    api = os.path.join(root, "api", "updater")
    os.makedirs(dist, exist_ok=True)
    os.makedirs(api, exist_ok=True)

    files = core_files(core)
    zip_path = os.path.join(dist, "kestrova-core.zip")
    write_zip(files, zip_path)
    archive, archive_name = zip_path, "kestrova-core.zip"
    index = None
    if args.format == "zip":
        with open(zip_path, "rb") as f:
            index = core_index.index_text(f)
        with open(os.path.join(dist, INDEX_NAME), "wb") as f:
            f.write(index)
    else:
        # One deflate stream over the whole tar cannot be fetched in parts: no index.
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
    write_manifest(os.path.join(dist, "latest.yml"), args.bootstrapper_version, exe_sha512,
                   exe_size, signing_key)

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
    if index is not None:
        answer["launcherIndexUrl"] = f"{base}/dist/launcher/{INDEX_NAME}"
        answer["launcherIndexHash"] = hashlib.sha256(index).hexdigest()
    if signing_key:
        answer["releaseSerial"] = args.release_serial
        answer["expires"] = expiry(args.expires_in_days)
    write_answer(os.path.join(api, "check"), answer, signing_key)
    return archive_name


def tree_file(tree, url):
    """The file of `tree` that an address of the answer names (the part from /dist/launcher/
    on), or None."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
    at = path.find("/dist/launcher/")
    if at < 0 or "/../" in path[at:] or path.endswith("/.."):
        return None
    return os.path.join(tree, *path[at + 1:].split("/"))


def tree_problems(tree, answer, manifest, exe_path):
    """What in `tree` differs from what its answer and latest.yml say."""
    problems = []
    for what, url_key, hash_key, size_key in (
            ("core archive", "launcherUrl", "launcherHash", "launcherSize"),
            ("app.asar", "asarUrl", "asarHash", "asarSize")):
        path = tree_file(tree, answer.get(url_key) or "")
        if path is None or not os.path.isfile(path):
            problems.append(f"the {what} {answer.get(url_key)!r} is not a file of the tree")
            continue
        if (answer.get(hash_key) or "").lower() != digest(path, "sha256").hexdigest():
            problems.append(f"{hash_key} is not the SHA-256 of {path}")
        if answer.get(size_key) != os.path.getsize(path):
            problems.append(f"{size_key} is not the size of {path}")
    if release_signing.has_index(answer):
        problems += tree_index_problems(tree, answer)
    exe_sha512 = base64.b64encode(digest(exe_path, "sha512").digest()).decode()
    if manifest["sha512"] != exe_sha512 or manifest["size"] != os.path.getsize(exe_path):
        problems.append("latest.yml does not describe the served kestrova.exe")
    carried = build_version(exe_path)
    if carried is not None and carried != manifest["version"]:
        problems.append(f"latest.yml names version {manifest['version']}, the build is {carried}")
    return problems


def tree_index_problems(tree, answer):
    """What in `tree` differs from what the answer says of its member index."""
    path = tree_file(tree, answer.get("launcherIndexUrl") or "")
    if path is None or not os.path.isfile(path):
        return [f"the member index {answer.get('launcherIndexUrl')!r} is not a file of the tree"]
    with open(path, "rb") as f:
        index = f.read()
    if (answer.get("launcherIndexHash") or "").lower() != hashlib.sha256(index).hexdigest():
        return [f"launcherIndexHash is not the SHA-256 of {path}"]
    archive = tree_file(tree, answer.get("launcherUrl") or "")
    if archive is None or not os.path.isfile(archive):
        return []  # reported with the archive
    with open(archive, "rb") as f:
        return [f"the member index does not describe the core archive ({point}: {problem})"
                for point, problem in core_index.index_problems(index, f)]


def resign(args):
    """Signs a published tree's answer and latest.yml again; archives stay as they are. Only a
    tree whose signatures still verify and whose files are what they say is signed: an answer
    edited on the server is refused, not signed anew."""
    if args.expires_in_days is not None and not 0 < args.expires_in_days <= 3650:
        fail("--expires-in-days must be between 1 and 3650")
    check_path = os.path.join(args.tree, "api", "updater", "check")
    manifest_path = os.path.join(args.tree, "dist", "launcher", "latest.yml")
    exe_path = os.path.join(args.tree, "dist", "launcher", "kestrova.exe")
    for path in (check_path, manifest_path, exe_path):
        if not os.path.isfile(path):
            fail(f"{path} does not exist: not a published tree")
    signing_key = release_signing.load_private_key(args.signing_key)
    # The key the tree was signed with: given while rotating, else the signing key's own.
    keys = [release_signing.load_public_key(k) for k in split_keys(args.public_key)] or \
        [signing_key.public_key()]
    with open(check_path, "rb") as f:
        answer = decode_answer(f.read())
    if answer is None:
        fail(f"{check_path} is not an answer the bootstrapper reads")
    if not answer.get("releaseSerial"):
        fail(f"{check_path} has no release serial: publish it again with build --signing-key")
    with open(manifest_path, "rb") as f:
        manifest = release_signing.read_manifest(f.read())
    problems = answer_problems(answer, keys, None) + manifest_problems(manifest, keys)
    if release_signing.has_index(answer):
        problems += index_signature_problems(answer, keys)
    problems += tree_problems(args.tree, answer, manifest, exe_path)
    if problems:
        fail(f"{args.tree} is not signed again: " + "; ".join(problems))
    if args.expires_in_days is not None:
        answer["expires"] = expiry(args.expires_in_days)
    # Written through a temporary file and a rename, so a server never serves half an answer.
    for path, write in ((manifest_path, lambda p: write_manifest(
            p, manifest["version"], manifest["sha512"], manifest["size"], signing_key)),
                        (check_path, lambda p: write_answer(p, answer, signing_key))):
        write(path + ".tmp")
        os.replace(path + ".tmp", path)
    expires = answer.get("expires") or 0
    when = format_utc(expires) if expires > 0 else "never"
    print(f"re-signed {args.tree}: release serial {answer['releaseSerial']}, expires {when}")
    return 0


def split_keys(values):
    return [k for value in values or () for k in re.split(r"[,;\s]+", value) if k]


# --- what a keyed bootstrapper acts on -------------------------------------------------

def answer_problems(answer, public_keys, now):
    """Why a bootstrapper with `public_keys` would not act on the answer (decoded, or raw
    bytes) at `now` (Unix seconds; None: expiry not checked): [] when it would. The same checks
    in the same order as checkUpdateSignature (update/release_signature.cpp)."""
    if not isinstance(answer, dict):
        answer = decode_answer(answer)
        if answer is None:
            return ["the answer does not decode as the bootstrapper decodes it"]
    if not all(re.fullmatch(r"[0-9a-fA-F]{64}", answer.get(k) or "")
               for k in ("launcherHash", "asarHash")):
        return ["the answer does not name both hashes as SHA-256"]
    try:
        text = release_signing.update_text(answer)
    except ValueError:
        return ["a signed value holds a line end"]
    if not any(release_signing.verify(k, text, answer.get("signature") or "") for k in public_keys):
        return ["the answer's signature does not verify under a given public key"
                + ("" if answer.get("signature") else " (there is none)")]
    serial = answer.get("releaseSerial") or 0
    if not 1 <= serial <= release_signing.MAX_SERIAL:
        return [f"the release serial {serial} is not within 1 to 2^53 - 1"]
    expires = answer.get("expires") or 0
    if now is not None and expires > 0 and now >= expires:
        return [f"the answer expired {format_utc(expires)}"]
    return []


def index_signature_problems(answer, public_keys):
    """Why a keyed bootstrapper that takes the answer (decoded) would drop its member index:
    [] when it keeps launcherIndexUrl and launcherIndexHash. The same checks as
    checkIndexSignature (update/release_signature.cpp)."""
    if not release_signing.has_index(answer):
        return ["the answer names no member index"]
    if not answer.get("launcherIndexUrl") or \
            not re.fullmatch(r"[0-9a-fA-F]{64}", answer.get("launcherIndexHash") or ""):
        return ["the answer does not name both the member index's address and its SHA-256"]
    try:
        text = release_signing.update_text_v3(answer)
    except ValueError:
        return ["a signed value holds a line end"]
    if not any(release_signing.verify(k, text, answer.get("indexSignature") or "")
               for k in public_keys):
        return ["the member index's signature (indexSignature) does not verify under a given "
                "public key" + ("" if answer.get("indexSignature") else " (there is none)")]
    return []


def manifest_problems(manifest, public_keys):
    """Why a bootstrapper with `public_keys` would not take latest.yml (read, or raw bytes)
    for an update: [] when it would (given a build of another size and an older version)."""
    if not isinstance(manifest, dict):
        manifest = release_signing.read_manifest(manifest)
    if manifest["size"] <= 0:
        return [f"latest.yml names no size the bootstrapper reads ({manifest['size']})"]
    if not release_signing.is_sha512_base64(manifest["sha512"]):
        return ["latest.yml names no SHA-512 in Base64"]
    text = release_signing.manifest_text(manifest["version"], manifest["path"],
                                         manifest["sha512"], manifest["size"])
    if not any(release_signing.verify(k, text, manifest["signature"]) for k in public_keys):
        return ["latest.yml's signature does not verify under a given public key"
                + ("" if manifest["signature"] else " (there is none)")]
    if release_signing.compare_versions(manifest["version"], manifest["version"]) is None:
        return [f"latest.yml's version {manifest['version']!r} is not one the bootstrapper can compare"]
    return []


# --- the answer as the bootstrapper decodes it -----------------------------------------

ANSWER_FIELDS = {
    # key: (kind, lenient) as the bootstrapper's decoder has them
    "launcherVersion": ("text", False), "launcherUrl": ("text", False),
    "launcherHash": ("text", False), "launcherSize": ("size", False),
    "asarUrl": ("text", False), "asarHash": ("text", False), "asarSize": ("size", False),
    "javaUrl": ("text", False), "javaHash": ("text", False),
    "signature": ("text", True), "releaseSerial": ("size", True), "expires": ("size", True),
    "launcherIndexUrl": ("text", False), "launcherIndexHash": ("text", False),
    "indexSignature": ("text", True),
}


class _Pairs(list):
    """An object's members in order, duplicates kept."""


def _field(key):
    if key in ANSWER_FIELDS:
        return key
    for name in ANSWER_FIELDS:
        if key.lower() == name.lower() and key.isascii():
            return name
    return None


def decode_answer(raw):
    """The record the bootstrapper decodes from `raw`: only the first JSON value, keys matched
    exactly or else without regard to ASCII case, a later value replacing an earlier one, null
    keeping it, lenient fields skipped when of another kind. None where the bootstrapper
    refuses the answer."""
    def refuse(_):
        raise ValueError("not a number the bootstrapper reads")
    try:
        # Bytes that are not UTF-8 become lone surrogates, which a known text refuses, as the
        # bootstrapper refuses them there and skips them elsewhere.
        text = raw.decode("utf-8", "surrogateescape") if isinstance(raw, bytes) else raw
        value, _ = json.JSONDecoder(object_pairs_hook=_Pairs, parse_constant=refuse).raw_decode(
            text.lstrip(" \t\r\n"))
    except (ValueError, UnicodeDecodeError, RecursionError):
        return None
    if value is None:
        return {}
    if not isinstance(value, _Pairs):
        return None
    out = {}
    for key, v in value:
        name = _field(key)
        if name is None:
            continue
        kind, lenient = ANSWER_FIELDS[name]
        if kind == "size":
            ok = isinstance(v, int) and not isinstance(v, bool) and -2 ** 63 <= v < 2 ** 63
        else:
            ok = isinstance(v, str) and not any(ord(c) < 0x20 for c in v) and \
                not any(0xD800 <= ord(c) <= 0xDFFF for c in v)
        if lenient:
            if ok:
                out[name] = v
            continue
        if v is None:
            continue
        if not ok:
            return None
        out[name] = v
    return out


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

    INDEX_POINTS = {
        "format": "member index is one (kestrova-core-index-v1)",
        "archive": "member index names the served archive (its size and SHA-256)",
        "records": "member index: every record lies where it says (a local header at its offset, "
                   "its length, no overlaps, all before the central directory)",
        "content": "member index: every member's content has the size, CRC-32 and SHA-256 it says",
        "listing": "member index lists the central directory's members, in its order, with its values",
    }

    def check_index(self, answer, core_url, archive):
        """The member index that the answer names, against the served archive `archive` (None
        when it could not be fetched)."""
        if not release_signing.has_index(answer):
            if not core_url.lower().endswith(".tar.gz"):
                print("note the answer names no member index: every update downloads the whole "
                      "archive (publish.py build writes one for zip releases)")
            return
        url = answer.get("launcherIndexUrl")
        if not self.report(bool(url), "member index: the answer names its address"):
            return
        body = self.fetch("member index", url)
        if body is None:
            return
        actual = hashlib.sha256(body).hexdigest()
        self.report((answer.get("launcherIndexHash") or "").lower() == actual,
                    f"member index SHA-256 matches the answer ({actual})")
        if archive is not None:
            for point, problem in core_index.index_points(body, io.BytesIO(archive)):
                self.report(problem is None, self.INDEX_POINTS[point]
                            + (f": {problem}" if problem else ""))
            self.check_record_range(core_url, body, archive)
        if self.public_keys:
            problems = index_signature_problems(answer, self.public_keys)
            self.report(not problems, "member index is one a keyed bootstrapper uses"
                        + (f": {problems[0]}" if problems else " (indexSignature verifies)"))

    def check_record_range(self, url, index, archive):
        """The last record fetched alone as a byte range, as a player fetches a changed member."""
        try:
            _, _, members = core_index.parse_index(index)
        except core_index.IndexProblem:
            return
        if not members:
            return
        m = max(members, key=lambda m: m["offset"])
        first, last = m["offset"], m["offset"] + m["length"] - 1
        if m["length"] <= 0 or last >= len(archive):
            return
        try:
            status, resp, part, _ = self.request("GET", url, {"Range": f"bytes={first}-{last}"})
            ranged = resp.getheader("Content-Range") or ""
        except Exception as e:  # noqa: BLE001
            self.report(False, f"core archive record as a byte range: {e}")
            return
        self.report(status == 206 and part == archive[first:last + 1] and
                    ranged.startswith(f"bytes {first}-{last}/"),
                    f"core archive record {first}-{last} as a byte range: status {status}, "
                    f"Content-Range {ranged or 'missing'}")

    def run(self):
        answer_url = f"{self.base}/api/updater/check?os=windows&arch=386"
        raw = self.fetch("update check", answer_url)
        answer = {}
        if raw is not None:
            decoded = decode_answer(raw)
            self.report(decoded is not None, "update check answer decodes as the bootstrapper "
                                             "decodes it (object, integer sizes, no control characters)")
            answer = decoded or {}
        default = f"{self.base}/dist/launcher/kestrova-core.zip"
        core_url = answer.get("launcherUrl") or default
        core_body = None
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
                core_body = body
        if core_url != default:
            self.fetch("default core archive", default)
        if self.public_keys and raw is not None:
            # Decided exactly as a keyed bootstrapper decides (the shared table of cases in
            # tests/fixtures/release/decisions.txt runs against both).
            problems = answer_problems(raw, self.public_keys, time.time())
            self.report(not problems, "update check answer is one a keyed bootstrapper acts on"
                        + (f": {problems[0]}" if problems else ""))
            expires = answer.get("expires") or 0
            if not problems and expires > 0:
                print(f"note the answer expires {format_utc(expires)}, "
                      f"in {(expires - time.time()) / 86400:.1f} days")
        self.check_index(answer, core_url, core_body)

        manifest = self.fetch("latest.yml", f"{self.base}/dist/launcher/latest.yml")
        exe = self.fetch("bootstrapper build", f"{self.base}/dist/launcher/kestrova.exe")
        read = release_signing.read_manifest(manifest) if manifest is not None else None
        if read is not None and exe is not None:
            size, sha = read["size"], read["sha512"]
            actual = base64.b64encode(hashlib.sha512(exe).digest()).decode()
            self.report(size == len(exe), f"latest.yml size matches the served kestrova.exe ({size} / {len(exe)})")
            self.report(sha == actual, "latest.yml sha512 matches the served kestrova.exe "
                                       "(a build signed after publishing fails here)")
        if self.public_keys and read is not None:
            problems = manifest_problems(read, self.public_keys)
            self.report(not problems, "latest.yml is one a keyed bootstrapper takes"
                        + (f": {problems[0]}" if problems else ""))
        print(f"{'release check passed' if self.failures == 0 else f'{self.failures} check(s) failed'}")
        return 0 if self.failures == 0 else 1


def keygen(path):
    for existing in (path, path + ".pub"):
        if os.path.lexists(existing):
            fail(f"{existing} exists; a key is never overwritten")
    try:
        public = release_signing.keygen(path)
    except OSError as e:
        fail(f"no key was made: {e}")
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
    b.add_argument("--bootstrapper-version", help="the build's own by default")
    b.add_argument("--out", required=True)
    b.add_argument("--format", choices=("zip", "tar.gz"), default="zip")
    b.add_argument("--signing-key", help="private key file made by keygen")
    b.add_argument("--release-serial", type=int, help="default: the current UTC time in seconds")
    b.add_argument("--expires-in-days", type=int, help="signed answers expire after N days")
    r = sub.add_parser("resign", help="sign a published tree again")
    r.add_argument("tree")
    r.add_argument("--signing-key", required=True)
    r.add_argument("--expires-in-days", type=int, help="default: the expiry the tree has")
    r.add_argument("--public-key", action="append", default=[],
                   help="the key the tree is signed with (default: the signing key's own)")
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
    if args.command == "resign":
        return resign(args)
    return Checker(args.base_url, args.ca, split_keys(args.public_key)).run()


if __name__ == "__main__":
    sys.exit(main())
