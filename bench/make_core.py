#!/usr/bin/python3
"""Writes a launcher core of about 300 files and 240 MB into DIR, the same bytes every run."""
import os
import random
import sys

import numpy

MB = 1 << 20
root = sys.argv[1]
rng = random.Random(20261215)
nrng = numpy.random.default_rng(20261215)
# Machine code is far from uniform: a few opcodes, prefixes, zeros and 0xff dominate.
_weights = numpy.array([1.0 / (1 + (i * 37) % 256) ** 0.9 for i in range(256)])
_weights[0] *= 40
_weights[0xFF] *= 8
_weights[0x48] *= 6
_weights[0x8B] *= 6
_weights[0x89] *= 5
CODE_P = _weights / _weights.sum()

WORDS = ("const let var function return if else for while await async import export from "
         "require module this new class extends super null undefined true false window "
         "document process electron ipcRenderer BrowserWindow app path fs join resolve "
         "Promise then catch error message config options state props render update "
         "launcher version download progress status locale string number object").split()


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def binary(size, text_share):
    """Executable-like bytes: code-like sections, packed data and strings in 64 KiB blocks."""
    out = bytearray()
    block = 64 * 1024
    while len(out) < size:
        roll = rng.random()
        if roll < text_share:
            out += script_text(block)
        elif roll < text_share + (1 - text_share) * 0.4:
            out += rng.randbytes(block)
        else:
            out += nrng.choice(256, size=block, p=CODE_P).astype(numpy.uint8).tobytes()
    return bytes(out[:size])


LINES = []


def script_text(size):
    """Script-like text made of a fixed pool of generated lines."""
    if not LINES:
        for i in range(4000):
            depth = "  " * rng.randrange(0, 5)
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 12)))
            LINES.append(f"{depth}{words}({rng.randrange(100000)}, \"k{i}\");\n".encode())
    out = []
    n = 0
    while n < size:
        chunk = rng.choices(LINES, k=512)
        out.extend(chunk)
        n += sum(map(len, chunk))
    return b"".join(out)[:size]


write("Kestrova.exe", binary(120 * MB, 0.15))
write("resources/app.asar", script_text(60 * MB))
for name, size, share in (("libGLESv2.dll", 7 * MB, 0.1), ("ffmpeg.dll", 3 * MB, 0.1),
                          ("d3dcompiler_47.dll", 4 * MB + 600 * 1024, 0.1),
                          ("icudtl.dat", 10 * MB, 0.5), ("resources.pak", 5 * MB, 0.4),
                          ("chrome_100_percent.pak", 200 * 1024, 0.2),
                          ("chrome_200_percent.pak", 300 * 1024, 0.2),
                          ("snapshot_blob.bin", 300 * 1024, 0.3),
                          ("v8_context_snapshot.bin", 600 * 1024, 0.3),
                          ("vk_swiftshader.dll", 5 * MB, 0.1), ("libEGL.dll", 400 * 1024, 0.1)):
    write(name, binary(size, share))
write("LICENSE", script_text(200 * 1024))
write("vk_swiftshader_icd.json", b'{"file_format_version": "1.0.0"}\n')
for i in range(55):
    write(f"locales/l{i:02d}.pak", binary(300 * 1024 + rng.randrange(200 * 1024), 0.6))
for i in range(230):
    sub = ("scripts", "scripts/ui", "scripts/net", "scripts/lib")[i % 4]
    write(f"resources/{sub}/m{i:03d}.js", script_text(rng.randrange(1024, 16 * 1024)))
