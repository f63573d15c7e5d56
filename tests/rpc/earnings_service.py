#!/usr/bin/env python3
"""A stand-in for the maker's earnings service on 127.0.0.1, over HTTPS, for the node's
whole-process tests.

Every GET of /api/earnings.php is recorded in --out-dir as request-N.txt (the request's path
and query as sent) and answered as --reply-file says at that moment: a JSON object with
"status", "content_type" and "body", or {"hang": true} to keep the connection without an
answer. Every other request is answered 404. The chosen port is written to --port-file once
the socket listens.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--reply-file", required=True)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
    lock = threading.Lock()
    seen = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, status, content_type, body):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if not self.path.startswith("/api/earnings.php"):
                self.answer(404, "text/plain", "not found")
                return
            with lock:
                seen[0] += 1
                k = seen[0]
            tmp = os.path.join(a.out_dir, "request-%d.tmp" % k)
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(self.path)
            os.rename(tmp, os.path.join(a.out_dir, "request-%d.txt" % k))
            with open(a.reply_file, encoding="utf-8") as f:
                reply = json.load(f)
            if reply.get("hang"):
                time.sleep(60)
                return
            self.answer(reply["status"], reply["content_type"], reply["body"])

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            self.answer(404, "text/plain", "not found")

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
