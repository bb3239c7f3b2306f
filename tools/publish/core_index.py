"""The member index of a zip core archive (kestrova-core.zip.index): where each member's whole
record lies in the archive and what it holds, so that a player can fetch only the records of
the members that changed. Keep in step with bootstrapper/install/core_index.cpp.

The file is text, LF line ends, a final LF:

  kestrova-core-index-v1
  archive <size> <SHA-256 of the archive>
  member <record offset> <record length> <method> <crc32> <compressed size> <uncompressed size>
         <version made by> <flags> <external attributes> <content sha256> <central extra> <name>
  ...
  end

One member line per central directory entry, in its order. Numbers in decimal, the CRC-32 as
8 lower-case hex digits, digests as 64, the central directory's extra field in lower-case hex
(`-` when empty). The record is the local header with its own name and extra field, the data
and the data descriptor when flag bit 3 is set. The name is the last field, its bytes as the
central directory stores them, with every byte below 0x20, 0x7F and `%` written as %XX.
"""
import hashlib
import re
import struct
import zipfile
import zlib

FORMAT = "kestrova-core-index-v1"
LOCAL_HEADER = b"PK\x03\x04"
DESCRIPTOR = b"PK\x07\x08"
LOCAL_HEADER_SIZE = 30
ZIP64_EXTRA = 0x0001
CHUNK = 1 << 20


class IndexProblem(ValueError):
    """An index that is not one, or that does not describe the archive."""


def escape_name(raw):
    return "".join(f"%{b:02X}" if b < 0x20 or b == 0x7F or b == 0x25 else chr(b)
                   for b in raw).encode("latin-1")


def unescape_name(text):
    """The name bytes of an index's name field (bytes)."""
    out = bytearray()
    i = 0
    while i < len(text):
        b = text[i]
        if b < 0x20 or b == 0x7F:
            raise IndexProblem(f"a raw control byte 0x{b:02x} in a name")
        if b == 0x25:
            pair = text[i + 1:i + 3]
            if not re.fullmatch(rb"[0-9A-F]{2}", pair):
                raise IndexProblem(f"a % not followed by two upper-case hex digits in {text!r}")
            out.append(int(pair, 16))
            i += 3
            continue
        out.append(b)
        i += 1
    return bytes(out)


def raw_name(info):
    """The name bytes as the central directory stores them: zipfile decoded them as UTF-8 when
    flag bit 11 is set, else as code page 437, both of which encode back byte for byte."""
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def _has_zip64(extra):
    at = 0
    while at + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, at)
        if tag == ZIP64_EXTRA:
            return True
        at += 4 + size
    return False


def _read_at(f, offset, n):
    f.seek(offset)
    return f.read(n)


def record_layout(f, offset, compress_size, crc, file_size, flags):
    """(data offset, record length) of the record whose local header is at `offset`, from the
    local header's own name and extra lengths, `compress_size` and the data descriptor that
    flag bit 3 announces (12 or 16 bytes with its signature; 20 or 24 with ZIP64 sizes)."""
    header = _read_at(f, offset, LOCAL_HEADER_SIZE)
    if len(header) != LOCAL_HEADER_SIZE or header[:4] != LOCAL_HEADER:
        raise IndexProblem(f"no local header at {offset}")
    name_len, extra_len = struct.unpack_from("<HH", header, 26)
    data = offset + LOCAL_HEADER_SIZE + name_len + extra_len
    length = LOCAL_HEADER_SIZE + name_len + extra_len + compress_size
    if flags & 0x08:
        extra = _read_at(f, offset + LOCAL_HEADER_SIZE + name_len, extra_len)
        size_format = "<QQ" if _has_zip64(extra) else "<II"
        sizes = struct.calcsize(size_format)
        tail = _read_at(f, data + compress_size, 8 + sizes)
        for signed in (True, False):
            body = tail[4:] if signed else tail
            if signed and tail[:4] != DESCRIPTOR:
                continue
            if len(body) >= 4 + sizes and \
                    struct.unpack_from("<I", body)[0] == crc and \
                    struct.unpack_from(size_format, body, 4) == (compress_size, file_size):
                length += (4 if signed else 0) + 4 + sizes
                break
        else:
            raise IndexProblem(f"the record at {offset} has no data descriptor with its CRC-32 and sizes after its data")
    return data, length


