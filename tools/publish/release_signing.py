"""Publisher signatures of a release: ECDSA P-256 with SHA-256, raw r||s in Base64, over a
canonical text of the values the bootstrapper acts on. Keep in step with
bootstrapper/update/release_signature.cpp and the manifest text in install/self_update.cpp.

Canonical texts: a format line, then one value per line, joined by LF, no final line end.
Texts go in as they are (JSON escapes resolved, nothing trimmed; missing or null is empty),
sizes in decimal (missing is 0). A value holding a LF cannot be signed.

  update check:  kestrova-update-signature-v2, os, arch, launcherVersion, launcherUrl,
                 launcherHash, launcherSize, asarUrl, asarHash, asarSize, releaseSerial,
                 expires (Unix seconds, 0 for none)        -> the answer's `signature`
  with the index: kestrova-update-signature-v3, the same values, then launcherIndexUrl and
                 launcherIndexHash                           -> the answer's `indexSignature`
  latest.yml:    kestrova-manifest-signature-v1, version, path, sha512, size
"""
import base64
import os
import re

# Release serials run from 1 to 2^53 - 1, as the bootstrapper takes them (release_signature.h).
MAX_SERIAL = 2 ** 53 - 1
UPDATE_FORMAT = "kestrova-update-signature-v2"
# The member index is signed apart, so that bootstrappers that only know version 2 keep
# verifying `signature` as before.
UPDATE_INDEX_FORMAT = "kestrova-update-signature-v3"
MANIFEST_FORMAT = "kestrova-manifest-signature-v1"
TARGET_OS = "windows"
TARGET_ARCH = "386"


def _crypto():
    # Imported on use: publishing without a key needs no cryptography package.
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    return InvalidSignature, hashes, serialization, ec, utils


def canonical_text(fmt, values):
    for v in values:
        if "\n" in v:
            raise ValueError(f"a signed value holds a line end: {v!r}")
    # surrogateescape: bytes read from latest.yml that are not UTF-8 go back as they came.
    return "\n".join([fmt] + list(values)).encode("utf-8", "surrogateescape")


def _text(value):
    return "" if value is None else value


def _update_values(answer, os_name, arch):
    return [
        os_name, arch,
        _text(answer.get("launcherVersion")), _text(answer.get("launcherUrl")),
        _text(answer.get("launcherHash")), str(answer.get("launcherSize") or 0),
        _text(answer.get("asarUrl")), _text(answer.get("asarHash")),
        str(answer.get("asarSize") or 0),
        str(answer.get("releaseSerial") or 0), str(answer.get("expires") or 0),
    ]


def update_text(answer, os_name=TARGET_OS, arch=TARGET_ARCH):
    return canonical_text(UPDATE_FORMAT, _update_values(answer, os_name, arch))


def update_text_v3(answer, os_name=TARGET_OS, arch=TARGET_ARCH):
    """The text `indexSignature` covers: version 2's values, then the member index's address
    and SHA-256."""
    return canonical_text(UPDATE_INDEX_FORMAT, _update_values(answer, os_name, arch) + [
        _text(answer.get("launcherIndexUrl")), _text(answer.get("launcherIndexHash"))])


def has_index(answer):
    return bool(answer.get("launcherIndexUrl") or answer.get("launcherIndexHash"))


def manifest_text(version, path, sha512, size):
    return canonical_text(MANIFEST_FORMAT, [version, path, sha512, str(size)])


# White space as the bootstrapper trims it (base/text.cpp): the Unicode white space characters,
# recognised in their one- to three-byte UTF-8 forms. U+001C to U+001F, which Python's
# str.strip() removes, are not among them.
_SPACE = ({0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
           0x205F, 0x3000} | set(range(0x2000, 0x200B)))


