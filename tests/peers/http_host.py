#!/usr/bin/env python3
"""A scripted HTTP(S) host for tests, on 127.0.0.1 only.

usage: http_host.py ROOT [--tls CERT KEY]

Serves the files under ROOT for GET. ROOT/_routes.json, read at every request,
maps "METHOD /path" or "/path" to an answer instead: {"status": 302,
"location": "...", "body": "...", "body_file": "name", "content_length": N,
"no_length": true, "headers": {...}, "delay": seconds}, or a list of such
answers given in turn to the requests of that route, the last one repeating
(the turns start again whenever _routes.json is written). Every request is
appended to ROOT/_log.jsonl as {"method", "path", "headers" (lower-case names),
"body"} (bodies as Latin-1 text). Writes the port to ROOT/_port and exits when
its standard input closes.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

root = sys.argv[1]
log_lock = threading.Lock()
turns_lock = threading.Lock()
turns = {"version": None, "count": {}}


def load_routes():
    try:
        with open(os.path.join(root, "_routes.json")) as f:
            st = os.fstat(f.fileno())
            return json.load(f), (st.st_ino, st.st_mtime_ns)
    except FileNotFoundError:
        return {}, None


def take_turn(key, route, version):
    """The answer of a route given as a list: the next one, the last repeating."""
    if not isinstance(route, list):
        return route
    with turns_lock:
        if turns["version"] != version:
            turns["version"] = version
            turns["count"] = {}
        n = turns["count"].get(key, 0)
        turns["count"][key] = n + 1
    return route[min(n, len(route) - 1)] if route else {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        with log_lock, open(os.path.join(root, "_log.jsonl"), "a") as f:
            f.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": request_body.decode("latin-1"),
            }) + "\n")
        routes, version = load_routes()
        key = self.command + " " + self.path
        if key not in routes:
            key = self.path
        route = take_turn(key, routes.get(key), version)
        body = None
        if route is None:
            path = os.path.join(root, self.path.lstrip("/"))
            if self.command == "GET" and os.path.isfile(path):
                with open(path, "rb") as f:
                    body = f.read()
                route = {}
            else:
                route = {"status": 404}
        if body is None:
            body = route.get("body", "").encode("latin-1")
            if "body_file" in route:
                with open(os.path.join(root, route["body_file"]), "rb") as f:
                    body = f.read()
        if route.get("delay"):
            time.sleep(route["delay"])
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if not route.get("no_length"):
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(root, "_port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "_port.tmp"), os.path.join(root, "_port"))
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