def _hash_chunks(chunks, limit=None):
    """(SHA-256, CRC-32, size) of the bytes in `chunks`; stops once more than `limit` came."""
    sha = hashlib.sha256()
    crc = 0
    size = 0
    for chunk in chunks:
        sha.update(chunk)
        crc = zlib.crc32(chunk, crc)
        size += len(chunk)
        if limit is not None and size > limit:
            break
    return sha.hexdigest(), crc, size


def _reads(read):
    return iter(lambda: read(CHUNK), b"")


def _archive_digest(f):
    f.seek(0)
    sha, _, size = _hash_chunks(_reads(f.read))
    return size, sha


def index_text(f):
    """The index of the zip archive in the binary file `f` (seekable), as bytes. Raises
    IndexProblem (or zipfile's errors) on an archive whose records cannot be indexed."""
    size, sha = _archive_digest(f)
    lines = [FORMAT.encode(), f"archive {size} {sha}".encode()]
    spans = []
    with zipfile.ZipFile(f) as z:
        for info in z.infolist():
            _, length = record_layout(f, info.header_offset, info.compress_size, info.CRC,
                                      info.file_size, info.flag_bits)
            spans.append((info.header_offset, length))
            with z.open(info) as member:  # zipfile checks the CRC-32 at the end
                content, _, _ = _hash_chunks(_reads(member.read))
            fields = [
                "member", info.header_offset, length, info.compress_type, f"{info.CRC:08x}",
                info.compress_size, info.file_size, info.create_system << 8 | info.create_version,
                info.flag_bits, info.external_attr, content, info.extra.hex() or "-",
            ]
            lines.append(" ".join(str(v) for v in fields).encode() + b" " +
                         escape_name(raw_name(info)))
        start_dir = z.start_dir
    _check_spans(spans, start_dir)
    lines.append(b"end")
    return b"\n".join(lines) + b"\n"


def _check_spans(spans, end):
    last = 0
    for offset, length in sorted(spans):
        if offset < last:
            raise IndexProblem(f"the record at {offset} overlaps the one before it")
        last = offset + length
    if last > end:
        raise IndexProblem(f"a record ends at {last}, inside the central directory at {end}")


_NUMBER = rb"0|[1-9][0-9]*"
_MEMBER = re.compile(rb"member (%s) (%s) (%s) ([0-9a-f]{8}) (%s) (%s) (%s) (%s) (%s) ([0-9a-f]{64}) "
                     rb"(-|(?:[0-9a-f]{2})+) (.*)" % ((_NUMBER,) * 3 + (_NUMBER,) * 5), re.DOTALL)
_ARCHIVE = re.compile(rb"archive (%s) ([0-9a-f]{64})" % _NUMBER)
MEMBER_FIELDS = ("offset", "length", "method", "crc", "compressed", "size", "made_by", "flags",
                 "external", "sha256", "extra", "name")


def parse_index(data):
    """(archive size, archive SHA-256, members) of an index (bytes); each member a dict of
    MEMBER_FIELDS, the name as bytes. Raises IndexProblem on anything that is not the format."""
    if not data.endswith(b"\n"):
        raise IndexProblem("the index does not end with a line end")
    lines = data[:-1].split(b"\n")
    if len(lines) < 3 or lines[0] != FORMAT.encode() or lines[-1] != b"end":
        raise IndexProblem(f"the index does not begin with {FORMAT} and end with end")
    m = _ARCHIVE.fullmatch(lines[1])
    if not m:
        raise IndexProblem(f"line 2 is not an archive line: {lines[1][:200]!r}")
    members = []
    for n, line in enumerate(lines[2:-1], start=3):
        m2 = _MEMBER.fullmatch(line)
        if not m2:
            raise IndexProblem(f"line {n} is not a member line: {line[:200]!r}")
        g = m2.groups()
        member = {k: int(v) for k, v in zip(MEMBER_FIELDS[:3], g[:3])}
        member["crc"] = int(g[3], 16)
        member.update({k: int(v) for k, v in zip(MEMBER_FIELDS[4:9], g[4:9])})
        member["sha256"] = g[9].decode()
        member["extra"] = b"" if g[10] == b"-" else bytes.fromhex(g[10].decode())
        member["name"] = unescape_name(g[11])
        members.append(member)
    return int(m.group(1)), m.group(2).decode(), members


