#!/usr/bin/python3
"""What the splash window had drawn when its Close began, read from a Wine relay trace
(WINEDEBUG=-all,+pid,+relay with RelayInclude naming user32.DrawTextW and the waits of
SPLASH_TRACE_WAITS below; see scenario_release.sh).

Usage: splash_trace.py TRACE PERCENT STATUS PAUSE_MS

The splash is the thread that drew percentages ("42%"). Its Close is the last wait of PAUSE_MS
milliseconds on another thread of the same process: the pause that lets the window go before
the process ends. The window itself may outlive the trace (the process can end while the
window thread is still hiding it), so the pause is the mark of its closing. Exits 0 when the
last percentage and the last status that the splash drew before that pause began are PERCENT
and STATUS, or when nothing at all was drawn (then there is nothing to judge); prints what it
found either way."""
import re
import sys

# The functions a pause may reach, with the index of the argument that holds the milliseconds.
SPLASH_TRACE_WAITS = {
    "sleep": 0,
    "sleepex": 0,
    "waitforsingleobject": 1,
    "waitforsingleobjectex": 1,
}
CALL = re.compile(r"^([0-9a-f]+):([0-9a-f]+):Call ([\w.]+)\.(\w+)\((.*)\) ret=[0-9a-f]+$")
WSTR = re.compile(r'L"((?:[^"\\]|\\.)*)"')
PERCENT = re.compile(r"\d+%")
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unescape(text):
    """Wine's debug form of a wide string: \\XXXX (hex) for anything but printable ASCII."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] in ESCAPES:
                out.append(ESCAPES[text[i + 1]])
                i += 2
            else:
                out.append(chr(int(text[i + 1:i + 5], 16)))
                i += 5
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def read_calls(path):
    """(process, thread, function in lower case, argument text) of every traced call, in order."""
    calls = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CALL.match(line.rstrip("\n"))
            if m:
                process, thread, _module, fn, args = m.groups()
                calls.append((process, thread, fn.lower(), args))
    return calls


def wait_ms(fn, args):
    """The milliseconds of a traced wait, or None for any other call."""
    if fn not in SPLASH_TRACE_WAITS:
        return None
    fields = args.split(",")
    index = SPLASH_TRACE_WAITS[fn]
    if index >= len(fields):
        return None
    try:
        return int(fields[index], 16)
    except ValueError:
        return None


def main(trace, percent, status, pause_ms):
    calls = read_calls(trace)
    drawn = []  # (position, process, thread, text)
    for i, (process, thread, fn, args) in enumerate(calls):
        if fn == "drawtextw":
            s = WSTR.search(args)
            if s:
                drawn.append((i, process, thread, unescape(s.group(1))))
    splash = {(p, t) for _, p, t, text in drawn if PERCENT.fullmatch(text)}
    if not drawn:
        # Seen once in about twenty traced runs under load: the window thread waited on a lock
        # at its start and never drew, while the run went on without a splash. The splash
        # scenario checks that the window shows; here there is no frame to judge.
        print("the splash drew nothing in this run: not judged")
        return 0
    if len(splash) != 1:
        print(f"expected one thread that draws percentages, found {sorted(splash)}")
        return 1
    (process, thread), = splash
    pauses = [i for i, (p, t, fn, args) in enumerate(calls)
              if p == process and t != thread and wait_ms(fn, args) == pause_ms]
    if not pauses:
        print(f"no wait of {pause_ms} ms beside the splash thread {process}:{thread}: "
              f"no Close, or it did not pause")
        return 1
    close = pauses[-1]
    before = [text for i, p, t, text in drawn if (p, t) == (process, thread) and i < close]
    percents = [t for t in before if PERCENT.fullmatch(t)]
    statuses = [t for t in before if not PERCENT.fullmatch(t)]
    last_pct = percents[-1] if percents else None
    last_status = statuses[-1] if statuses else None
    print(f"when Close paused: {len(before)} texts drawn, last percentage {last_pct!r}, "
          f"last status {last_status!r}")
    return 0 if (last_pct, last_status) == (percent, status) else 1


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
