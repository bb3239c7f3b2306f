#!/usr/bin/python3
"""What the splash window drew last, read from a Wine relay trace of user32.DrawTextW and
user32.DestroyWindow (WINEDEBUG=+relay with RelayInclude set to those two; see
scenario_release.sh). Usage: splash_trace.py TRACE PERCENT STATUS. Exits 0 when, on the thread
that destroyed the window, the last percentage and the last status drawn before DestroyWindow
are PERCENT and STATUS; prints what it found."""
import re
import sys

CALL = re.compile(r'^([0-9a-f]+):Call user32\.(DrawTextW|DestroyWindow)\((.*)\) ret=')
WSTR = re.compile(r' L"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unescape(text):
    """Wine's debug form of a wide string: \\XXXX (hex) for other than printable ASCII."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] in ESCAPES:
                out.append(ESCAPES[text[i + 1]])
                i += 2
                continue
            out.append(chr(int(text[i + 1:i + 5], 16)))
            i += 5
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def main(trace, percent, status):
    drawn = {}  # thread -> [texts drawn so far]
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            thread, fn, args = m.groups()
            if fn == "DrawTextW":
                s = WSTR.search(args)
                if s:
                    drawn.setdefault(thread, []).append(unescape(s.group(1)))
                continue
            texts = drawn.get(thread, [])
            if not texts:
                continue  # a window of another program (the started launcher), not the splash
            percents = [t for t in texts if re.fullmatch(r"\d+%", t)]
            statuses = [t for t in texts if not re.fullmatch(r"\d+%", t)]
            last_pct = percents[-1] if percents else None
            last_status = statuses[-1] if statuses else None
            print(f"before DestroyWindow: {len(texts)} texts drawn, last percentage {last_pct!r}, "
                  f"last status {last_status!r}")
            return 0 if (last_pct, last_status) == (percent, status) else 1
    print(f"no DestroyWindow in the trace; texts drawn: {sum(map(len, drawn.values()))}")
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