def _space_at_front(b):
    if not b:
        return 0
    c = b[0]
    if c < 0x80:
        return 1 if c in _SPACE else 0
    if len(b) >= 2 and c & 0xE0 == 0xC0 and b[1] & 0xC0 == 0x80:
        return 2 if ((c & 0x1F) << 6 | b[1] & 0x3F) in _SPACE else 0
    if len(b) >= 3 and c & 0xF0 == 0xE0 and b[1] & 0xC0 == 0x80 and b[2] & 0xC0 == 0x80:
        return 3 if ((c & 0x0F) << 12 | (b[1] & 0x3F) << 6 | b[2] & 0x3F) in _SPACE else 0
    return 0


def _space_at_back(b):
    for n in range(1, min(3, len(b)) + 1):
        tail = b[-n:]
        if tail[0] & 0xC0 == 0x80:
            continue
        return n if _space_at_front(tail) == n else 0
    return 0


def trim_space(b):
    """`b` (bytes) without the white space the bootstrapper trims from its ends."""
    while (n := _space_at_front(b)):
        b = b[n:]
    while (n := _space_at_back(b)):
        b = b[:-n]
    return b


def _leading_integer(value):
    """The bootstrapper's reading of a size: a decimal integer with an optional sign at the
    start, what follows ignored; 0 when there is none or it does not fit 64 bits."""
    m = re.match(rb"([+-]?)([0-9]+)", value)
    if not m:
        return 0
    n = int(m.group(2))
    n = -n if m.group(1) == b"-" else n
    return n if -2 ** 63 <= n < 2 ** 63 else 0


MANIFEST_READ_LIMIT = 16384


def read_manifest(raw):
    """The values the bootstrapper reads from latest.yml (bytes, or text as UTF-8): its first
    16 KiB of bytes, line by line, lines and values trimmed as the bootstrapper trims them, the
    first non-empty of each key and the first non-zero size; no YAML interpretation. Texts come
    back with bytes that are not UTF-8 kept (surrogateescape)."""
    if isinstance(raw, str):
        raw = raw.encode("utf-8", "surrogateescape")
    values = {"version": "", "path": "", "sha512": "", "signature": "", "size": 0}
    for line in raw[:MANIFEST_READ_LIMIT].split(b"\n"):
        line = trim_space(line)
        if b":" not in line:
            continue
        value = trim_space(line.split(b":", 1)[1])
        if line.startswith(b"size:"):
            if values["size"] == 0:
                values["size"] = _leading_integer(value)
            continue
        for key in ("version", "path", "sha512", "signature"):
            if line.startswith(key.encode() + b":") and not values[key]:
                values[key] = value.decode("utf-8", "surrogateescape")
    return values


def is_sha512_base64(text):
    try:
        return len(base64.b64decode(text, validate=True)) == 64 and \
            base64.b64encode(base64.b64decode(text)).decode() == text
    except (ValueError, UnicodeEncodeError):
        return False


_IDENTIFIER = re.compile(r"[0-9A-Za-z-]+")
_NUMBER = re.compile(r"[0-9]+")


def _whole_number(text):
    """The number of a text of digits that fits 64 bits, else None."""
    if not _NUMBER.fullmatch(text):
        return None
    n = int(text)
    return n if n < 2 ** 64 else None


def parse_version(text):
    """(numbers, pre-release identifiers) as the bootstrapper reads a version, or None."""
    numbers, dash, suffix = text.partition("-")
    identifiers = []
    if dash:
        identifiers = suffix.split(".")
        for i in identifiers:
            if not _IDENTIFIER.fullmatch(i) or (_NUMBER.fullmatch(i) and _whole_number(i) is None):
                return None
    parts = [_whole_number(p) for p in numbers.split(".")]
    if any(p is None for p in parts):
        return None
    return parts, identifiers


