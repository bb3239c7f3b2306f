#!/usr/bin/python3
"""Checks the resources of a Windows build: the version record, the manifest and the icon.
Usage: check_resources.py EXE. Prints ok/FAIL lines; exits 1 on any failure."""
import struct
import sys

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
failed = False


def check(what, ok, detail=""):
    global failed
    print(f"{'ok' if ok else 'FAIL'}: {what}" + (f" ({detail})" if detail and not ok else ""))
    failed |= not ok


def resources(pe, type_id):
    """{(name id, language): bytes} of one resource type."""
    out = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for t in root.entries if root else []:
        if t.id != type_id:
            continue
        for name in t.directory.entries:
            for lang in name.directory.entries:
                d = lang.data.struct
                out[(name.id, lang.id)] = pe.get_data(d.OffsetToData, d.Size)
    return out


def main(path):
    pe = pefile.PE(path)

    # Version record.
    check("one version record, US English", list(resources(pe, RT_VERSION)) == [(1, 0x0409)],
          str(list(resources(pe, RT_VERSION))))
    fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, "VS_FIXEDFILEINFO") else None
    check("fixed version part present", fixed is not None)
    if fixed:
        check("file version 0.0.0.0", (fixed.FileVersionMS, fixed.FileVersionLS) == (0, 0))
        check("product version 4.2.1.0",
              (fixed.ProductVersionMS, fixed.ProductVersionLS) == (0x00040002, 0x00010000))
        check("OS VOS_NT_WINDOWS32", fixed.FileOS == 0x00040004, hex(fixed.FileOS))
        check("type VFT_APP", fixed.FileType == 1, str(fixed.FileType))
    strings, translations = {}, []
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for k, v in table.entries.items():
                    strings[(table.LangID.decode(), k.decode())] = v.decode()
            for var in getattr(entry, "Var", []):
                translations.append(var.entry)
    want = {("040904B0", "FileDescription"): "Kestrova Launcher",
            ("040904B0", "ProductName"): "Kestrova", ("040904B0", "ProductVersion"): "4.2.1"}
    for (lang, key), value in want.items():
        got = {(l.upper(), k): v for (l, k), v in strings.items()}.get((lang, key))
        check(f'"{key}" "{value}" in table {lang}', got == value, repr(got))
    check("translation 0409, 04B0", translations == [{b"Translation": "0x0409 0x04b0"}],
          repr(translations))

    # Manifest.
    manifests = resources(pe, RT_MANIFEST)
    check("one manifest, id 1", [k[0] for k in manifests] == [1], str(list(manifests)))
    text = next(iter(manifests.values()), b"").decode("utf-8", "replace")
    for what, needle in [
        ("asInvoker", 'level="asInvoker"'), ("uiAccess false", 'uiAccess="false"'),
        ("dpiAware true", ">true</dpiAware>"), ("dpiAwareness system", ">system</dpiAwareness>"),
        ("longPathAware true", ">true</longPathAware>"),
        ("Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
        ("Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
        ("Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
        ("Windows 10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")]:
        check(f"manifest: {what}", needle in text)

    # Icon: one group with one 256 x 256 image that has an alpha channel.
    groups = resources(pe, RT_GROUP_ICON)
    check("one icon group", len(groups) == 1, str(list(groups)))
    if groups:
        g = next(iter(groups.values()))
        _, _, count = struct.unpack_from("<HHH", g, 0)
        check("one image in the icon group", count == 1, str(count))
        w, h, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", g, 6)
        check("icon entry 256 x 256 (stored as 0 x 0)", (w, h) == (0, 0), f"{w} x {h}")
        data = resources(pe, RT_ICON)
        img = next((v for (n, _), v in data.items() if n == icon_id), b"")
        if img.startswith(b"\x89PNG"):
            iw, ih, depth, colour = struct.unpack_from(">IIBB", img, 16)
            check("icon image 256 x 256", (iw, ih) == (256, 256), f"{iw} x {ih}")
            check("icon image has transparency (RGBA)", colour == 6 and depth == 8,
                  f"colour type {colour}, depth {depth}")
        else:
            iw, ih2, _, bpp = struct.unpack_from("<iiHH", img, 4) if len(img) >= 16 else (0, 0, 0, 0)
            check("icon image 256 x 256, 32 bits", (iw, ih2 // 2, bpp) == (256, 256, 32),
                  f"{iw} x {ih2 // 2}, {bpp} bits")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
