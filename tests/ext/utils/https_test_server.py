#!/usr/bin/python3
"""HTTPS file server for the model download tests.

A request path is /<mode>/<file path under --root>; the mode picks how the
server answers, so each test chooses a behaviour through its base URL.
Prints the listening port on its first output line. Every request is appended
to --log as "<path> <User-Agent>". While the file --delay names holds a number
of seconds, each new connection waits that long before its TLS handshake, and
the mode "late" waits that long before it answers.
"""
import argparse
import http.server
import os
import socket
import ssl
import struct
import time

MODES = {"ok", "late", "nolength", "short", "reset", "stall", "flood", "badlength", "redirect-http", "redirect-https"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        # The handshake runs at the first read, so a wait here delays it.
        time.sleep(self.server.delay())
        super().setup()

    def do_GET(self):
        with open(self.server.request_log, "a", encoding="utf-8") as log:
            log.write(f"{self.path} {self.headers.get('User-Agent', '')}\n")
        parts = self.path.split("/", 2)
        mode, rest = (parts[1], parts[2]) if len(parts) == 3 else ("", "")
        if mode not in MODES:
            self.send_error(400)
            return
        if mode.startswith("redirect-"):
            scheme = mode[len("redirect-"):]
            self.send_response(302)
            self.send_header("Location", f"{scheme}://127.0.0.1:{self.server.server_port}/ok/{rest}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        root = self.server.root
        path = os.path.realpath(os.path.join(root, rest))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        getattr(self, "serve_" + mode.replace("-", "_"))(data)

    def head(self, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def serve_ok(self, data):
        self.head(len(data))
        self.wfile.write(data)

    def serve_late(self, data):
        time.sleep(self.server.delay())
        self.serve_ok(data)

    def close_tls(self):
        # An orderly TLS close, so the client sees a clean end of the body.
        self.wfile.flush()
        self.close_connection = True
        self.connection.settimeout(2)
        try:
            self.connection.unwrap()
        except OSError:
            pass

    def serve_nolength(self, data):
        self.head(None)
        self.wfile.write(data)
        self.close_tls()

    def serve_badlength(self, data):
        self.send_response(200)
        self.send_header("Content-Length", "abc")
        self.end_headers()
        self.wfile.write(data)

    def serve_short(self, data):
        # Half the announced body, then an orderly TLS close.
        self.head(len(data))
        self.wfile.write(data[: len(data) // 2])
        self.close_tls()

    def serve_reset(self, data):
        # Half the announced body, then a TCP reset.
        self.head(len(data))
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        time.sleep(0.2)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closed here, before the server's orderly shutdown could send a FIN.
        self.wfile.close()
        self.rfile.close()
        self.connection.close()
        self.close_connection = True

    def serve_stall(self, data):
        self.head(len(data))
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        time.sleep(60)

    def serve_flood(self, data):
        # No announced length and far more bytes than the file has.
        self.head(None)
        for _ in range(64):
            self.wfile.write(data + b"x" * 4096)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass

    def delay(self):
        try:
            with open(self.delay_file, encoding="utf-8") as f:
                return float(f.read())
        except (OSError, ValueError):
            return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--delay", required=True)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = os.path.realpath(args.root)
    server.request_log = args.log
    server.delay_file = args.delay
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
