#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the node's whole-process tests.

serve: answers GET requests with the files of --root, with the status --status (200 unless
       given; 404 for a file that is not there).
hang:  accepts connections and never answers them.
The chosen port is written to --port-file once the socket listens.
"""
import argparse
import http.server
import os
import socket
import ssl
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["serve", "hang"], default="serve")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--root")
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()

    if a.mode == "hang":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(s.getsockname()[1]))
        os.rename(a.port_file + ".tmp", a.port_file)
        held = []
        while True:
            c, _ = s.accept()
            held.append(c)

    root = a.root

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = os.path.join(root, self.path.lstrip("/"))
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "9")
                self.end_headers()
                self.wfile.write(b"not found")
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(a.status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    serve_tls(Handler, a.cert, a.key, a.port_file)


def serve_tls(handler, cert, key, port_file):
    """Serves HTTPS on 127.0.0.1 at a free port, written to port_file once listening."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
