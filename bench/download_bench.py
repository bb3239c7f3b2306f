#!/usr/bin/env python3
"""Times the download engine against curl and aria2c, and calculateSHA256 against openssl.

Started by bench/download_bench.sh, which builds the program first. Serves the files with
nginx on 127.0.0.1 only (plain HTTP, HTTPS with HTTP/2, and a location capped per connection),
runs every case REPEATS times, prints the median and best of each, the ratios and the goals.
Everything it starts is stopped and its directory removed on every way out.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
CAP_RATE = "32m"  # nginx's "m" is 1,048,576 bytes: 32 MiB/s per connection
RUN_LIMIT = 300   # seconds for any one command; a case that takes longer is an error


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_file(path, size):
    # Random data: nothing on the way can compress it.
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_cert(work):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def start_nginx(work, root, http_port, https_port, cert, key):
    ngx = os.path.join(work, "nginx")
    os.makedirs(ngx)
    p = lambda n: os.path.join(ngx, n)
    # As root, the workers would otherwise run as "nobody" and could not read the files.
    user = "user root;" if os.geteuid() == 0 else ""
    locations = """
        root %s;
        location /files/ { }
        # No byte ranges and no "Accept-Ranges": the engine takes its single stream.
        location /single/ { alias %s/files/; max_ranges 0; }
        location /capped/ { alias %s/files/; limit_rate %s; }
        location /capped-single/ { alias %s/files/; limit_rate %s; max_ranges 0; }
""" % (root, root, root, CAP_RATE, root, CAP_RATE)
    with open(p("nginx.conf"), "w") as f:
        f.write("""%s