def compare_versions(a, b):
    """-1, 0 or 1 as `a` is older, the same or newer than `b`, None when either is not a
    version: the bootstrapper's order (base/text.h), pre-releases as semantic versioning
    orders them."""
    va, vb = parse_version(a), parse_version(b)
    if va is None or vb is None:
        return None
    (na, ia), (nb, ib) = va, vb
    for i in range(max(len(na), len(nb))):
        x = na[i] if i < len(na) else 0
        y = nb[i] if i < len(nb) else 0
        if x != y:
            return -1 if x < y else 1
    if bool(ia) != bool(ib):
        return 1 if not ia else -1
    for x, y in zip(ia, ib):
        nx, ny = _whole_number(x), _whole_number(y)
        if nx is not None and ny is not None:
            key_x, key_y = (0, nx, b""), (0, ny, b"")
        else:
            key_x = (0, nx, b"") if nx is not None else (1, 0, x.encode())
            key_y = (0, ny, b"") if ny is not None else (1, 0, y.encode())
        if key_x != key_y:
            return -1 if key_x < key_y else 1
    if len(ia) != len(ib):
        return -1 if len(ia) < len(ib) else 1
    return 0


def public_key_text(public_key):
    """The build setting's form: Base64 of the uncompressed point (88 characters)."""
    _, _, serialization, _, _ = _crypto()
    point = public_key.public_bytes(serialization.Encoding.X962,
                                    serialization.PublicFormat.UncompressedPoint)
    return base64.b64encode(point).decode()


def load_public_key(text):
    _, _, _, ec, _ = _crypto()
    point = base64.b64decode(text.strip(), validate=True)
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)


def keygen(path):
    """Writes a new private key (PEM, PKCS#8) to `path`, created with mode 0600 so that it is
    never readable by others, and its public key to `path`.pub; returns the setting's value."""
    _, _, serialization, ec, _ = _crypto()
    key = ec.generate_private_key(ec.SECP256R1())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    public = public_key_text(key.public_key())
    # O_EXCL for both: an existing key or public key is never overwritten; the private key's
    # mode applies from creation on. A pair is made whole or not at all.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
        fd = os.open(path + ".pub", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write(public + "\n")
    except BaseException:
        os.unlink(path)
        raise
    return public


def load_private_key(path):
    _, _, serialization, ec, _ = _crypto()
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise ValueError(f"{path} is not an ECDSA P-256 private key")
    return key


def sign(private_key, data):
    _, hashes, _, ec, utils = _crypto()
    r, s = utils.decode_dss_signature(private_key.sign(data, ec.ECDSA(hashes.SHA256())))
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def verify(public_key, data, signature):
    InvalidSignature, hashes, _, ec, utils = _crypto()
    try:
        raw = base64.b64decode(signature, validate=True)
    except ValueError:
        return False
    if len(raw) != 64:
        return False
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


# P-256 (SEC 2, secp256r1): y^2 = x^3 - 3x + b over the prime field p.
_P256_P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
_P256_B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b


def point_on_p256(point):
    """True when `point` is an uncompressed P-256 point (0x04, X, Y) that lies on the curve.
    Pure Python, so a build can check its keys without the cryptography package."""
    if len(point) != 65 or point[0] != 4:
        return False
    x = int.from_bytes(point[1:33], "big")
    y = int.from_bytes(point[33:], "big")
    if x >= _P256_P or y >= _P256_P:
        return False
    return (y * y - (x * x * x - 3 * x + _P256_B)) % _P256_P == 0


def check_key_text(text):
    """None when `text` is a public key as keygen prints it, else what is wrong."""
    try:
        point = base64.b64decode(text, validate=True)
    except ValueError:
        return f'"{text}" is not Base64'
    if base64.b64encode(point).decode() != text:
        return f'"{text}" is not Base64 in its one standard form'
    if not point_on_p256(point):
        return f'"{text}" is not a point on P-256 (not a key printed by publish.py keygen)'
    return None


if __name__ == "__main__":
    import sys
    # release_signing.py check-key KEY...: the build's check of its release keys.
    if len(sys.argv) < 3 or sys.argv[1] != "check-key":
        sys.exit("usage: release_signing.py check-key KEY...")
    problems = [p for p in (check_key_text(k) for k in sys.argv[2:]) if p]
    if problems:
        sys.exit("; ".join(problems))
