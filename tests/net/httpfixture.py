#!/usr/bin/env python3
"""Serves a folder over HTTP on loopback for the tests and the benchmark.

nginx (unprivileged, its files in a temporary folder) serves ROOT; in
front of it a small proxy of our own passes requests through or spoils
them on purpose. A URL through the proxy names its fault first:

    /pass/0/NAME      as nginx answers
    /drop/N/NAME      the first reply that holds byte N is cut just before it
    /stall/N/NAME     the first reply that holds byte N stops sending just before it
    /error/K/NAME     the K-th request gets 500 Internal Server Error (once)
    /errors/0/NAME    every request gets 500
    /lie/K/NAME       the K-th request's Content-Range claims other bytes (once)
    /lies/0/NAME      every range reply claims other bytes
    /change/K/NAME    from the K-th request on, another ETag and Last-Modified
    /grow/K/NAME      from the K-th request on, Content-Range gives another size
    /noranges/0/NAME  no Range goes to nginx and no Accept-Ranges comes back

Prints "NGINX_PORT PROXY_PORT WORKDIR TLS_PORT" once both listen (TLS_PORT:
nginx with a self-signed certificate, 0 without openssl), and runs until
standard input closes. --rate BYTES sets nginx's limit_rate; --pace BYTES
limits each connection to the proxy to BYTES a second, across the requests
it carries (a token bucket of 256 KiB), as object stores and download
servers limit a connection: nginx's limit_rate lets every request send its
first second at full speed, so ranges shorter than that are never slowed.
"""

import argparse
import http.client
import http.server
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 64 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def self_signed(workdir):
    """A certificate no system trusts, for the check that TLS is verified."""
    key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (key, cert) if made.returncode == 0 else None


def start_nginx(root, rate, workdir):
    port = free_port()
    tls = self_signed(workdir) if shutil.which("openssl") else None
    tls_port = free_port() if tls else 0
    tls_server = f"""
    server {{
        listen 127.0.0.1:{tls_port} ssl;
        ssl_certificate {tls[1]};
        ssl_certificate_key {tls[0]};
        root {root};
    }}""" if tls else ""
    user = "user root root;\n" if os.geteuid() == 0 else ""
    limit = f"limit_rate {rate};\n" if rate else ""
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 2;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {workdir}/access.log;
    log_format sent '$request_uri $status $bytes_sent $http_range';
    client_body_temp_path {workdir}/body;
    proxy_temp_path {workdir}/proxy;
    fastcgi_temp_path {workdir}/fastcgi;
    uwsgi_temp_path {workdir}/uwsgi;
    scgi_temp_path {workdir}/scgi;
    keepalive_requests 100000;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        access_log {workdir}/sent.log sent;
        {limit}
    }}{tls_server}
}}
""")
    process = subprocess.Popen(["nginx", "-p", workdir, "-c", conf], stdin=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port, tls_port
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.05)
    process.kill()
    sys.exit("httpfixture: nginx did not start; see " + os.path.join(workdir, "error.log"))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {}
        self.fired = set()

    def count(self, name):
        with self.lock:
            self.requests[name] = self.requests.get(name, 0) + 1
            return self.requests[name]

    def fire_once(self, key):
        with self.lock:
            if key in self.fired:
                return False
            self.fired.add(key)
            return True


def make_handler(upstream, state, pace):
    burst = 256 * 1024

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.tokens = burst
            self.last = time.monotonic()

        def log_message(self, *args):
            pass

        def paced_write(self, data):
            for at in range(0, len(data), 16384):
                piece = data[at : at + 16384]
                if pace:
                    now = time.monotonic()
                    self.tokens = min(burst, self.tokens + (now - self.last) * pace)
                    self.last = now
                    self.tokens -= len(piece)
                    if self.tokens < 0:
                        time.sleep(-self.tokens / pace)
                self.wfile.write(piece)

        def do_GET(self):
            self.handle_one(True)

        def do_HEAD(self):
            self.handle_one(False)

        def handle_one(self, with_body):
            parts = self.path.split("/", 3)
            if len(parts) < 4:
                self.send_error(404)
                return
            _, fault, arg, rest = parts
            arg = int(arg)
            key = (fault, arg, rest)
            number = state.count(key)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            if fault == "noranges":
                headers = {k: v for k, v in headers.items() if k.lower() not in ("range", "if-range")}
            if (fault == "error" and number == arg) or fault == "errors":
                body = b"<html>busy</html>"
                self.send_response(500)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)
                return
            connection = http.client.HTTPConnection("127.0.0.1", upstream)
            connection.request(self.command, "/" + rest, headers=headers)
            reply = connection.getresponse()
            first = 0
            self.send_response(reply.status, reply.reason)
            for name, value in reply.getheaders():
                lower = name.lower()
                if lower in ("connection", "keep-alive", "server", "date"):
                    continue
                if fault == "noranges" and lower == "accept-ranges":
                    continue
                if lower == "content-range":
                    range_text = value.split()[1]
                    if range_text.startswith("*"):
                        pass
                    else:
                        span, total = range_text.split("/")
                        a, b = (int(x) for x in span.split("-"))
                        first = a
                        if (fault == "lie" and number == arg) or fault == "lies":
                            value = f"bytes {a + 1}-{b + 1}/{total}"
                        if fault == "grow" and number >= arg:
                            value = f"bytes {a}-{b}/{int(total) + 1}"
                if fault == "change" and number >= arg:
                    if lower == "etag":
                        value = '"changed-' + value.strip('"') + '"'
                    if lower == "last-modified":
                        value = "Mon, 01 Jan 2035 00:00:00 GMT"
                self.send_header(name, value)
            self.end_headers()
            if not with_body:
                reply.read()
                connection.close()
                return
            at = first
            try:
                while True:
                    data = reply.read(CHUNK)
                    if not data:
                        break
                    end = at + len(data)
                    if fault in ("drop", "stall") and at <= arg < end and state.fire_once(key):
                        self.paced_write(data[: arg - at])
                        self.wfile.flush()
                        if fault == "stall":
                            time.sleep(60)
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                    self.paced_write(data)
                    at = end
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            finally:
                connection.close()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gives up on a spoilt reply is what the faults are for.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--rate", default="")
    parser.add_argument("--pace", type=int, default=0)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="evizad-nginx-")
    nginx, nginx_port, tls_port = start_nginx(os.path.abspath(args.root), args.rate, workdir)
    try:
        proxy = Server(("127.0.0.1", 0), make_handler(nginx_port, State(), args.pace))
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        print(nginx_port, proxy.server_address[1], workdir, tls_port, flush=True)
        sys.stdin.read()
        proxy.shutdown()
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