daemon off;
worker_processes 2;
pid %s;
error_log %s warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path %s;
    proxy_temp_path %s;
    fastcgi_temp_path %s;
    uwsgi_temp_path %s;
    scgi_temp_path %s;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {
        listen 127.0.0.1:%d;
        %s
    }
    server {
        listen 127.0.0.1:%d ssl http2;
        ssl_certificate %s;
        ssl_certificate_key %s;
        %s
    }
}
""" % (user, p("nginx.pid"), p("error.log"), p("body"), p("proxy"), p("fastcgi"), p("uwsgi"),
            p("scgi"), http_port, locations, https_port, cert, key, locations))
    proc = subprocess.Popen(["nginx", "-p", ngx + "/", "-c", p("nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 10
    for port in (http_port, https_port):
        while True:
            if proc.poll() is not None:
                sys.exit("nginx did not start:\n" + open(p("error.log")).read())
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > end:
                    sys.exit("nginx did not listen on %d" % port)
                time.sleep(0.05)
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)  # the master stops its workers
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(argv, work):
    """Runs argv; returns (wall s, cpu s, peak RSS MiB).

    GNU time reports CPU and peak memory: a child forked from Python would inherit Python's
    peak resident size, which Linux keeps across exec.
    """
    stats = os.path.join(work, "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                   proc.stderr.decode(errors="replace").strip()))
    with open(stats) as f:
        user, system, peak_kib = f.read().split()[-3:]
    return wall, float(user) + float(system), int(peak_kib) / 1024


class Case:
    def __init__(self, group, name, size, argv, out=None, source=None):
        self.group, self.name, self.size, self.argv = group, name, size, argv
        self.out, self.source = out, source
        self.runs = []

    def run(self, check, work):
        if self.out and os.path.exists(self.out):
            os.remove(self.out)
        self.runs.append(measure(self.argv, work))
        if self.out:
            got = os.path.getsize(self.out)
            if got != self.size:
                raise RuntimeError("%s: %d bytes, expected %d" % (self.name, got, self.size))
            if check and subprocess.run(["cmp", "-s", self.out, self.source]).returncode != 0:
                raise RuntimeError("%s: the file differs from the served one" % self.name)
            os.remove(self.out)
            control = self.out + ".aria2"
            if os.path.exists(control):
                os.remove(control)

    def median(self, i):
        return statistics.median(r[i] for r in self.runs)

    def best_wall(self):
        return min(r[0] for r in self.runs)

    def mibps(self, wall):
        return self.size / MIB / wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="the kestrova_bench program")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--capped-mib", type=int, default=128)
    ap.add_argument("--small-mib", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cut-mib", type=int, default=40)
    ap.add_argument("--cut-at-mib", type=int, default=6)
    ap.add_argument("--only", help="run only the groups whose title contains this text")
    args = ap.parse_args()
    for tool in ("nginx", "curl", "aria2c", "openssl", "cmp", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("missing %s (bash scripts/setup.sh installs it)" % tool)

    # A plain kill still stops nginx and removes the files (through the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None  # no disk in the figures
    work = tempfile.mkdtemp(prefix="kestrova-bench.", dir=base)
    nginx = None
    try:
        root = os.path.join(work, "www")
        os.makedirs(os.path.join(root, "files"))
        out_dir = os.path.join(work, "out")
        os.makedirs(out_dir)
        sizes = {"big.bin": args.size_mib * MIB, "capped.bin": args.capped_mib * MIB,
                 "small.bin": args.small_mib * MIB}
        for name, size in sizes.items():
            make_file(os.path.join(root, "files", name), size)
        cert, key = make_cert(work)
        http_port, https_port = free_port(), free_port()
        nginx = start_nginx(work, root, http_port, https_port, cert, key)

        bench = os.path.abspath(args.bench)
        cases = []

        def downloads(group, scheme, port, location, name, tools):
            size = sizes[name]
            url = lambda loc: "%s://127.0.0.1:%d/%s/%s" % (scheme, port, loc, name)
            source = os.path.join(root, "files", name)
            ca = [cert] if scheme == "https" else []
            out = os.path.join(out_dir, "out.bin")
            for tool in tools:
                if tool == "native parallel":
                    argv = [bench, "download", url(location), out] + ca
                elif tool == "native single":
                    single = "single" if location == "files" else location + "-single"
                    argv = [bench, "download", url(single), out] + ca
                elif tool == "curl":
                    argv = ["curl", "-sS", "--fail", "-o", out, url(location)]
                    if scheme == "https":
                        argv[1:1] = ["--http2", "--cacert", cert]
                elif tool == "aria2c -x4 -s4":
                    argv = ["aria2c", "-q", "-x4", "-s4", "--allow-overwrite=true",
                            "--auto-file-renaming=false", "-d", out_dir, "-o", "out.bin",
                            url(location)]
                    if scheme == "https":
                        argv.insert(1, "--ca-certificate=" + cert)
                cases.append(Case(group, tool, size, argv, out, source))

        all_tools = ["native parallel", "native single", "curl", "aria2c -x4 -s4"]
        downloads("HTTP, %d MiB" % args.size_mib, "http", http_port, "files", "big.bin", all_tools)
        downloads("HTTPS + HTTP/2, %d MiB" % args.size_mib, "https", https_port, "files",
                  "big.bin", all_tools)
        downloads("HTTP capped at %s/s per connection, %d MiB" % (CAP_RATE, args.capped_mib),
                  "http", http_port, "capped", "capped.bin", all_tools)
        downloads("HTTP, %d MiB (memory at a small size)" % args.small_mib, "http", http_port,
                  "files", "small.bin", ["native parallel", "native single"])
        big = os.path.join(root, "files", "big.bin")
        cases.append(Case("SHA-256 of %d MiB" % args.size_mib, "native calculateSHA256",
                          sizes["big.bin"], [bench, "sha", big]))
        cases.append(Case("SHA-256 of %d MiB" % args.size_mib, "openssl dgst -sha256",
                          sizes["big.bin"], ["openssl", "dgst", "-sha256", big]))

        if args.only:
            cases = [c for c in cases if args.only in c.group]
        # Rounds rather than one case after another: a burst of load from elsewhere on the
        # machine then spreads over every case instead of spoiling one.
        for r in range(args.repeats):
            for c in cases:
                c.run(check=(r == 0), work=work)
            print("round %d of %d done" % (r + 1, args.repeats), file=sys.stderr)
        report(cases, args)
        if not args.only or "cut" in args.only:
            cut_connections(args, bench, work)
    finally:
        if nginx:
            stop(nginx)
        shutil.rmtree(work, ignore_errors=True)


def cut_connections(args, bench, work):
    """The engine through connections that break off after --cut-at-mib, against the same file
    uncut, both from the test server (nginx cannot cut an answer)."""
    root = os.path.join(work, "cut")
    os.makedirs(root)
    size = args.cut_mib * MIB
    make_file(os.path.join(root, "cut.bin"), size)
    state = os.path.join(work, "cut-state.json")
    server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..",
                                                            "tools", "distserver", "distserver.py"),
                               "--root", root, "--state", state, "--parent-pid", str(os.getpid())],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 20
        while not os.path.exists(state) or not open(state).read().strip():
            if server.poll() is not None or time.monotonic() > end:
                sys.exit("the test server did not start")
            time.sleep(0.1)
        port = json.load(open(state))["ports"]["http"]
        base = "http://127.0.0.1:%d" % port
        out = os.path.join(work, "cut-out.bin")
        rows = []
        for name, faults in (("uncut", ""), ("cut at %d MiB" % args.cut_at_mib,
                                             "/_f/close=%d" % (args.cut_at_mib * MIB))):
            walls, ratios = [], []
            for _ in range(args.repeats):
                subprocess.run(["curl", "-sS", base + "/_control/reset"], check=True,
                               stdout=subprocess.DEVNULL)
                if os.path.exists(out):
                    os.remove(out)
                wall = measure([bench, "download", base + faults + "/cut.bin", out], work)[0]
                if os.path.getsize(out) != size:
                    raise RuntimeError("%s: %d bytes" % (name, os.path.getsize(out)))
                got = json.loads(subprocess.run(["curl", "-sS", base + "/_control/requests"],
                                                check=True, capture_output=True).stdout)
                walls.append(wall)
                ratios.append(sum(r.get("sent", 0) for r in got) / size)
            rows.append((name, statistics.median(walls), max(ratios)))
        print("\nCut connections, %d MiB from the test server (native parallel)" % args.cut_mib)
        print("  %-24s %10s %22s" % ("", "wall s", "bytes served/delivered"))
        for name, wall, ratio in rows:
            print("  %-24s %10.3f %22.3f" % (name, wall, ratio))
        print("  %-24s %10.2f" % ("cut / uncut time", rows[1][1] / rows[0][1]))
    finally:
        stop(server)


def report(cases, args):
    if args.only:
        return print_table(cases, args)
    print_table(cases, args)
    print_goals(cases)


def print_table(cases, args):
    print("Each case ran %d times; median (and best) wall time, median CPU time and peak RSS."
          % args.repeats)
    group = None
    for c in cases:
        if c.group != group:
            group = c.group
            print("\n%s" % group)
            print("  %-24s %16s %18s %9s %10s" % ("", "wall s (best)", "MiB/s (best)", "CPU s",
                                                 "peak MiB"))
        wall, best = c.median(0), c.best_wall()
        print("  %-24s %7.3f (%6.3f) %8.1f (%7.1f) %9.3f %10.1f" % (
            c.name, wall, best, c.mibps(wall), c.mibps(best), c.median(1), c.median(2)))


def print_goals(cases):
    def find(group_prefix, name):
        for c in cases:
            if c.group.startswith(group_prefix) and c.name == name:
                return c
        raise KeyError(name)

    def ratio(a, b):  # throughput of a over b, on median wall times
        return b.median(0) / a.median(0)

    goals = []
    cap = "HTTP capped"
    goals.append(("capped: native parallel / aria2c -x4 -s4", ratio(
        find(cap, "native parallel"), find(cap, "aria2c -x4 -s4")), 1.10))
    for g in ("HTTP,", "HTTPS"):
        label = "HTTP" if g == "HTTP," else "HTTPS+h2"
        goals.append(("%s: native single / curl" % label,
                      ratio(find(g, "native single"), find(g, "curl")), 0.95))
        goals.append(("%s: native parallel / curl" % label,
                      ratio(find(g, "native parallel"), find(g, "curl")), 0.90))
    goals.append(("SHA-256: native / openssl", ratio(
        find("SHA", "native calculateSHA256"), find("SHA", "openssl dgst -sha256")), 0.95))
    print("\nRatios of throughput (median wall times; above 1 = the engine is faster)")
    for name, value, goal in goals:
        print("  %-42s %6.2f   goal >= %.2f  %s" % (name, value, goal,
                                                    "met" if value >= goal else "MISSED"))
    peak = max(c.median(2) for c in cases if c.name.startswith("native"))
    print("  %-42s %6.1f   goal <  16.0  %s" % ("native peak memory, MiB (largest median)", peak,
                                                 "met" if peak < 16 else "MISSED"))
    print("\n(other ratios)")
    for g in ("HTTP,", "HTTPS", cap):
        for n in ("native parallel", "native single"):
            print("  %-42s %6.2f" % ("%s: %s / aria2c" % (g.rstrip(","), n),
                                     ratio(find(g, n), find(g, "aria2c -x4 -s4"))))


if __name__ == "__main__":
    main()
