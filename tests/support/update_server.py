#!/usr/bin/env python3
"""Loopback HTTP server for the update facility tests.

Usage: update_server.py DIR [PORT]
Serves the files of DIR on 127.0.0.1 at PORT (default: a free port) and
prints the port on the first line of standard output. Paths:
  /<name>           the file with a Content-Length
  /nolength/<name>  the file without a Content-Length (ends by closing)
  /slow/<name>      the file with a Content-Length, 64 bytes every 100 ms
  /missing          404
It runs until standard input closes or it is killed.
"""
import http.server
import os
import sys
import threading
import time

ROOT = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        mode = "plain"
        for prefix in ("/nolength/", "/slow/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = "/" + path[len(prefix):]
        name = os.path.basename(path)
        full = os.path.join(ROOT, name)
        if not name or not os.path.isfile(full):
            self.send_error(404)
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if mode == "slow":
                for i in range(0, len(data), 64):
                    self.wfile.write(data[i:i + 64])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
