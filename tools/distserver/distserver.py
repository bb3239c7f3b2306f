#!/usr/bin/env python3
"""The distribution test server: a local stand-in for the distribution server, with faults on
request. Python 3 standard library only (plus the openssl, tinyproxy and nginx programs when
asked for). See README.md in this directory for the switches."""

import argparse
import email.utils
import gzip
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()
LOG_LOCK = threading.Lock()
REQUESTS = []  # what the servers received, in order
CONN_IDS = iter(range(1, 1 << 62))
CONN_LOCK = threading.Lock()
CONFIG = {}  # filled by main(): ports, host alias, root, check file
FAILED_GETS = {}  # path -> GET requests answered 503 by "failfirst"
SERVED_GETS = {}  # path -> GET requests counted by "changeafter"
CUT_GETS = {}  # path -> GET answers cut by "closefirst"
# Large served files kept in memory while unchanged: reading a 100 MB archive again for every
# HEAD and range made each request wait for a copy of the whole file, a delay a real server
# does not have (and the client's first bytes came late by as much).
FILE_CACHE = {}  # full path -> ((size, mtime_ns, inode), bytes)
FILE_CACHE_LOCK = threading.Lock()
CACHED_FROM = 1 << 20


def read_served(full):
    st = os.stat(full)
    if st.st_size < CACHED_FROM:
        with open(full, "rb") as f:
            return f.read(), st
    key = (st.st_size, st.st_mtime_ns, st.st_ino)
    with FILE_CACHE_LOCK:
        hit = FILE_CACHE.get(full)
        if hit is not None and hit[0] == key:
            return hit[1], st
        with open(full, "rb") as f:
            data = f.read()
        # Only when the file did not change while it was read.
        if len(data) == st.st_size:
            FILE_CACHE[full] = (key, data)
        return data, st


def next_conn_id():
    with CONN_LOCK:
        return next(CONN_IDS)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def parse_faults(path):
    """Splits "/_f/a=1,b=2/_f/c=3/rest" into ({a:1, b:2, c:3}, "/rest")."""
    opts = {}
    while path.startswith("/_f/"):
        rest = path[4:]
        cut = rest.find("/")
        switches, path = (rest, "/") if cut < 0 else (rest[:cut], rest[cut:])
        for item in switches.split(","):
            if not item:
                continue
            key, _, value = item.partition("=")
            opts[key] = urllib.parse.unquote(value) if value else "1"
    return opts, path


def fault_prefix(opts):
    if not opts:
        return ""
    return "/_f/" + ",".join(
        k + "=" + urllib.parse.quote(v, safe="") for k, v in opts.items())


def drop_code(opts):
    """The redirect status stays only while redirects remain."""
    if not any(k in opts for k in ("redirect", "goto", "location")):
        opts.pop("code", None)


