#!/usr/bin/env python3
"""A scripted update host for the release tests, on 127.0.0.1 only.

Serves the files under ROOT. ROOT/_routes.json, read at every request, maps a
path to an answer instead: {"status": 302, "location": "...", "body": "...",
"content_length": N, "no_length": true}. Writes the port to ROOT/_port and
exits when its standard input closes.
"""
import http.server
import json
import os
import sys
import threading

root = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        routes = {}
        try:
            with open(os.path.join(root, "_routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            pass
        route = routes.get(self.path)
        body = None
        if route is None:
            path = os.path.join(root, self.path.lstrip("/"))
            if os.path.isfile(path):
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
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        if not route.get("no_length"):
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(root, "_port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "_port.tmp"), os.path.join(root, "_port"))
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
