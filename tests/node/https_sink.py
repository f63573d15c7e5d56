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
import ssl
import threading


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

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