def _data_chunks(f, data, member):
    """The member's content, read from its compressed data at `data`, in pieces of at most
    CHUNK bytes (a small record that inflates to much is never held whole)."""
    left = member["compressed"]
    method = member["method"]
    if method not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise IndexProblem(f"method {method} is neither stored nor deflate")
    inflater = zlib.decompressobj(-15) if method == zipfile.ZIP_DEFLATED else None
    f.seek(data)
    while left:
        chunk = f.read(min(CHUNK, left))
        if not chunk:
            raise IndexProblem("the archive ends inside the data")
        left -= len(chunk)
        if inflater is None:
            yield chunk
            continue
        yield inflater.decompress(chunk, CHUNK)
        while inflater.unconsumed_tail:
            yield inflater.decompress(inflater.unconsumed_tail, CHUNK)
    if inflater is not None:
        yield inflater.flush()
        if not inflater.eof:
            raise IndexProblem("the deflate stream does not end within the compressed size")


POINTS = ("format", "archive", "records", "content", "listing")


def index_points(index, f):
    """What holds of `index` (bytes) for the zip archive in the binary file `f` (seekable):
    (point, problem or None) for each point checked, in this order, stopping at the first
    point that fails where later ones would mean nothing:
      format   - the index is one (stops),
      archive  - its archive line names this archive's size and SHA-256 (stops),
      records  - a local header at each offset, each record's length as that header and the
                 data descriptor give it, none overlapping another or the central directory,
      content  - each member's data inflates to its size, CRC-32 and SHA-256 (after records),
      listing  - the members are the central directory's, in its order, with its values."""
    points = []
    try:
        size, sha, members = parse_index(index)
    except IndexProblem as e:
        return [("format", str(e))]
    points.append(("format", None))
    actual = _archive_digest(f)
    if (size, sha) != actual:
        return points + [("archive", f"the index is for an archive of {size} bytes with SHA-256 "
                                     f"{sha}; the archive has {actual[0]} bytes and {actual[1]}")]
    try:
        with zipfile.ZipFile(f) as z:
            start_dir = z.start_dir
    except (zipfile.BadZipFile, ValueError, OSError, EOFError, NotImplementedError) as e:
        return points + [("archive", f"the archive does not open as a zip: {e}")]
    points.append(("archive", None))
    points.append(("records", _records_problem(f, members, start_dir)))
    if points[-1][1] is None:
        points.append(("content", _content_problem(f, members)))
    try:
        expected = index_text(f)
    except (IndexProblem, zipfile.BadZipFile, ValueError, OSError, EOFError, NotImplementedError,
            zlib.error) as e:
        return points + [("listing", f"the archive cannot be indexed: {e}")]
    problem = None
    if expected != index:
        want, have = expected.split(b"\n"), index.split(b"\n")
        at = next((i for i, (a, b) in enumerate(zip(want, have)) if a != b),
                  min(len(want), len(have)))
        line = have[at] if at < len(have) else b"(none)"
        problem = (f"line {at + 1} differs from what the central directory gives: "
                   f"{line[:200]!r}")
    return points + [("listing", problem)]


def _label(member):
    return member["name"].decode("utf-8", "backslashreplace")


def _records_problem(f, members, start_dir):
    spans = []
    for m in members:
        try:
            _, length = record_layout(f, m["offset"], m["compressed"], m["crc"], m["size"],
                                      m["flags"])
        except IndexProblem as e:
            return f"{_label(m)}: {e}"
        if length != m["length"]:
            return (f"{_label(m)}: the record at {m['offset']} is {length} bytes, the index says "
                    f"{m['length']}")
        spans.append((m["offset"], length))
    try:
        _check_spans(spans, start_dir)
    except IndexProblem as e:
        return str(e)
    return None


def _content_problem(f, members):
    for m in members:
        try:
            data, _ = record_layout(f, m["offset"], m["compressed"], m["crc"], m["size"],
                                    m["flags"])
            content, crc, got = _hash_chunks(_data_chunks(f, data, m), m["size"])
        except (IndexProblem, zlib.error) as e:
            return f"{_label(m)}: {e}"
        if got > m["size"]:
            return f"{_label(m)}: the content is larger than the {m['size']} bytes the index says"
        if (got, crc, content) != (m["size"], m["crc"], m["sha256"]):
            return (f"{_label(m)}: the content has {got} bytes, CRC-32 {crc:08x} and SHA-256 "
                    f"{content}; the index says {m['size']}, {m['crc']:08x} and {m['sha256']}")
    return None


def index_problems(index, f):
    """The problems of index_points: [] when the index holds for the archive."""
    return [(point, problem) for point, problem in index_points(index, f) if problem]
