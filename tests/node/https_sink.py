#!/usr/bin/env python3
"""An HTTPS sink on 127.0.0.1 for the node's tests: every POST is recorded and answered
with the status given on the command line.

Each request is written to --out-dir as request-N.json: {"path", "content_type", "body"}
(the body as text). The chosen port is written to --port-file once the socket listens.
"""
import argparse
import http.server
import json
import os
import threading

from https_server import serve_tls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
    lock = threading.Lock()
    seen = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            with lock:
                seen[0] += 1
                k = seen[0]
            record = {"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                      "body": body.decode("utf-8", "replace")}
            tmp = os.path.join(a.out_dir, "request-%d.tmp" % k)
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(record, f)
            os.rename(tmp, os.path.join(a.out_dir, "request-%d.json" % k))
            self.send_response(a.status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    serve_tls(Handler, a.cert, a.key, a.port_file)


if __name__ == "__main__":
    main()
