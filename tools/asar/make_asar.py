#!/usr/bin/env python3
"""Packs a directory into an ASAR archive: an 8-byte size record, a JSON header that lists
every file with its size and offset, then the files' bytes one after another.

    make_asar.py SOURCE_DIR OUTPUT.asar

Entries are sorted by name, so the same directory always gives the same bytes."""
import json
import os
import struct
import sys


def build_tree(root):
    files = {}
    blobs = []
    offset = 0

    def walk(path, node):
        nonlocal offset
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if os.path.isdir(full):
                child = {}
                node[name] = {"files": child}
                walk(full, child)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                entry = {"size": len(data), "offset": str(offset)}
                if os.access(full, os.X_OK):
                    entry["executable"] = True
                node[name] = entry
                blobs.append(data)
                offset += len(data)

    walk(root, files)
    return {"files": files}, blobs


def pickle_string(text):
    """A pickle holding one string: payload size, string length, UTF-8 bytes padded to 4."""
    data = text.encode("utf-8")
    payload = struct.pack("<i", len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)
    return struct.pack("<I", len(payload)) + payload


def make_asar(source, output):
    header, blobs = build_tree(source)
    header_pickle = pickle_string(json.dumps(header, separators=(",", ":"), ensure_ascii=False))
    size_pickle = struct.pack("<II", 4, len(header_pickle))
    with open(output, "wb") as out:
        out.write(size_pickle)
        out.write(header_pickle)
        for blob in blobs:
            out.write(blob)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_asar.py SOURCE_DIR OUTPUT.asar")
    make_asar(sys.argv[1], sys.argv[2])