def parse_range(header, size):
    """One "bytes=a-b" range as (start, end inclusive); None when absent or not one range;
    "unsatisfiable" when it lies beyond the file."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    wanted = header[6:].strip()
    first, _, last = wanted.partition("-")
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1)
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return "unsatisfiable"
    return (start, min(end, size - 1))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "distserver/1"
    # Head and body go out in separate writes: without this, Nagle's algorithm and delayed
    # acknowledgements add 40 ms to every answer.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.conn_id = next_conn_id()

    def log_message(self, fmt, *args):
        if CONFIG.get("verbose"):
            sys.stderr.write("%s %s\n" % (self.server.name, fmt % args))

    def do_GET(self):
        self.handle_any(head=False)

    def do_HEAD(self):
        self.handle_any(head=True)

    # ---- helpers

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "server": self.server.name,
            "port": self.server.server_address[1],
            "conn": self.conn_id,
            "version": self.request_version,
        }
        with LOG_LOCK:
            REQUESTS.append(entry)
        self.entry = entry

    def sleep(self, seconds):
        if seconds > 0:
            STOP.wait(seconds)

    def send_simple(self, status, body=b"", ctype="text/plain; charset=utf-8", extra=None,
                    head=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def redirect_base(self, target):
        """The scheme, host and port of a named listener."""
        host = CONFIG.get("redirect_host") or "127.0.0.1"
        ports = CONFIG["ports"]
        scheme = "https" if target in ("https", "cdn-https", "https-settings", "https-script",
                                     "https-fallback", "untrusted") else "http"
        port = ports.get(target)
        if not port:
            return None
        return "%s://%s:%d" % (scheme, host, port)

    # ---- the request

    def handle_any(self, head):
        self.record()
        self.version_tag = None  # (tag, modification time) of a served file
        target = self.path
        if target.startswith(("http://", "https://")):
            # The absolute form that requests through a proxy use (Wine sends it even inside
            # a CONNECT tunnel).
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        raw_path, _, query = target.partition("?")
        opts, path = parse_faults(raw_path)
        path = urllib.parse.unquote(path)
        qs = ("?" + query) if query else ""

        if path.startswith("/_control/"):
            return self.control(path, query, head)

        if "delayhead" in opts:
            self.sleep(float(opts["delayhead"]))
            if STOP.is_set():
                return

        # Redirects: a chain of N hops on this listener, then (optionally) one to another.
        if int(opts.get("redirect", "0")) > 0:
            n = int(opts["redirect"]) - 1
            rest = dict(opts)
            if n > 0:
                rest["redirect"] = str(n)
            else:
                del rest["redirect"]
            rest.pop("delayhead", None)
            drop_code(rest)
            return self.send_redirect(fault_prefix(rest) + path + qs, opts, head)
        if "goto" in opts:
            rest = dict(opts)
            target = rest.pop("goto")
            host = rest.pop("host", None)
            rest.pop("delayhead", None)
            drop_code(rest)
            base = self.redirect_base(target)
            if base is None:
                return self.send_simple(500, b"no such listener: " + target.encode(), head=head)
            if host:
                scheme, _, hostport = base.partition("://")
                base = "%s://%s:%s" % (scheme, host, hostport.rpartition(":")[2])
            return self.send_redirect(base + fault_prefix(rest) + path + qs, opts, head)
        if "location" in opts:
            return self.send_redirect(opts["location"], opts, head)

        if "failfirst" in opts and not head:
            # Counted per path, whatever the query: a retry with another query counts on.
            with LOG_LOCK:
                failed = FAILED_GETS.get(path, 0)
                if failed < int(opts["failfirst"]):
                    FAILED_GETS[path] = failed + 1
            if failed < int(opts["failfirst"]):
                return self.send_simple(503, b"failing the first requests\n", head=head)

        if "status" in opts:
            code = int(opts["status"])
            body = b"" if code in (204, 304) else ("status %d\n" % code).encode()
            return self.send_simple(code, body, head=head)

        # The content: the update check's record, or a file of the served directory.
        if path == "/api/updater/check" or path.startswith("/api/updater/check/"):
            check = CONFIG["check_file"]
            if not os.path.isfile(check):
                return self.send_simple(404, b"no update check record\n", head=head)
            with open(check, "rb") as f:
                data = f.read()
            ctype = "application/json"
        else:
            full = os.path.realpath(os.path.join(CONFIG["root"], path.lstrip("/")))
            root = os.path.realpath(CONFIG["root"])
            if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
                return self.send_simple(404, b"not found\n", head=head)
            data, st = read_served(full)
            ctype = "application/octet-stream"
            mtime = st.st_mtime
            tag = "%x-%x" % (len(data), st.st_mtime_ns)
            if "changeafter" in opts:
                # The file is replaced on the server after N GET requests: from then on the
                # PATH.v2 file is served when there is one (else the same bytes), and either
                # way under another validator.
                with LOG_LOCK:
                    served = SERVED_GETS.get(path, 0)
                    if not head:
                        SERVED_GETS[path] = served + 1
                if served >= int(opts["changeafter"]):
                    if os.path.isfile(full + ".v2"):
                        with open(full + ".v2", "rb") as f:
                            data = f.read()
                    tag += "-v2"
                    mtime += 1
            self.version_tag = (tag, mtime)
        self.send_content(data, ctype, opts, head)

    def send_redirect(self, location, opts, head):
        code = int(opts.get("code", "302"))
        size = int(opts.get("redirectbody", "0"))
        if not size:
            return self.send_simple(code, b"redirect\n", extra={"Location": location},
                                    head=head)
        # A redirect with a body of SIZE bytes, cut after "redirectcut" bytes (then the
        # connection closes).
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(size))
        self.send_header("Location", location)
        self.end_headers()
        if head:
            return
        cut = min(size, int(opts.get("redirectcut", str(size))))
        sent = 0
        while sent < cut:
            n = min(16384, cut - sent)
            self.wfile.write(b"r" * n)
            sent += n
        self.wfile.flush()
        if cut < size:
            self.close_connection = True

    def send_content(self, data, ctype, opts, head):
        size = len(data)
        status = 200
        headers = {"Content-Type": ctype}
        if "noaccept" not in opts:
            headers["Accept-Ranges"] = opts.get("acceptranges", "bytes")
        # Validators of a served file: a strong ETag from its length and modification time
        # (and version), and Last-Modified.
        etag = last_modified = None
        if self.version_tag is not None and "novalidator" not in opts:
            tag, mtime = self.version_tag
            if "noetag" not in opts:
                etag = '"%s"' % tag
                headers["ETag"] = etag
            last_modified = email.utils.formatdate(mtime, usegmt=True)
            headers["Last-Modified"] = last_modified
        accepts_gzip = "gzip" in (self.headers.get("Accept-Encoding") or "")
        gz = opts.get("gzip")
        range_header = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        resumed = opts.get("resumed") if if_range is not None else None
        if if_range is not None and resumed != "ignore" and if_range not in (etag, last_modified):
            range_header = None  # the file is not the one the client holds a part of: all of it
        if resumed == "200":
            range_header = None
        rng = None if ("norange" in opts or gz) else parse_range(range_header, size)
        if rng == "unsatisfiable":
            return self.send_simple(416, b"", extra={"Content-Range": "bytes */%d" % size},
                                    head=head)
        if rng is not None:
            start, end = rng
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (
                start + (resumed == "start"), end + (resumed == "start"), size + (resumed == "total"))
            # A view, not a copy: copying a quarter of a 100 MB file held the other answers
            # back (about 0.1 s each, one after another), which no real server does.
            data = memoryview(data)[start:end + 1]
            if "rangeextra" in opts:
                data = bytes(data) + b"X" * int(opts["rangeextra"])
            if "failrange" in opts or "rangerate" in opts:
                # Faults of ranged answers only: the range that starts at byte "failrange"
                # ends after its head, the others go at "rangerate" bytes a second.
                opts = {k: v for k, v in opts.items() if k not in ("stall", "reset", "close", "rate")}
                if opts.get("failrange") == str(start):
                    opts["close"] = "0"
                elif "rangerate" in opts:
                    opts["rate"] = opts["rangerate"]
        elif gz == "force" or (gz and accepts_gzip):
            data = gzip.compress(data, mtime=0)  # the same bytes every time
            headers["Content-Encoding"] = opts.get("encoding", "gzip")
        nolength = "nolength" in opts
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if nolength:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if head:
            return
        self.send_body(data, opts)

    def send_body(self, data, opts):
        cut = None
        for key in ("stall", "reset", "close"):
            if key in opts:
                cut = (key, int(opts[key]))
        if cut is not None and "closefirst" in opts:
            # Only the first N answers of the path (any query) are cut.
            path = parse_faults(self.path.partition("?")[0])[1]
            with LOG_LOCK:
                n = CUT_GETS.get(path, 0)
                CUT_GETS[path] = n + 1
            if n >= int(opts["closefirst"]):
                cut = None
        rate = int(opts.get("rate", "0"))
        limit = len(data) if cut is None else min(cut[1], len(data))
        sent = 0
        step = 16384 if not rate else max(1, min(16384, rate // 10))
        # Paced to the time since the first byte, so that a late wake-up (a loaded processor)
        # is made up for and the cap is the rate, not the rate less this server's delays.
        began = time.monotonic()
        while sent < limit:
            chunk = data[sent:min(limit, sent + step)]
            # Counted before it goes out, so a client never sees bytes not yet counted.
            with LOG_LOCK:
                self.entry["sent"] = sent + len(chunk)
            self.wfile.write(chunk)
            self.wfile.flush()
            sent += len(chunk)
            if rate:
                self.sleep(began + sent / rate - time.monotonic())
                if STOP.is_set():
                    return
        if cut is None:
            return
        kind = cut[0]
        self.close_connection = True
        if kind == "stall":
            # Holds the connection open without sending until the client gives up.
            self.connection.settimeout(0.2)
            deadline = time.monotonic() + float(opts.get("stallsecs", "120"))
            while time.monotonic() < deadline and not STOP.is_set():
                try:
                    if self.connection.recv(1) == b"":
                        break
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
        elif kind == "reset":
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass

    # ---- control endpoint

    def control(self, path, query, head):
        q = urllib.parse.parse_qs(query)
        if path == "/_control/requests":
            needle = q.get("path", [""])[0]
            with LOG_LOCK:
                found = [r for r in REQUESTS if needle in r["path"]
                         and not r["path"].startswith("/_control/")]
            body = json.dumps(found).encode()
            return self.send_simple(200, body, "application/json", head=head)
        if path == "/_control/reset":
            with LOG_LOCK:
                REQUESTS.clear()
            return self.send_simple(200, b"ok\n", head=head)
        if path == "/_control/config":
            body = json.dumps(CONFIG["state"]).encode()
            return self.send_simple(200, body, "application/json", head=head)
        if path == "/_control/proxylog":
            log = CONFIG.get("proxy_log")
            data = b""
            if log and os.path.exists(log):
                with open(log, "rb") as f:
                    data = f.read()
            return self.send_simple(200, data, head=head)
        return self.send_simple(404, b"unknown control\n", head=head)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, addr, tls=None):
        self.name = name
        self.tls = tls
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake happens in the handler's thread, on the first read.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if CONFIG.get("verbose"):
            super().handle_error(request, client_address)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_certs(directory, names):
    """A test CA, a server certificate it signed for `names`, and an unrelated self-signed
    certificate, all made with openssl."""
    os.makedirs(directory, exist_ok=True)
    d = lambda n: os.path.join(directory, n)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", d("ca.key"), "-out", d("ca.pem"),
         "-days", "30", "-subj", "/CN=Kestrova Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    san = ",".join(("IP:" if n[0].isdigit() or ":" in n else "DNS:") + n for n in names)
    with open(d("server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" % san)
    run(["openssl", "req", "-new", *ec, "-keyout", d("server.key"), "-out", d("server.csr"),
         "-subj", "/CN=localhost"])
    run(["openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey",
         d("ca.key"), "-CAcreateserial", "-out", d("server.pem"), "-days", "30",
         "-extfile", d("server.ext")])
    run(["openssl", "req", "-x509", *ec, "-keyout", d("untrusted.key"), "-out",
         d("untrusted.pem"), "-days", "30", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=" + san])
    # DER copies for Windows certificate stores.
    run(["openssl", "x509", "-in", d("ca.pem"), "-outform", "DER", "-out", d("ca.der")])


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


# The credentials of the proxy that asks for them (tinyproxy takes no ':' or '@' in them).
PROXY_AUTH = ("kestrova", "s3cret-word")


def host_alias():
    """A name of this machine, other than "localhost", that resolves to a loopback address:
    it lets a test reach the local servers through a proxy, which loopback names bypass."""
    try:
        name = socket.gethostname()
        if name and name != "localhost" and socket.gethostbyname(name).startswith("127."):
            return name
    except OSError:
        pass
    return ""


def start_tinyproxy(directory, port, name="tinyproxy", auth=None):
    conf = os.path.join(directory, name + ".conf")
    log = os.path.join(directory, name + ".log")
    with open(conf, "w") as f:
        f.write('Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n'
                'LogFile "%s"\nLogLevel Connect\nDisableViaHeader Yes\n' % (port, log))
        if auth:
            f.write("BasicAuth %s %s\n" % auth)
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, log


def start_nginx(directory, port, root, cert, key):
    os.makedirs(os.path.join(directory, "nginx"), exist_ok=True)
    conf = os.path.join(directory, "nginx", "nginx.conf")
    p = lambda n: os.path.join(directory, "nginx", n)
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process off;
worker_processes 1;
pid %s;
error_log %s warn;
events { worker_connections 256; }
http {
    access_log %s;
    client_body_temp_path %s;
    proxy_temp_path %s;
    fastcgi_temp_path %s;
    uwsgi_temp_path %s;
    scgi_temp_path %s;
    default_type application/octet-stream;
    gzip on;
    gzip_types application/json text/plain;
    gzip_min_length 1;
    server {
        listen 127.0.0.1:%d ssl http2;
        server_name localhost;
        ssl_certificate %s;
        ssl_certificate_key %s;
        root %s;
        add_header X-Protocol $server_protocol always;
    }
}
""" % (p("nginx.pid"), p("error.log"), p("access.log"), p("body"), p("proxy"), p("fastcgi"),
            p("uwsgi"), p("scgi"), port, cert, key, root))
    return subprocess.Popen(["nginx", "-p", p(""), "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="directory served")
    ap.add_argument("--check-file", help="the update check's JSON record "
                    "(default ROOT/api/updater/check.json)")
    ap.add_argument("--port", type=int, default=0, help="plain HTTP port (0: a free one)")
    ap.add_argument("--cdn-port", type=int, help="a second plain HTTP port, the \"CDN\"")
    ap.add_argument("--tls-dir", help="make a test CA and certificates here and serve HTTPS")
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--tinyproxy", action="store_true", help="also run tinyproxy")
    ap.add_argument("--nginx", action="store_true", help="also run nginx (HTTP/2 over TLS)")
    ap.add_argument("--redirect-host", help="host name put in redirects to other listeners")
    ap.add_argument("--state", help="write the addresses here as JSON once ready")
    ap.add_argument("--parent-pid", type=int, help="exit when this process has gone")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    CONFIG["root"] = root
    CONFIG["check_file"] = os.path.abspath(
        args.check_file or os.path.join(root, "api", "updater", "check.json"))
    CONFIG["verbose"] = args.verbose
    CONFIG["redirect_host"] = args.redirect_host
    alias = host_alias()

    servers = []
    ports = {}
    children = []

    def listen(name, port, tls=None):
        srv = Server(name, ("127.0.0.1", port), tls)
        ports[name] = srv.server_address[1]
        servers.append(srv)

    listen("http", args.port)
    if args.cdn_port is not None:
        listen("cdn", args.cdn_port)
    state = {"root": root, "checkFile": CONFIG["check_file"], "hostAlias": alias}
    if args.tls_dir:
        tls_dir = os.path.abspath(args.tls_dir)
        names = ["localhost", "127.0.0.1", "::1"] + ([alias] if alias else [])
        make_certs(tls_dir, names)
        cert, key = os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key")
        listen("https", args.https_port, tls_context(cert, key))
        if args.cdn_port is not None:
            listen("cdn-https", 0, tls_context(cert, key))
            # For the tests of the Windows proxy settings alone: a Wine process keeps tunnels
            # through a proxy in one pool, and the client keeps the proxy it found for an
            # origin, so listeners no other test reaches keep them apart.
            listen("https-settings", 0, tls_context(cert, key))
            listen("https-script", 0, tls_context(cert, key))
            listen("https-fallback", 0, tls_context(cert, key))
        listen("untrusted", 0, tls_context(os.path.join(tls_dir, "untrusted.pem"),
                                           os.path.join(tls_dir, "untrusted.key")))
        state["caFile"] = os.path.join(tls_dir, "ca.pem")
        state["caDer"] = os.path.join(tls_dir, "ca.der")
        if args.nginx:
            port = free_port()
            children.append(start_nginx(tls_dir, port, root, cert, key))
            ports["nginx"] = port
    # A listener that accepts connections and never sends a byte (a TLS handshake that never
    # ends, a head that never comes).
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    ports["silent"] = silent.getsockname()[1]
    held = []

    def hold():
        while not STOP.is_set():
            try:
                conn, _ = silent.accept()
                held.append(conn)
            except OSError:
                return

    threading.Thread(target=hold, daemon=True).start()
    if args.tinyproxy:
        port = free_port()
        proc, log = start_tinyproxy(args.tls_dir or root, port)
        children.append(proc)
        ports["proxy"] = port
        log = os.path.abspath(log)
        CONFIG["proxy_log"] = log
        state["proxyLog"] = log
        # A second one that asks for Basic credentials.
        port = free_port()
        proc, log = start_tinyproxy(args.tls_dir or root, port, "tinyproxy-auth", PROXY_AUTH)
        children.append(proc)
        ports["proxyauth"] = port
        state["proxyAuthLog"] = os.path.abspath(log)
        state["proxyUser"], state["proxyPassword"] = PROXY_AUTH
    CONFIG["ports"] = ports
    state["ports"] = ports
    state["pid"] = os.getpid()
    CONFIG["state"] = state

    for srv in servers:
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    for name in ("proxy", "proxyauth", "nginx"):
        if name in ports and not wait_port(ports[name]):
            sys.stderr.write("distserver: %s did not start\n" % name)

    def stop(*_):
        STOP.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.state:
        tmp = args.state + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f, indent=1)
        os.replace(tmp, args.state)
    print(json.dumps(state), flush=True)

    while not STOP.wait(0.5):
        if args.parent_pid:
            try:
                os.kill(args.parent_pid, 0)
            except OSError:
                break
    STOP.set()
    for child in children:
        child.terminate()
    for child in children:
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
    for srv in servers:
        srv.shutdown()


if __name__ == "__main__":
    main()
