"""Publisher signatures of a release: ECDSA P-256 with SHA-256, raw r||s in Base64, over a
canonical text of the values the bootstrapper acts on. Keep in step with
bootstrapper/update/release_signature.cpp and the manifest text in install/self_update.cpp.

Canonical texts: a format line, then one value per line, joined by LF, no final line end.
Texts go in as they are (JSON escapes resolved, nothing trimmed; missing or null is empty),
sizes in decimal (missing is 0). A value holding a LF cannot be signed.

  update check:  kestrova-update-signature-v1, os, arch, launcherVersion, launcherUrl,
                 launcherHash, launcherSize, asarUrl, asarHash, asarSize
  latest.yml:    kestrova-manifest-signature-v1, version, path, sha512, size
"""
import base64
import os

UPDATE_FORMAT = "kestrova-update-signature-v1"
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
    return "\n".join([fmt] + list(values)).encode("utf-8")


def _text(value):
    return "" if value is None else value


def update_text(answer, os_name=TARGET_OS, arch=TARGET_ARCH):
    return canonical_text(UPDATE_FORMAT, [
        os_name, arch,
        _text(answer.get("launcherVersion")), _text(answer.get("launcherUrl")),
        _text(answer.get("launcherHash")), str(answer.get("launcherSize") or 0),
        _text(answer.get("asarUrl")), _text(answer.get("asarHash")),
        str(answer.get("asarSize") or 0),
    ])


def manifest_text(version, path, sha512, size):
    return canonical_text(MANIFEST_FORMAT, [version, path, sha512, str(size)])


def read_manifest(text):
    """The values the bootstrapper reads from latest.yml: first non-empty of each key (the
    first non-zero size), lines trimmed, no YAML interpretation."""
    import re
    values = {"version": "", "path": "", "sha512": "", "signature": "", "size": 0}
    for line in text[:16384].split("\n"):
        line = line.strip()
        if ":" not in line:
            continue
        value = line.split(":", 1)[1].strip()
        for key in ("version", "path", "sha512", "signature"):
            if line.startswith(key + ":") and not values[key]:
                values[key] = value
        if line.startswith("size:") and values["size"] == 0:
            number = re.match(r"[+-]?[0-9]+", value)
            values["size"] = int(number.group(0)) if number else 0
    return values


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
    # O_EXCL: an existing key is never overwritten; the mode applies from creation on.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    public = public_key_text(key.public_key())
    with open(path + ".pub", "w") as f:
        f.write(public + "\n")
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
